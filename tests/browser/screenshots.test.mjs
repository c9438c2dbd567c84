// Pictures of the station screens for people to look at: the Fill Station
// screen at the desktop window size and the pop-up card at its window size, in
// both themes, written to out/screenshots (or $SCREENSHOT_DIR).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Fixture, SCREENSHOTS, freezeClock, iso, launchBrowser, openPage, saveScreenshot, waitConnected } from './harness.mjs';

let fx;
let browser;

// A morning at the counter: what the feed shows after a few vials.
const LOG = [
  '2025-03-04 09:14:58 [start] pellion-agent 0.10.1 station bench-1 flow two-scan',
  '2025-03-04 09:15:02 [scan] fill rx 1234567',
  '2025-03-04 09:15:04 [post] ok 7K3M9QXA rx 1234567',
  '2025-03-04 09:16:10 [post] failed: connection refused',
  '2025-03-04 09:16:10 [queue] saved bind 8K3M9QXB',
  '2025-03-04 09:17:31 [scan] fill rx 1234569',
];

before(async () => {
  fx = await Fixture.start(['--pharmacy', 'Harbor Lane Pharmacy', '--config-file', 'C:\\Pellion\\pellion-agent.json',
    '--reader', 'ACS ACR1252U 1S CL Reader', '--controls', '--tap']);
  browser = await launchBrowser();
  await fx.sendAll(
    { op: 'state', state: 'bound', serial: '7K3M9QXA', rx: '1234567', ndc: '00093-7146-56' },
    { op: 'linked', queued: 0 },
    { op: 'state', state: 'queued', serial: '8K3M9QXB', rx: '1234568' },
    { op: 'queued', n: 1 },
  );
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

async function fillScreen(theme) {
  const page = await openPage(browser, fx.url, { viewport: { width: 1280, height: 800 }, colorScheme: theme });
  await waitConnected(page);
  await fx.send({ op: 'state', state: 'fill', rx: '1234569', ndc: '00093-7146-56', sig: 'Take one tablet by mouth twice daily with food',
    deadline: iso(Date.now() + 24000) });
  for (const line of LOG) await fx.send({ op: 'log', line });
  await page.waitForFunction((l) => document.getElementById('feed').firstElementChild.textContent === l, LOG.at(-1));
  return page;
}

describe('screenshots', () => {
  for (const theme of ['light', 'dark']) {
    it(`of the Fill Station screen, ${theme}`, async () => {
      const page = await fillScreen(theme);
      await saveScreenshot(page, `fill-station-${theme}.png`);
      await page.getByRole('button', { name: 'Activity' }).click();
      await saveScreenshot(page, `activity-${theme}.png`);
      await page.getByRole('button', { name: 'Settings' }).click();
      await saveScreenshot(page, `settings-${theme}.png`);
      await page.close();
    });

    it(`of the pop-up card, ${theme}`, async () => {
      const page = await openPage(browser, fx.url + 'mini', { viewport: { width: 390, height: 260 }, colorScheme: theme, clock: true });
      await freezeClock(page);
      await fx.send({ op: 'state', state: 'bound', serial: '7K3M9QXA', rx: '1234567' });
      await page.waitForFunction(() => document.getElementById('card-label').textContent === 'Linked ✓');
      await saveScreenshot(page, `mini-${theme}.png`);
      await fx.send({ op: 'state', state: 'refused_multi', uids: ['04A1B2C3D4E5F6', '04112233445566'] });
      await page.waitForFunction(() => document.getElementById('card-label').textContent === 'Stopped for safety');
      await saveScreenshot(page, `mini-stopped-${theme}.png`);
      await fx.send({ op: 'state', state: 'ready' });
      await page.close();
    });
  }

  it('wrote every picture', () => {
    const names = fs.readdirSync(SCREENSHOTS);
    for (const n of ['fill-station-light.png', 'fill-station-dark.png', 'mini-light.png', 'mini-dark.png']) {
      assert.ok(names.includes(n), n);
      assert.ok(fs.statSync(path.join(SCREENSHOTS, n)).size > 5000, n);
    }
  });
});
