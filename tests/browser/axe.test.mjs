// An automated accessibility scan (axe-core) of every screen of the station
// page and of the pop-up card, in their busy states and in both themes: no
// violation of WCAG 2.1 A and AA or of axe's best practices.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser, openPage, settle, waitConnected } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];
const THEMES = ['light', 'dark'];

let fx;
let browser;

before(async () => {
  fx = await Fixture.start(['--pharmacy', 'Harbor Lane Pharmacy', '--config-file', '/srv/pellion-agent.json',
    '--reader', 'ACS ACR1252U 1S CL Reader', '--controls', '--tap']);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

// The page's Content-Security-Policy allows only its own script files, so
// axe cannot come in as a <script> tag. page.evaluate runs the source through
// the DevTools protocol instead, which the policy does not govern, so axe
// lands in the page's own world without weakening the policy under test.
async function scan(page, label) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags } }), TAGS);
  return result.violations.map((v) => `${label}: ${v.id} (${v.impact}) ${v.help}: ` +
    v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(' | '));
}

const row = (i, status) => ({ serial: `S${i}`, status, rx: String(1000 + i), message: status === 'failed' ? 'Not found.' : '',
  ts: '2025-03-04T09:15:00-05:00' });

// [screen button, records to publish first, what to click after]
const SCENES = [
  ['Fill Station', [{ op: 'state', state: 'fill', rx: '1234567', sig: 'Take one', deadline: '2099-01-01T00:00:00Z' },
    { op: 'log', line: '[start] agent' }, { op: 'log', line: '[post] FAILED' }]],
  ['Fill Station', [{ op: 'state', state: 'writing', step: 'write', serial: '7K3M9QXA' }, { op: 'arm' }]],
  ['Fill Station', [{ op: 'tapped' }, { op: 'finish_arm', serial: '7K3M9QXA', title: 'Not released', message: 'No.', tone: 'bad' },
    { op: 'state', state: 'refused_multi', uids: ['04A1B2', '04C3D4'] }]],
  ['Fill Station', [{ op: 'disarm', message: 'Cancelled. Nothing was changed.' }, { op: 'state', state: 'bound', serial: '7K3M9QXA', rx: '1' },
    { op: 'cloud', on: false }, { op: 'queued', n: 2 }, { op: 'scanner', state: 'waiting', port: 'COM3', message: '' }]],
  ['Release & Void', [{ op: 'mode', mode: 'fill', reason: '' }, { op: 'vial', step: 'off' }]],
  ['Release & Void', [{ op: 'mode', mode: 'release', reason: '' }, { op: 'vial', step: 'waiting' }]],
  ['Release & Void', [{ op: 'vial', step: 'found', serial: '7K3M9QXA', rx: '1234567', ndc: '00093-7146-56', sig: 'Take one',
    filled: '2025-03-04 09:15' }], ['Dose changed']],
  ['Release & Void', [], ['Void']],
  ['Release & Void', [{ op: 'vial', step: 'relink', serial: '7K3M9QXA' }]],
  ['Release & Void', [{ op: 'vial', step: 'result', serial: '7K3M9QXA', rx: '1', reason: 'dose_change', tone: 'warn', sticky: true,
    title: 'Not confirmed yet', message: 'Saved here, not sent yet.' }]],
  ['Batch Void', [{ op: 'mode', mode: 'fill', reason: '' }]],
  ['Batch Void', [{ op: 'batch', running: true, reason: 'returned_to_stock', reason_label: 'Returned to stock', voided: 2, queued: 1,
    failed: 1, rows: [row(1, 'voided'), row(2, 'failed'), row(3, 'queued'), row(4, 'voided')], message: 'Serial S4 retired.' }]],
  ['Batch Void', [{ op: 'batch', running: false, done: true, reason: 'returned_to_stock', voided: 2, queued: 1, failed: 1,
    rows: [row(1, 'voided'), row(2, 'failed')], message: 'Batch ended.' }]],
  ['Batch Void', [{ op: 'tap', on: false }]],
  ['Activity', [{ op: 'tap', on: true }, { op: 'state', state: 'no_chip' }, { op: 'linked', queued: 0 }]],
  ['Settings', []],
];

describe('accessibility scan', () => {
  for (const theme of THEMES) {
    it(`of every screen of the station page, ${theme}`, async () => {
      const page = await openPage(browser, fx.url, { colorScheme: theme });
      // Without motion, so that no scan meets a card halfway through a fade
      // (its colours between two states, which no user stops to read).
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await waitConnected(page);
      const found = [];
      for (const [i, [screen, records, clicks = []]] of SCENES.entries()) {
        await fx.sendAll(...records);
        await settle(fx, page);
        await page.getByRole('button', { name: screen }).click();
        for (const c of clicks) await page.getByRole('button', { name: c, exact: true }).click();
        found.push(...await scan(page, `${screen} #${i}`));
      }
      assert.deepEqual(found, []);
      assert.deepEqual(page.errors, []);
      await fx.sendAll({ op: 'cloud', on: true }, { op: 'queued', n: 0 }, { op: 'scanner', state: 'keyboard' },
        { op: 'mode', mode: 'fill', reason: '' }, { op: 'vial', step: 'off' });
      await page.close();
    });

    it(`of the pop-up card, ${theme}`, async () => {
      const page = await openPage(browser, fx.url + 'mini', { viewport: { width: 390, height: 260 }, colorScheme: theme });
      await page.emulateMedia({ reducedMotion: 'reduce' });
      const found = [];
      for (const rec of [{ op: 'state', state: 'ready' }, { op: 'state', state: 'fill', rx: '1', deadline: '2099-01-01T00:00:00Z' },
        { op: 'state', state: 'writing', step: 'write', serial: '7K3M9QXA' }, { op: 'state', state: 'bound', serial: '7K3M9QXA' },
        { op: 'state', state: 'refused_multi', uids: ['04A1B2', '04C3D4'] }]) {
        const before = await page.evaluate(() => document.getElementById('card').textContent);
        await fx.send(rec);
        await page.waitForFunction((t) => document.getElementById('card').textContent !== t, before);
        found.push(...await scan(page, `mini ${rec.state}`));
      }
      assert.deepEqual(found, []);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
});
