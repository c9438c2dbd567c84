// The main road, end to end: pellion-mock as the cloud, pellion-station in
// simulation with its station screen, scans written to its standard input,
// and the full page and the pop-up card following along in Chromium.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, waitConnected } from './harness.mjs';
import { freePort, start, stop, waitListening } from './programs.mjs';

const STATION = process.env.STATION_PROGRAM;
const MOCK = process.env.MOCK_PROGRAM;

let home;
let mock;
let station;
let browser;
let url;

before(async () => {
  assert.ok(STATION && MOCK, 'STATION_PROGRAM and MOCK_PROGRAM name the two programs');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'station-main-path-'));
  const mockPort = await freePort();
  mock = start(MOCK, ['-addr', `127.0.0.1:${mockPort}`]);
  await waitListening(mockPort, mock, 'pellion-mock');

  const uiPort = await freePort();
  // A home of its own, so the queue, the ledger and the log stay in the test's folder.
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config') };
  station = start(STATION, ['--sim', '--ui', '--quiet', '--ui-port', String(uiPort), '--station', 'bench-1',
    '--endpoint', `http://127.0.0.1:${mockPort}`, '--api-key', 'main-path-key'], { cwd: home, env });
  await waitListening(uiPort, station, 'pellion-station');
  url = `http://127.0.0.1:${uiPort}/`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stop(station, () => station.stdin.end());
  await stop(mock, () => mock.kill('SIGTERM'));
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const scan = (line) => station.stdin.write(line + '\n');

describe('main path', () => {
  it('links a vial from two scans and unlinks it from the Activity screen', async () => {
    const page = await openPage(browser, url);
    await waitConnected(page);
    const mini = await openPage(browser, url + 'mini', { viewport: { width: 390, height: 260 } });
    await mini.waitForFunction(() => document.getElementById('card-label').textContent === 'Listening');
    assert.equal(await page.locator('#top-sub').textContent(), 'Station bench-1');

    scan('PX|1234567|00093714656|Take one tablet by mouth daily');
    await page.waitForFunction(() => document.getElementById('fill-card').className === 'state-card fill');
    const rows = await page.$$eval('#fill-body .rx-block > div', (ds) => ds.map((d) => d.innerText.replace(/\s+/g, ' ')));
    assert.deepEqual(rows, ['Rx 1234567', 'NDC 00093714656', 'Directions Take one tablet by mouth daily']);
    assert.match(await page.locator('#fill-foot .countdown').textContent(), /^\d+ seconds left, then this label clears itself$/);
    await mini.waitForFunction(() => document.getElementById('card-detail').textContent === 'Rx 1234567 · NDC 00093714656');

    scan('1234567B');
    await page.waitForFunction(() => document.getElementById('fill-title').textContent === 'Vial linked ✓', null, { timeout: 15000 });
    assert.equal(await page.locator('#fill-body .serial-big').textContent(), '1234567B');
    await mini.waitForFunction(() => document.getElementById('card-label').textContent === 'Linked ✓');
    assert.equal(await mini.locator('#card-serial').textContent(), '1234567B');
    await page.waitForFunction(() => document.getElementById('count-linked').textContent === '1');

    await page.getByRole('button', { name: 'Activity' }).click();
    const activity = await page.$$eval('#activity-rows tr', (trs) => trs.map((tr) => [...tr.cells].slice(1).map((td) => td.textContent)));
    assert.deepEqual(activity, [['1234567B', '1234567', 'Linked', 'linked']]);
    const link = page.locator('#links-rows tr').first();
    assert.deepEqual(await link.evaluate((tr) => [...tr.cells].slice(1, 4).map((td) => td.textContent)), ['…4567', '…567B', 'Linked']);

    await link.getByRole('button', { name: 'Unlink' }).click();
    await link.getByRole('button', { name: 'Yes, unlink' }).click();
    await page.waitForFunction(() => document.querySelector('#links-rows .badge')?.textContent === 'Unlinked', null, { timeout: 15000 });
    assert.deepEqual(page.errors, []);
    assert.deepEqual(mini.errors, []);
  });
});
