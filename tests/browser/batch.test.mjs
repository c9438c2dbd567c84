// The Batch Void screen against the real station server: its three looks,
// the reason menu and what its buttons send, the counters exactly as the agent
// sent them, and the batch table growing row by row without being redrawn.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser, openPage, settle, waitConnected } from './harness.mjs';
import { readCard } from './undo_harness.mjs';

let fx;
let browser;
let page;

before(async () => {
  fx = await Fixture.start(['--controls', '--tap']);
  browser = await launchBrowser();
  page = await openPage(browser, fx.url);
  await waitConnected(page);
  await page.getByRole('button', { name: 'Batch Void' }).click();
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

const show = async (...cmds) => {
  await fx.sendAll(...cmds);
  await settle(fx, page);
};
const btn = (name) => page.getByRole('button', { name, exact: true });
const nextCall = (kind) => {
  const seen = fx.calls.length;
  return () => fx.waitCall((c) => c.call === kind && fx.calls.indexOf(c) >= seen);
};

const screen = async () => ({
  ...(await readCard(page, 'batch')),
  message: await page.evaluate(() => {
    const m = document.getElementById('batch-message');
    return m.hidden ? null : m.textContent;
  }),
  form: await page.locator('#batch-form').isVisible(),
  counters: await page.evaluate(() => (document.getElementById('batch-counters').hidden ? null
    : ['voided', 'queued', 'failed'].map((k) => document.getElementById('batch-' + k).textContent))),
  table: await page.locator('#batch-panel').isVisible(),
  empty: await page.locator('#batch-empty').isVisible(),
  rows: await page.$$eval('#batch-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent))),
  red: await page.$$eval('#batch-rows tr', (trs) => trs.map((tr) => tr.className === 'failed')),
});

const row = (i, status = 'voided') => ({
  serial: `S${String(i).padStart(7, '0')}`, status, rx: String(1000 + i), message: status === 'voided' ? '' : `note ${i}`,
  ts: `2025-03-04T09:${String(i % 60).padStart(2, '0')}:00-05:00`,
});
// The time column: the row's time on the local clock, to the second (the
// page runs in New York, whose offset the rows carry).
const hms = (ts) => ts.slice(11, 19);
const running = (rows, extra = {}) => ({
  op: 'batch', running: true, reason: 'returned_to_stock', reason_label: 'Returned to stock', voided: 0, queued: 0, failed: 0,
  rows, ...extra,
});
const NOT_RUNNING_SUB = 'Will-call cleanup, where the labels have already been destroyed. Pick the reason once, then every ' +
  'vial you place on the reader is retired for good under it.';

describe('batch screen', () => {
  it('is not available without controls or a reader', async () => {
    for (const [cmds, hint] of [
      [[{ op: 'tap', on: false }], 'This station has no NFC reader, so a tray of chips cannot be read. Release the vials one at ' +
        'a time with “Release / void a vial” on the Fill Station screen, scanning each sticker.'],
      [[{ op: 'controls', on: false }], 'This station has no chip reader open, so the buttons cannot run. The console flow below still works.'],
    ]) {
      await show(...cmds);
      const s = await screen();
      assert.deepEqual([s.eyebrow, s.title, s.sub, s.buttons, s.hint, s.form, s.counters, s.table],
        ['Not available', 'Batch void, return to stock', null, [], hint, false, null, false]);
    }
    await show({ op: 'controls', on: true }, { op: 'tap', on: true });
  });

  it('offers a batch under a chosen reason', async () => {
    let s = await screen();
    assert.deepEqual([s.eyebrow, s.title, s.sub, s.buttons, s.hint, s.form, s.counters, s.table], [
      'Not running', 'Batch void, return to stock', NOT_RUNNING_SUB, [['Start batch', 'danger', false]],
      'While a batch runs, fill labels are not taken and every chip placed is retired for good.', true, null, false]);
    const menu = page.getByRole('combobox', { name: 'Reason for every vial in this batch' });
    assert.equal(await menu.inputValue(), 'returned_to_stock');
    assert.deepEqual(await menu.locator('option').allTextContents(), ['Returned to stock', 'Dose changed']);

    let call = nextCall('enter_mode');
    await btn('Start batch').click();
    assert.deepEqual(await call(), { call: 'enter_mode', mode: 'batch_void', reason: 'returned_to_stock' });
    await show({ op: 'mode', mode: 'fill', reason: '' });
    await menu.selectOption('dose_change');
    // A redraw keeps the choice.
    await show({ op: 'pharmacy', name: 'Harbor Lane Pharmacy' });
    assert.equal(await menu.inputValue(), 'dose_change');
    call = nextCall('enter_mode');
    await btn('Start batch').click();
    assert.deepEqual(await call(), { call: 'enter_mode', mode: 'batch_void', reason: 'dose_change' });
    await page.waitForFunction(() => !document.getElementById('badge-batch').hidden);
    assert.equal(await page.locator('#pill-work').textContent(), 'Batch void running');
    await show({ op: 'mode', mode: 'fill', reason: '' });
    await menu.selectOption('returned_to_stock');
  });

  it('shows a running batch with the agent\'s counts and its rows newest first', async () => {
    await show(running([], { message: 'Place the first vial.' }));
    let s = await screen();
    assert.deepEqual([s.eyebrow, s.title, s.sub, s.message, s.form], ['Batch running', 'Place each vial on the reader',
      'Reason: Returned to stock', 'Place the first vial.', false]);
    assert.deepEqual(s.buttons, [['End batch', '', false]]);
    assert.equal(s.hint, 'The counts beside this card are the tray. Failures stay on the list, set those vials aside.');
    assert.deepEqual(s.counters, ['0', '0', '0']);
    assert.deepEqual([s.table, s.empty, s.rows], [true, true, []]);

    const failed = new Set([2, 5, 11]);
    const rows = Array.from({ length: 12 }, (_, i) => row(i + 1, failed.has(i + 1) ? 'failed' : 'voided'));
    // Counts that do not match the rows: the screen shows what the agent
    // counted, the chips saved here among the retired ones as the summary
    // counts them.
    await show(running(rows, { voided: 40, queued: 2, failed: 3, message: 'Serial S0000012 retired.', reason_label: '' }));
    s = await screen();
    assert.equal(s.sub, 'Reason: returned_to_stock');
    assert.deepEqual(s.counters, ['42', '2', '3']);
    assert.equal(s.empty, false);
    assert.deepEqual(s.rows, rows.slice().reverse().map((r) => [hms(r.ts), r.serial, r.rx, r.status, r.message]));
    assert.deepEqual(s.red, rows.slice().reverse().map((r) => r.status === 'failed'));
    const redText = await page.$eval('#batch-rows tr.failed td', (td) => getComputedStyle(td).color);
    const plainText = await page.$eval('#batch-rows tr:not(.failed) td', (td) => getComputedStyle(td).color);
    assert.notEqual(redText, plainText);

    await show({ op: 'mode', mode: 'batch_void', reason: 'returned_to_stock' });
    const call = nextCall('enter_mode');
    await btn('End batch').click();
    assert.deepEqual(await call(), { call: 'enter_mode', mode: 'fill', reason: '' });
  });

  it('adds new rows on top and leaves the drawn ones alone', async () => {
    const rows = Array.from({ length: 3 }, (_, i) => row(i + 1));
    await show(running(rows));
    await page.$$eval('#batch-rows tr', (trs) => trs.forEach((tr, i) => {
      tr.dataset.mark = String(i);
    }));
    const marks = () => page.$$eval('#batch-rows tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.dataset.mark ?? null]));
    rows.push(row(4, 'queued'), row(5));
    await show(running(rows));
    assert.deepEqual(await marks(), [['S0000005', null], ['S0000004', null], ['S0000003', '0'], ['S0000002', '1'], ['S0000001', '2']]);

    // Past the agent's cap the oldest rows fall off the bottom.
    await show(running([...rows.slice(2), row(6)]));
    assert.deepEqual(await marks(), [['S0000006', null], ['S0000005', null], ['S0000004', null], ['S0000003', '0']]);

    // A row that changed is redrawn where it stands; a new batch starts over.
    const changed = [...rows.slice(2), row(6)];
    changed[0] = { ...changed[0], status: 'failed', message: 'gone' };
    await show(running(changed));
    assert.deepEqual((await screen()).rows.at(-1), [hms(changed[0].ts), 'S0000003', '1003', 'failed', 'gone']);
    await show(running([row(9)]));
    assert.deepEqual((await screen()).rows.map((r) => r[1]), ['S0000009']);
    await show(running([]));
    assert.deepEqual((await screen()).rows, []);
  });

  it('shows the summary until another batch is started', async () => {
    const rows = [row(1), row(2, 'failed'), row(3, 'queued')];
    const done = { op: 'batch', running: false, done: true, reason: 'dose_change', reason_label: 'Dose changed', voided: 1, queued: 1,
      failed: 1, rows, message: 'Batch ended: 1 retired, 1 saved here, 1 not retired.' };
    await show(running(rows));
    await btn('End batch').focus();
    await show(done);
    // The keyboard moves from the button that went to the one that came.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Start another batch');
    let s = await screen();
    assert.deepEqual([s.eyebrow, s.title, s.sub, s.message], ['Batch finished', 'Done. Reconcile before the chips go in the trash.',
      'Reason: Dose changed', 'Batch ended: 1 retired, 1 saved here, 1 not retired.']);
    assert.deepEqual(s.buttons, [['Start another batch', 'primary', false]]);
    // One voided and one saved here: two retired, as the summary says.
    assert.deepEqual(s.counters, ['2', '1', '1']);
    assert.equal(s.rows.length, 3);

    const before = fx.calls.length;
    await btn('Start another batch').click();
    s = await screen();
    assert.deepEqual([s.eyebrow, s.buttons, s.form, s.counters, s.table], ['Not running', [['Start batch', 'danger', false]], true, null,
      false]);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Start batch');
    await settle(fx, page);
    assert.equal(fx.calls.length, before, 'nothing sent');

    // The agent's next record brings the summary back.
    await show(done);
    assert.equal((await screen()).eyebrow, 'Batch finished');
  });

  it('lists the rows of a batch that is neither running nor done', async () => {
    await show({ op: 'batch', running: false, voided: 1, queued: 0, failed: 0, rows: [row(1)] });
    let s = await screen();
    assert.deepEqual([s.eyebrow, s.counters, s.table, s.rows.length], ['Not running', null, true, 1]);
    await show({ op: 'batch', running: false, voided: 0, queued: 0, failed: 0 });
    s = await screen();
    assert.equal(s.table, false);
  });

  it('is reached by keyboard', async () => {
    await page.getByRole('button', { name: 'Batch Void' }).focus();
    const names = [];
    for (let i = 0; i < 10 && names.at(-1) !== 'Start batch'; i++) {
      await page.keyboard.press('Tab');
      names.push(await page.evaluate(() => document.activeElement.textContent || document.activeElement.id));
    }
    assert.deepEqual(names.slice(-2), ['Returned to stockDose changed', 'Start batch']);
    const call = nextCall('enter_mode');
    await page.keyboard.press('Enter');
    assert.equal((await call()).mode, 'batch_void');
    await show({ op: 'mode', mode: 'fill', reason: '' });
  });

  it('ran no script error', () => {
    assert.deepEqual(page.errors, []);
  });
});
