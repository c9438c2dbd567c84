// Markup in any record value is shown as text on both pages, and nothing in it
// runs.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser, openPage, sendRaw, settle, waitConnected } from './harness.mjs';

const EVIL = '<img src=x onerror="window.pwned=1;alert(1)">';
const EVIL2 = '"><svg onload="window.pwned=2"></svg><script>window.pwned=3</script>';

let fx;
let browser;

before(async () => {
  fx = await Fixture.start(['--station', 'st' + EVIL, '--pharmacy', 'Ph' + EVIL2, '--config-file', '/tmp/' + EVIL,
    '--endpoint', 'http://' + EVIL2, '--reader', EVIL, '--scanner-words', EVIL2, '--controls', '--tap']);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

// Nothing but the page's own markup: the badge is the only image, no script
// without a source, no svg outside the page's icons.
function injected(page) {
  return page.evaluate(() => ({
    pwned: window.pwned ?? null,
    imgs: [...document.images].filter((i) => !i.closest('.wordmark')).length,
    scripts: [...document.scripts].filter((s) => !s.src).length,
    svgs: [...document.querySelectorAll('svg')].filter((s) => s.getAttribute('onload') !== null).length,
  }));
}

describe('record values are text', () => {
  it('on the full page', async () => {
    const page = await openPage(browser, fx.url);
    await waitConnected(page);
    await fx.sendAll(
      { op: 'log', line: '[post] ok ' + EVIL },
      { op: 'scanner', state: 'waiting', port: EVIL, message: '' },
      { op: 'state', state: 'bound', serial: 'S' + EVIL, rx: 'R' + EVIL2, ndc: EVIL, sig: EVIL2 },
      { op: 'state', state: 'refused_multi', uids: [EVIL, EVIL2], message: 'M' + EVIL },
    );
    await settle(fx, page);
    let text = await page.evaluate(() => document.body.innerText);
    for (const expected of [
      'Ph' + EVIL2 + ' · Station st' + EVIL,
      '[post] ok ' + EVIL,
      'Scanner not found on ' + EVIL + ', check the cable',
      'M' + EVIL,
    ]) {
      assert.ok(text.includes(expected), expected);
    }
    const uids = await page.$$eval('#fill-body .uid-list dd', (dds) => dds.map((d) => d.textContent));
    assert.deepEqual(uids, [EVIL, EVIL2]);
    // An arming's result (the station then goes back to filling, which redraws the fill card).
    await fx.sendAll({ op: 'arm' }, { op: 'tapped' }, { op: 'arm_reading', serial: EVIL2 },
      { op: 'finish_arm', serial: '', title: 'T' + EVIL, message: 'M' + EVIL2, tone: 'bad' });
    await settle(fx, page);
    text = await page.evaluate(() => document.body.innerText);
    for (const expected of ['T' + EVIL, 'M' + EVIL2]) assert.ok(text.includes(expected), expected);

    await page.getByRole('button', { name: 'Activity' }).click();
    const rows = await page.$$eval('#activity-rows tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[2].textContent]));
    assert.deepEqual(rows, [['-', '-'], ['S' + EVIL, 'R' + EVIL2]]);
    const link = await page.$$eval('#links-rows tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[2].textContent]));
    assert.deepEqual(link, [['…' + EVIL2.slice(-4), '…' + EVIL.slice(-4)]]);

    await page.getByRole('button', { name: 'Settings' }).click();
    const settings = await page.$$eval('#screen-settings .rows dd', (dds) => dds.map((d) => d.textContent));
    for (const v of ['Ph' + EVIL2, 'st' + EVIL, 'http://' + EVIL2, EVIL2, EVIL, '/tmp/' + EVIL]) {
      assert.ok(settings.includes(v), v);
    }
    assert.equal(await page.locator('#name-input').inputValue(), 'Ph' + EVIL2);

    await page.waitForTimeout(300); // give an image error handler its chance
    assert.deepEqual(await injected(page), { pwned: null, imgs: 0, scripts: 0, svgs: 0 });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('on the release and batch screens', async () => {
    const page = await openPage(browser, fx.url);
    await waitConnected(page);
    await page.getByRole('button', { name: 'Release & Void' }).click();
    await fx.send({ op: 'vial', step: 'found', serial: 'S' + EVIL, rx: 'R' + EVIL2, ndc: EVIL, sig: EVIL2, filled: EVIL, reason: EVIL2,
      message: 'M' + EVIL });
    await settle(fx, page);
    const block = await page.$$eval('#vial-body .rx-block dd', (dds) => dds.map((d) => d.textContent));
    assert.deepEqual(block, ['R' + EVIL2, EVIL, EVIL2, EVIL, EVIL2]);
    await page.getByRole('button', { name: 'Returned to stock' }).click();
    await page.getByRole('button', { name: 'Void', exact: true }).click();
    let text = await page.evaluate(() => document.body.innerText);
    for (const expected of ['Retire serial S' + EVIL + ' for good?', 'Serial S' + EVIL + ' is unlinked from Rx R' + EVIL2]) {
      assert.ok(text.includes(expected), expected);
    }
    await page.getByRole('button', { name: 'Keep it linked' }).click();

    await page.getByRole('button', { name: 'Batch Void' }).click();
    // A row's status is one of the station's words; markup there comes as a
    // raw record, as from a station that wrote anything at all.
    await sendRaw(page, { type: 'batch', running: true, done: false, reason: EVIL, reason_label: 'L' + EVIL2, voided: 1,
      queued: 0, failed: 1, message: 'M' + EVIL2, ts: EVIL2,
      rows: [{ serial: 'S' + EVIL, status: 'failed', rx: EVIL2, message: EVIL, ts: EVIL2 },
        { serial: EVIL2, status: EVIL, ts: '' }] });
    await settle(fx, page);
    text = await page.evaluate(() => document.body.innerText);
    for (const expected of ['Reason: L' + EVIL2, 'M' + EVIL2]) assert.ok(text.includes(expected), expected);
    const rows = await page.$$eval('#batch-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows, [['', EVIL2, '', EVIL, ''], [EVIL2, 'S' + EVIL, EVIL2, 'failed', EVIL]]);

    await page.waitForTimeout(300);
    assert.deepEqual(await injected(page), { pwned: null, imgs: 0, scripts: 0, svgs: 0 });
    assert.deepEqual(page.errors, []);
    await fx.sendAll({ op: 'vial', step: 'off' }, { op: 'batch', running: false, voided: 0, queued: 0, failed: 0 });
    await page.close();
  });

  it('on the pop-up card', async () => {
    const page = await openPage(browser, fx.url + 'mini', { viewport: { width: 390, height: 260 } });
    await fx.send({ op: 'disarm', message: '' });
    await fx.send({ op: 'state', state: 'write_failed', serial: 'S' + EVIL, message: 'M' + EVIL2 });
    await page.waitForFunction(() => document.getElementById('card-title').textContent === 'The chip was not written');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('card-detail').textContent,
      document.getElementById('card-serial').textContent, document.title]), ['M' + EVIL2, 'S' + EVIL, 'Corvane st' + EVIL]);
    await fx.send({ op: 'state', state: 'fill', rx: EVIL, ndc: EVIL2 });
    await page.waitForFunction(() => document.getElementById('card-title').textContent === 'Place one blank chip on the reader');
    assert.equal(await page.locator('#card-detail').textContent(), 'Rx ' + EVIL + ' · NDC ' + EVIL2);
    await page.waitForTimeout(300);
    assert.deepEqual(await injected(page), { pwned: null, imgs: 0, scripts: 0, svgs: 0 });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
