// Pictures of the station screens for people to look at: the Fill Station,
// Release & Void (each step) and Batch Void (each step) screens at the desktop
// window size and the pop-up card at its window size, in both themes, written
// to out/screenshots (or $SCREENSHOT_DIR).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Fixture, SCREENSHOTS, freezeClock, iso, launchBrowser, openPage, saveScreenshot, settle, waitConnected } from './harness.mjs';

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

const FOUND = { op: 'vial', step: 'found', serial: '7K3M9QXA', rx: '1234567', ndc: '00093-7146-56',
  sig: 'Take one tablet by mouth twice daily with food', filled: '2025-03-04 09:15' };

// The Release & Void screen in each step: [picture name, records, buttons to press].
const RELEASE_STEPS = [
  ['off', [{ op: 'mode', mode: 'fill', reason: '' }, { op: 'vial', step: 'off' }]],
  ['waiting', [{ op: 'mode', mode: 'release', reason: '' }, { op: 'vial', step: 'waiting' }]],
  ['reading', [{ op: 'vial', step: 'reading', serial: '7K3M9QXA' }]],
  ['found', [FOUND]],
  ['found-picked', [], ['Dose changed']],
  ['confirm-void', [], ['Void']],
  ['relink', [{ op: 'vial', step: 'relink', serial: '7K3M9QXA', message: 'Beep the corrected fill label. The same chip is linked to it.' }]],
  ['result', [{ op: 'vial', step: 'result', serial: '7K3M9QXA', rx: '1234567', reason: 'dose_change', tone: 'ok', title: 'Released',
    message: 'The chip is free and keeps its serial.' }]],
  ['result-sticky', [{ op: 'vial', step: 'result', serial: '7K3M9QXA', rx: '1234567', reason: 'dose_change', tone: 'warn', sticky: true,
    title: 'Not confirmed yet', message: 'The void is saved on this station and sent when the cloud answers. Until then the chip still opens the old directions.' }]],
];

const batchRows = (n) => Array.from({ length: n }, (_, i) => ({
  serial: `${7 + (i % 3)}K3M${String(100 + i).slice(-3)}X`, status: i === 3 ? 'failed' : i === 5 ? 'queued' : 'voided',
  rx: String(1234500 + i), message: i === 3 ? 'Not found at the cloud.' : i === 5 ? 'Saved here, sent when the cloud answers.' : '',
  ts: `2025-03-04T10:${String(2 + i).padStart(2, '0')}:00-05:00`,
}));

// The Batch Void screen in each step.
const BATCH_STEPS = [
  ['not-running', [{ op: 'mode', mode: 'fill', reason: '' }, { op: 'batch', running: false, voided: 0, queued: 0, failed: 0 }]],
  ['running', [{ op: 'mode', mode: 'batch_void', reason: 'returned_to_stock' },
    { op: 'batch', running: true, reason: 'returned_to_stock', reason_label: 'Returned to stock', voided: 4, queued: 1, failed: 1,
      rows: batchRows(6), message: 'Serial 9K3M105X is saved here and retired when the cloud answers.' }]],
  ['done', [{ op: 'mode', mode: 'fill', reason: '' },
    { op: 'batch', running: false, done: true, reason: 'returned_to_stock', reason_label: 'Returned to stock', voided: 6, queued: 1,
      failed: 1, rows: batchRows(8), message: 'Batch ended: 6 retired, 1 saved here, 1 not retired.' }]],
  ['not-available', [{ op: 'tap', on: false }]],
];

describe('screenshots', () => {
  for (const theme of ['light', 'dark']) {
    it(`of the Release & Void and Batch Void screens in each step, ${theme}`, async () => {
      const page = await openPage(browser, fx.url, { viewport: { width: 1280, height: 800 }, colorScheme: theme });
      await waitConnected(page);
      await page.getByRole('button', { name: 'Release & Void' }).click();
      for (const [name, records, presses = []] of RELEASE_STEPS) {
        await fx.sendAll(...records);
        await settle(fx, page);
        for (const b of presses) await page.getByRole('button', { name: b, exact: true }).click();
        await saveScreenshot(page, `release-${name}-${theme}.png`);
      }
      await page.getByRole('button', { name: 'Batch Void' }).click();
      for (const [name, records] of BATCH_STEPS) {
        await fx.sendAll(...records);
        await settle(fx, page);
        await saveScreenshot(page, `batch-${name}-${theme}.png`);
      }
      await fx.sendAll({ op: 'tap', on: true }, { op: 'vial', step: 'off' }, { op: 'batch', running: false, voided: 0, queued: 0, failed: 0 });
      assert.deepEqual(page.errors, []);
      await page.close();
    });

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
    const undo = ['light', 'dark'].flatMap((t) => [...RELEASE_STEPS.map(([n]) => `release-${n}-${t}.png`),
      ...BATCH_STEPS.map(([n]) => `batch-${n}-${t}.png`)]);
    for (const n of ['fill-station-light.png', 'fill-station-dark.png', 'mini-light.png', 'mini-dark.png', ...undo]) {
      assert.ok(names.includes(n), n);
      assert.ok(fs.statSync(path.join(SCREENSHOTS, n)).size > 5000, n);
    }
  });
});
