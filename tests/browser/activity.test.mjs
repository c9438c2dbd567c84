// The Activity screen: the day's rows (live and replayed), the counters and the
// recent links with Unlink, against the real station server.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser, openPage, settle, waitConnected } from './harness.mjs';

let fx;
let browser;

before(async () => {
  fx = await Fixture.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

async function openActivity() {
  const page = await openPage(browser, fx.url);
  await waitConnected(page);
  await page.getByRole('button', { name: 'Activity' }).click();
  return page;
}

function readActivity(page) {
  return page.evaluate(() => ({
    rows: [...document.querySelectorAll('#activity-rows tr')].map((tr) => [...tr.cells].map((td) => td.textContent)),
    badges: [...document.querySelectorAll('#activity-rows .badge')].map((b) => b.className),
    empty: !document.getElementById('activity-empty').hidden,
    linked: document.getElementById('count-linked').textContent,
    stopped: document.getElementById('count-stopped').textContent,
    queued: document.getElementById('count-queued').textContent,
  }));
}

function readLinks(page) {
  return page.evaluate(() => ({
    shown: !document.getElementById('links-panel').hidden,
    rows: [...document.querySelectorAll('#links-rows tr')].map((tr) => ({
      cells: [...tr.cells].slice(0, 3).map((td) => td.textContent),
      badge: tr.cells[3].querySelector('.badge').textContent,
      tone: tr.cells[3].querySelector('.badge').className,
      note: tr.cells[3].querySelector('.link-note')?.textContent ?? '',
      actions: [...tr.cells[4].querySelectorAll('button')].map((b) => b.textContent),
    })),
  }));
}

describe('activity', () => {
  it('lists finished vials newest first, once each, and counts the stopped ones', async () => {
    const page = await openActivity();
    let a = await readActivity(page);
    assert.equal(a.empty, true);
    assert.deepEqual(a.rows, []);
    assert.equal(await page.locator('#activity-empty').textContent(), 'No vials have been finished at this station today.');

    const vials = [
      { state: 'bound', serial: '7K3M9QXA', rx: '1001', ts: '2025-03-04T09:15:02-05:00' },
      { state: 'writing', step: 'write', serial: '8K3M9QXB' },
      { state: 'queued', serial: '8K3M9QXB', rx: '1002', ts: '2025-03-04T09:16:00-05:00' },
      { state: 'write_failed', serial: '9K3M9QXC', ts: '2025-03-04T09:17:00-05:00' },
      // Refused before the write (the vial was still linked): no serial spent.
      { state: 'write_failed', rx: '1003', ts: '2025-03-04T09:17:30-05:00' },
      { state: 'refused_multi', rx: '1004', ts: '2025-03-04T09:18:00-05:00' },
      { state: 'no_chip', ts: '2025-03-04T09:19:00-05:00' },
      // The same vial again (a reconnect's replay looks like this): not listed twice.
      { state: 'no_chip', ts: '2025-03-04T09:19:00-05:00' },
    ];
    for (const v of vials) await fx.send({ op: 'state', ...v });
    await fx.send({ op: 'linked', queued: 1 });
    await settle(fx, page);
    a = await readActivity(page);
    assert.deepEqual(a.rows, [
      ['09:19', '-', '-', 'No chip placed for this fill', 'stopped'],
      ['09:18', '-', '1004', 'Stopped, two chips on the vial', 'stopped'],
      ['09:17', '-', '1003', 'Chip not written', 'stopped'],
      ['09:17', '9K3M9QXC', '-', 'Chip not written, serial spent', 'spent'],
      ['09:16', '8K3M9QXB', '1002', 'Linked, waiting to send', 'waiting'],
      ['09:15', '7K3M9QXA', '1001', 'Linked', 'linked'],
    ]);
    assert.deepEqual(a.badges, ['badge bad', 'badge bad', 'badge bad', 'badge bad', 'badge warn', 'badge ok']);
    assert.equal(a.empty, false);
    assert.equal(a.stopped, '4');
    assert.equal(a.linked, '1');
    assert.equal(a.queued, '1');

    // A page opened now gets the day from the snapshot's replay, in the same order.
    const late = await openActivity();
    await settle(fx, late);
    const b = await readActivity(late);
    assert.deepEqual(b.rows, a.rows);
    assert.equal(b.stopped, '4');

    // A live vial goes on top of replayed ones.
    await fx.send({ op: 'state', state: 'bound', serial: 'AK3M9QXD', rx: '1005', ts: '2025-03-04T09:20:00-05:00' });
    await settle(fx, late);
    assert.deepEqual((await readActivity(late)).rows[0], ['09:20', 'AK3M9QXD', '1005', 'Linked', 'linked']);
    await page.close();
    await late.close();
  });

  it('keeps at most 300 rows, dropping the oldest', async () => {
    const fresh = await Fixture.start();
    try {
      for (let i = 0; i < 305; i++) {
        await fresh.send({ op: 'state', state: 'no_chip', rx: 'rx' + i, ts: '2025-03-04T10:00:00-05:00' });
      }
      const page = await openPage(browser, fresh.url);
      await waitConnected(page);
      // The agent replays its last 300; five more arrive live.
      for (let i = 305; i < 310; i++) {
        await fresh.send({ op: 'state', state: 'no_chip', rx: 'rx' + i, ts: '2025-03-04T10:00:00-05:00' });
      }
      await settle(fresh, page);
      const a = await readActivity(page);
      assert.equal(a.rows.length, 300);
      assert.equal(a.rows[0][2], 'rx309');
      assert.equal(a.rows[4][2], 'rx305');
      assert.equal(a.rows[5][2], 'rx304');
      assert.equal(a.rows[299][2], 'rx10');
      assert.equal(a.stopped, '305');
      await page.close();
    } finally {
      await fresh.stop();
    }
  });
});

describe('recent links', () => {
  it('shows the last links newest first and unlinks after a confirmation', async () => {
    const page = await openActivity();
    const links = await readLinks(page);
    assert.equal(links.shown, true);
    // From the first test: three links (7K3M9QXA bound, 8K3M9QXB queued, AK3M9QXD bound).
    assert.deepEqual(links.rows.map((r) => r.cells.slice(1)), [['…1005', '…9QXD'], ['…1002', '…9QXB'], ['…1001', '…9QXA']]);
    assert.deepEqual(links.rows.map((r) => [r.badge, r.tone]), [
      ['Linked', 'badge ok'], ['Linked, waiting to send', 'badge warn'], ['Linked', 'badge ok']]);
    assert.deepEqual(links.rows.map((r) => r.actions), [['Unlink'], ['Unlink'], ['Unlink']]);

    // Asking about one row; asking about another moves the question there.
    const row = (i) => page.locator('#links-rows tr').nth(i);
    await row(0).getByRole('button', { name: 'Unlink' }).click();
    assert.deepEqual((await readLinks(page)).rows.map((r) => r.actions), [['Yes, unlink', 'Keep it'], ['Unlink'], ['Unlink']]);
    await row(2).getByRole('button', { name: 'Unlink' }).click();
    assert.deepEqual((await readLinks(page)).rows.map((r) => r.actions), [['Unlink'], ['Unlink'], ['Yes, unlink', 'Keep it']]);
    await row(2).getByRole('button', { name: 'Keep it' }).click();
    assert.deepEqual((await readLinks(page)).rows.map((r) => r.actions), [['Unlink'], ['Unlink'], ['Unlink']]);
    assert.equal(fx.calls.filter((c) => c.call === 'unlink').length, 0);

    // Yes: the agent is asked with the full serial and marks the row.
    await row(1).getByRole('button', { name: 'Unlink' }).click();
    await row(1).getByRole('button', { name: 'Yes, unlink' }).click();
    const call = await fx.waitCall((c) => c.call === 'unlink');
    assert.equal(call.serial, '8K3M9QXB');
    await page.waitForFunction(() => document.querySelectorAll('#links-rows .badge')[1]?.textContent === 'Unlinking');
    assert.deepEqual((await readLinks(page)).rows[1].actions, []);

    await fx.send({ op: 'finish_unlink', serial: '8K3M9QXB', ok: false, note: 'That did not go through, and nothing was changed. Try again.' });
    await settle(fx, page);
    let r = (await readLinks(page)).rows[1];
    assert.deepEqual([r.badge, r.tone, r.note, r.actions],
      ['Not unlinked', 'badge bad', 'That did not go through, and nothing was changed. Try again.', ['Unlink']]);

    await fx.send({ op: 'finish_unlink', serial: '8K3M9QXB', ok: true, note: '' });
    await settle(fx, page);
    r = (await readLinks(page)).rows[1];
    assert.deepEqual([r.badge, r.tone, r.actions], ['Unlinked', 'badge info', []]);
    await page.close();
  });

  it('shows the agent\'s refusal in its own words', async () => {
    const page = await openActivity();
    await fx.send({ op: 'fail', call: 'unlink', error: 'The cloud would not accept this station\'s key, so nothing was changed. Ask the pharmacist to check api_key.' });
    const row = page.locator('#links-rows tr').nth(0);
    await row.getByRole('button', { name: 'Unlink' }).click();
    await row.getByRole('button', { name: 'Yes, unlink' }).click();
    const note = page.locator('#screen-activity .note');
    await note.waitFor();
    assert.equal(await note.textContent(),
      'The cloud would not accept this station\'s key, so nothing was changed. Ask the pharmacist to check api_key.');
    assert.equal(await note.getAttribute('class'), 'note bad');
    await fx.send({ op: 'fail', call: 'unlink', error: '' });
    await page.close();
  });

  it('works from the keyboard, keeping the focus on the row', async () => {
    const page = await openActivity();
    await page.locator('#links-rows tr').nth(0).getByRole('button', { name: 'Unlink' }).focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keep it');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Unlink');
    await page.close();
  });

  it('hides the panel when the day has no links', async () => {
    const fresh = await Fixture.start();
    try {
      const page = await openPage(browser, fresh.url);
      await waitConnected(page);
      await fresh.send({ op: 'state', state: 'bound', rx: '1', ts: '2025-03-04T10:00:00-05:00' });
      await settle(fresh, page);
      assert.equal((await readLinks(page)).shown, false);
      await page.close();
    } finally {
      await fresh.stop();
    }
  });
});
