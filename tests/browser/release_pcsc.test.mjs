// The Release & Void and Batch Void screens against the real programs:
// pellion-mock as the cloud, pellion-station with its station screen, and a
// chip on the real PC/SC stack (pcscd with the vpcd virtual reader, through
// card_fixture). Vials are first linked the ordinary way (a fill label on
// the station's standard input, a blank chip written on the reader); then the
// chip is laid down again carrying each vial's serial, and the page's buttons
// leave, release, relink and void them, refuse a relink to a different chip,
// and void a batch (one vial bound, one already free, one while the cloud
// answers 500), checked against the mock's bindings.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, waitConnected } from './harness.mjs';
import { freePort, start, stop, waitListening } from './programs.mjs';

const STATION = process.env.STATION_PROGRAM;
const MOCK = process.env.MOCK_PROGRAM;
const CARD = process.env.CARD_FIXTURE;
const PREFIX = 'https://rx.example.org/t/';
const WAIT = { timeout: 30000 };

// The chip: one command at a time, answered by one line.
class Card {
  constructor() {
    this.proc = start(CARD, []);
    this.waiters = [];
    const lines = readline.createInterface({ input: this.proc.stdout });
    this.ready = new Promise((resolve, reject) => {
      this.waiters.push((l) => (l === 'ready' ? resolve() : reject(new Error(l))));
      this.proc.exited.then(() => reject(new Error('card_fixture ended: ' + this.proc.output)));
    });
    lines.on('line', (l) => this.waiters.shift()?.(l));
  }

  send(cmd) {
    return new Promise((resolve, reject) => {
      this.waiters.push((l) => (l.startsWith('error') ? reject(new Error(l)) : resolve(l)));
      this.proc.stdin.write(JSON.stringify(cmd) + '\n');
    });
  }

  put(serial) {
    return this.send({ op: 'put', url: serial ? PREFIX + serial : '' });
  }
}

let home;
let mock;
let mockURL;
let station;
let card;
let browser;
let page;

async function bindings() {
  const res = await fetch(mockURL + '/api/bindings', { headers: { 'X-API-Key': 'k' } });
  return Object.fromEntries((await res.json()).map((b) => [b.serial, b.rx_number]));
}

const scan = (line) => station.stdin.write(line + '\n');
const btn = (name) => page.getByRole('button', { name, exact: true });
const vialTitle = (want) => page.waitForFunction((t) => document.getElementById('vial-title').textContent === t, want, WAIT)
  .catch(async (e) => {
    throw new Error(`${e.message}; the screen reads: ${await page.locator('#vial-card').innerText()}; station: ${station.output.slice(-3000)}`);
  });
const vialStep = () => page.evaluate(() => [document.getElementById('vial-eyebrow').textContent,
  document.getElementById('vial-title').textContent, document.querySelector('#vial-card .serial-big')?.textContent ?? null]);

// Lifts the vial on the reader, waits until the station asks for the next
// one, and lays the chip down again carrying the given serial.
async function nextVial(serial) {
  await card.send({ op: 'lift' });
  await vialTitle('Place the vial on the reader');
  await card.put(serial);
  await vialTitle('This vial is linked to');
}

// Links one vial the ordinary way and answers its serial.
async function link(rx) {
  await card.put('');
  scan(`PX|${rx}|00093714656|Take one tablet daily`);
  await page.waitForFunction(() => document.getElementById('fill-title').textContent === 'Vial linked ✓', null, WAIT);
  const serial = await page.locator('#fill-body .serial-big').textContent();
  await page.getByRole('button', { name: 'Next fill' }).click();
  await page.waitForFunction(() => document.getElementById('fill-title').textContent === 'Scan a fill label', null, WAIT);
  return serial;
}

before(async () => {
  assert.ok(STATION && MOCK && CARD, 'STATION_PROGRAM, MOCK_PROGRAM and CARD_FIXTURE name the programs');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'station-release-pcsc-'));
  fs.mkdirSync(path.join(home, 'home'));
  fs.writeFileSync(path.join(home, 'pellion-agent.json'), JSON.stringify({ api_key: 'k', tag_url_prefix: PREFIX }) + '\n');
  card = new Card();
  await card.ready;
  const mockPort = await freePort();
  mock = start(MOCK, ['-addr', `127.0.0.1:${mockPort}`, '-serials', 'TEST000W,TEST001X,TEST002Y,TEST003Z,TEST0090,TEST010Q']);
  await waitListening(mockPort, mock, 'pellion-mock');
  mockURL = `http://127.0.0.1:${mockPort}`;
  const uiPort = await freePort();
  const env = { ...process.env, HOME: path.join(home, 'home'), XDG_CONFIG_HOME: path.join(home, 'home') };
  station = start(STATION, ['--sim', '--write-blank', '--nfc-reader', 'ACR1252', '--chip-timeout', '60s', '--ui', '--ui-port',
    String(uiPort), '--station', 'S1', '--endpoint', mockURL], { cwd: home, env });
  await waitListening(uiPort, station, 'pellion-station');
  browser = await launchBrowser();
  page = await openPage(browser, `http://127.0.0.1:${uiPort}/`);
  await waitConnected(page);
});

after(async () => {
  await browser?.close();
  await stop(station, () => station.stdin.end());
  await stop(mock, () => mock.kill('SIGTERM'));
  await stop(card?.proc, () => card.proc.stdin.end());
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

describe('release on the real station', () => {
  const serials = {};

  it('links vials the ordinary way first', async () => {
    for (const rx of ['RX1', 'RX2', 'RX3']) serials[rx] = await link(rx);
    const b = await bindings();
    for (const [rx, serial] of Object.entries(serials)) assert.equal(b[serial], rx);
  });

  it('shows a vial\'s binding, leaves it, releases it', async () => {
    await card.send({ op: 'lift' });
    await page.getByRole('button', { name: 'Release & Void' }).click();
    await btn('Start release mode').click();
    await vialTitle('Place the vial on the reader');

    await card.put(serials.RX1);
    await vialTitle('This vial is linked to');
    assert.deepEqual((await vialStep()).slice(2), [serials.RX1]);
    const block = await page.$$eval('#vial-body .rx-block > div', (ds) => ds.map((d) => d.querySelector('dt').textContent + '=' +
      d.querySelector('dd').textContent));
    assert.ok(block.includes('Rx=RX1'), block.join());
    assert.ok(block.includes('NDC=00093714656'), block.join());

    await btn('Leave it linked').click();
    await page.waitForFunction(() => document.getElementById('vial-eyebrow').textContent !== 'On the reader', null, WAIT);
    assert.equal((await bindings())[serials.RX1], 'RX1');

    await nextVial(serials.RX1);
    assert.equal(await btn('Release').isDisabled(), true);
    await btn('dose changed').click();
    await btn('Release').click();
    await page.waitForFunction(() => document.getElementById('vial-eyebrow').textContent === 'Done', null, WAIT);
    assert.equal((await bindings())[serials.RX1], undefined);
    assert.match(mock.output, new RegExp(`\\[release\\] serial=${serials.RX1} reason=dose_change`));
  });

  it('releases and relinks to a corrected label', async () => {
    await nextVial(serials.RX2);
    await btn('returned to stock (unclaimed)').click();
    await btn('Release and relink').click();
    await page.waitForFunction(() => document.getElementById('vial-eyebrow').textContent === 'Chip is free', null, WAIT);
    scan('PX|RX2B|00093714657|Take two tablets daily');
    await page.waitForFunction(() => document.getElementById('vial-eyebrow').textContent === 'Done', null, WAIT);
    assert.equal((await bindings())[serials.RX2], 'RX2B');
  });

  it('voids only after the confirmation, and the serial is retired', async () => {
    await nextVial(serials.RX3);
    await btn('dose changed').click();
    await btn('Void').click();
    assert.equal(await page.locator('#vial-title').textContent(), `Retire serial ${serials.RX3} for good?`);
    await btn('Keep it linked').click();
    assert.equal((await bindings())[serials.RX3], 'RX3');
    await btn('Void').click();
    await btn('Yes, retire it').click();
    await page.waitForFunction(() => ['Done', 'Read this'].includes(document.getElementById('vial-eyebrow').textContent), null, WAIT);
    assert.equal((await bindings())[serials.RX3], undefined);
    const again = await fetch(mockURL + '/api/bindings', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-API-Key': 'k' },
      body: JSON.stringify({ serial: serials.RX3, rx_number: 'RX9', ndc: '00093714656', station_id: 'S1' }) });
    assert.equal(again.status, 409);
    await btn('End release mode').click();
    await page.waitForFunction(() => document.getElementById('vial-eyebrow').textContent === 'Not running', null, WAIT);
  });

  it('links nothing when a different chip is on the reader at the relink', async () => {
    await page.locator('button[data-screen="fill"]').click();
    serials.RX4 = await link('RX4');
    await card.send({ op: 'lift' });
    await page.locator('button[data-screen="release"]').click();
    await btn('Start release mode').click();
    await vialTitle('Place the vial on the reader');
    await card.put(serials.RX4);
    await vialTitle('This vial is linked to');
    await btn('dose changed').click();
    await btn('Release and relink').click();
    await page.waitForFunction(() => document.getElementById('vial-eyebrow').textContent === 'Chip is free', null, WAIT);
    await card.put(serials.RX1);
    scan('PX|RX4B|00093714658|Take one tablet twice daily');
    await vialTitle('A different chip is on the reader');
    const b = await bindings();
    assert.equal(b[serials.RX4], undefined, 'released, and not linked to the corrected label');
    assert.equal(b[serials.RX1], undefined);
    assert.ok(!Object.values(b).includes('RX4B'), JSON.stringify(b));
    await btn('End release mode').click();
    await page.waitForFunction(() => document.getElementById('vial-eyebrow').textContent === 'Not running', null, WAIT);
  });

  it('voids a batch of three: one bound, one already free, one while the cloud answers 500', async () => {
    const count = (id, want) => page.waitForFunction(([i, w]) => document.getElementById(i).textContent === w, [id, want], WAIT);
    // The batch shows nothing when a vial is lifted: give the station's
    // look for the lift (every quarter second) ample time to see it.
    const swap = async (serial) => {
      await card.send({ op: 'lift' });
      await new Promise((r) => setTimeout(r, 2000));
      await card.put(serial);
    };
    await card.send({ op: 'lift' });
    await page.locator('button[data-screen="batch"]').click();
    await page.selectOption('#batch-reason', 'returned_to_stock');
    await page.locator('#batch-start').click();
    await page.waitForFunction(() => !document.getElementById('batch-end').hidden, null, WAIT);

    await card.put(serials.RX2);
    await count('batch-voided', '1');
    assert.equal((await bindings())[serials.RX2], undefined);
    await swap(serials.RX1);
    await count('batch-failed', '1');

    // The same cloud, now answering every request with a 500.
    const port = new URL(mockURL).port;
    await stop(mock, () => mock.kill('SIGTERM'));
    mock = start(MOCK, ['-addr', `127.0.0.1:${port}`, '-fail']);
    await waitListening(Number(port), mock, 'pellion-mock -fail');
    await swap(serials.RX4);
    await count('batch-queued', '1');
    await card.send({ op: 'lift' });

    await page.locator('#batch-end').click();
    const summary = 'Put every chip in the HIPAA trash with its label. A retired serial is never issued to another vial. ' +
      '1 of them is saved on this station and goes up when the connection is back. ' +
      '1 was not retired and is listed below. Set that vial aside for the pharmacist.';
    await page.waitForFunction((t) => document.getElementById('screen-batch').innerText.includes(t), summary, WAIT)
      .catch(async (e) => {
        throw new Error(`${e.message}; the screen reads: ${await page.locator('#screen-batch').innerText()}`);
      });
    assert.ok((await page.locator('#screen-batch').innerText()).includes('2 chips retired under '));
    const rows = await page.$$eval('#batch-rows tr', (trs) => trs.map((tr) => [...tr.cells].slice(1, 4).map((c) => c.textContent)));
    assert.deepEqual(rows.map((r) => [r[0], r[2]]), [[serials.RX4, 'queued'], [serials.RX1, 'failed'], [serials.RX2, 'voided']]);
    assert.equal(rows[2][1], 'RX2B', 'the voided row names the Rx it was linked to');
  });

  it('ran no script error', () => {
    assert.deepEqual(page.errors, []);
  });
});
