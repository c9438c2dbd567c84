// The Release & Void screen against the real station server: every step of
// the vial record, the reason picker and its enabling rules, the void
// confirmation, what each button sends, and what is forgotten when another
// vial appears.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser, openPage, sendRaw, settle, waitConnected } from './harness.mjs';
import { readCard } from './undo_harness.mjs';

let fx;
let browser;
let page;

before(async () => {
  fx = await Fixture.start(['--controls', '--tap']);
  browser = await launchBrowser();
  page = await openPage(browser, fx.url);
  await waitConnected(page);
  await page.getByRole('button', { name: 'Release & Void' }).click();
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

const card = () => readCard(page, 'vial');
const show = async (...cmds) => {
  await fx.sendAll(...cmds);
  await settle(fx, page);
};
const vial = (fields) => ({ op: 'vial', ...fields });
const btn = (name) => page.getByRole('button', { name, exact: true });
// Resolves with the next controller call of a kind, after those already seen.
const nextCall = (kind) => {
  const seen = fx.calls.length;
  return () => fx.waitCall((c) => c.call === kind && fx.calls.indexOf(c) >= seen);
};

const OFF_SUB = 'Reversals, dose changes and returns to stock are ordinary daily work. Start this, put the vial on the ' +
  'reader, and the station shows you what it is linked to before anything is changed.';
const FOUND = { step: 'found', serial: '7K3M9QXA', rx: '1234567', ndc: '00093-7146-56', sig: 'Take one tablet twice daily',
  filled: '2025-03-04 09:15' };
const PICK_FIRST = 'Pick why first. Every release and void is recorded with a reason.';
const PICKED = 'Release keeps the chip usable. Void retires it for good.';

describe('release screen', () => {
  it('offers release mode only with controls and a reader', async () => {
    let c = await card();
    assert.deepEqual([c.cls, c.eyebrow, c.title, c.sub], ['state-card ready', 'Not running', 'Release or void a vial', OFF_SUB]);
    assert.deepEqual(c.buttons, [['Start release mode', 'primary', false]]);
    assert.equal(c.hint, 'While this is on, the station does not take fill labels. It goes back to filling on its own if it is left alone.');

    await show({ op: 'tap', on: false });
    c = await card();
    assert.deepEqual(c.buttons, [['Start release mode', 'primary', true]]);
    assert.equal(c.hint, 'This station has no NFC reader, so it cannot read a vial\'s chip. Use “Release / void a vial” on ' +
      'the Fill Station screen and scan the code on the sticker.');

    await show({ op: 'controls', on: false });
    c = await card();
    assert.deepEqual(c.buttons, [['Start release mode', 'primary', true]]);
    assert.equal(c.hint, 'This station cannot release from here. Use the console steps on the right.');

    await show({ op: 'controls', on: true }, { op: 'tap', on: true });
    assert.deepEqual((await card()).buttons, [['Start release mode', 'primary', false]]);
  });

  it('starts and ends release mode', async () => {
    const entered = nextCall('enter_mode');
    await btn('Start release mode').click();
    assert.deepEqual(await entered(), { call: 'enter_mode', mode: 'release', reason: '' });
    await page.waitForFunction(() => !document.getElementById('badge-release').hidden);
    assert.equal(await page.locator('#pill-work').textContent(), 'Releasing a vial');
    await show(vial({ step: 'waiting' }));
    const ended = nextCall('enter_mode');
    await btn('End release mode').click();
    assert.deepEqual(await ended(), { call: 'enter_mode', mode: 'fill', reason: '' });
    // The station turns the screen off on its way back to filling.
    await page.waitForFunction(() => document.getElementById('vial-eyebrow').textContent === 'Not running');
    assert.equal(await page.locator('#badge-release').isHidden(), true);
  });

  it('draws every step', async () => {
    const cases = [
      [{ step: 'waiting' }, 'state-card fill', 'Release mode is on', 'Place the vial on the reader', null,
        [['End release mode', '', false]], 'Fill labels are not being taken while this is on.'],
      [{ step: 'reading', serial: '7K3M9QXA' }, 'state-card writing', 'Working', 'Looking this vial up', '7K3M9QXA',
        [['End release mode', '', false]], 'Fill labels are not being taken while this is on.'],
      [FOUND, 'state-card info', 'On the reader', 'This vial is linked to', '7K3M9QXA',
        [['Release', 'primary', true], ['Release and relink', '', true], ['Void', 'danger', true], ['Leave it linked', '', false]],
        PICK_FIRST],
      [{ step: 'relink', serial: '7K3M9QXA' }, 'state-card warn', 'Chip is free', 'Scan the corrected label', '7K3M9QXA',
        [['Do not relink, leave the chip free', '', false], ['End release mode', '', false]],
        'Nothing is written to the chip. It keeps the serial it already has.'],
      [{ step: 'result', serial: '7K3M9QXA', rx: '1234567', reason: 'dose_change', title: 'Released' }, 'state-card ok', 'Done',
        'Released', '7K3M9QXA', [['Next vial', '', false], ['End release mode', '', false]],
        'Or just place the next vial, the reader is already listening.'],
      [{ step: 'result', serial: '7K3M9QXA', sticky: true, tone: 'warn', title: 'Not confirmed yet', message: 'Saved here.' },
        'state-card warn', 'Read this', 'Not confirmed yet', '7K3M9QXA',
        [['I have read that, next vial', 'danger', false], ['End release mode', '', false]], 'This stays on screen until you clear it.'],
      [{ step: 'result', serial: '7K3M9QXA', tone: 'bad', title: 'Not released', message: 'The cloud said no.' },
        'state-card bad', 'Stopped', 'Not released', '7K3M9QXA', [['Next vial', '', false], ['End release mode', '', false]],
        'Or just place the next vial, the reader is already listening.'],
      [{ step: 'found', serial: '7K3M9QXA', tone: 'info', message: 'Already released once today.' }, 'state-card info',
        'On the reader', 'This vial is linked to', '7K3M9QXA', null, PICK_FIRST],
      [{ step: 'result' }, 'state-card ok', 'Done', null, null, [['Next vial', '', false], ['End release mode', '', false]],
        'Or just place the next vial, the reader is already listening.'],
    ];
    for (const [rec, cls, eyebrow, title, serial, buttons, hint] of cases) {
      await show(vial(rec));
      const c = await card();
      const label = JSON.stringify(rec);
      assert.deepEqual([c.cls, c.eyebrow, c.title, c.serial], [cls, eyebrow, title, serial], label);
      assert.equal(c.sub, rec.message ?? (eyebrow === 'Not running' ? OFF_SUB : null), label);
      if (buttons) assert.deepEqual(c.buttons, buttons, label);
      if (hint) assert.equal(c.hint, hint, label);
    }
    // A step this page does not know (from another version of the station)
    // draws release mode as not running.
    await sendRaw(page, { type: 'vial', step: 'sideways', ts: '2025-03-04T09:15:00-05:00' });
    await settle(fx, page);
    const c = await card();
    assert.deepEqual([c.cls, c.eyebrow, c.title, c.serial, c.sub], ['state-card ready', 'Not running',
      'Release or void a vial', null, OFF_SUB]);
    assert.deepEqual(c.buttons, [['Start release mode', 'primary', false]]);
  });

  it('lists the vial with its reason, by label or as the code', async () => {
    await show(vial({ ...FOUND, reason: 'dose_change' }));
    assert.deepEqual((await card()).block, {
      Rx: '1234567', NDC: '00093-7146-56', Directions: 'Take one tablet twice daily', Filled: '2025-03-04 09:15',
      Reason: 'Dose changed',
    });
    await show(vial({ step: 'result', serial: '7K3M9QXA', rx: '1234567', reason: 'lost_in_flood' }));
    assert.deepEqual((await card()).block, { Rx: '1234567', Reason: 'lost_in_flood' });
    await show(vial({ step: 'found', serial: '7K3M9QXA' }));
    assert.deepEqual((await card()).block, {});
  });

  it('asks why first, then sends each decision about this vial', async () => {
    await show(vial({ step: 'off' }), vial(FOUND));
    let c = await card();
    assert.deepEqual(c.reasons, [['Returned to stock', 'false'], ['Dose changed', 'false']]);
    assert.equal(await page.getByRole('group', { name: 'Why is this vial coming back?' }).count(), 1);

    // Leaving it linked needs no reason.
    let call = nextCall('vial');
    await btn('Leave it linked').click();
    assert.deepEqual(await call(), { call: 'vial', act: 'cancel', serial: '7K3M9QXA', reason: '' });

    await btn('Dose changed').click();
    c = await card();
    assert.deepEqual(c.reasons, [['Returned to stock', 'false'], ['Dose changed', 'true']]);
    assert.deepEqual(c.buttons.map((b) => b[2]), [false, false, false, false]);
    assert.equal(c.hint, PICKED);
    // Another reason replaces the pick; pressing the picked one again takes it back.
    await btn('Returned to stock').click();
    assert.deepEqual((await card()).reasons, [['Returned to stock', 'true'], ['Dose changed', 'false']]);
    await btn('Returned to stock').click();
    c = await card();
    assert.deepEqual(c.reasons, [['Returned to stock', 'false'], ['Dose changed', 'false']]);
    assert.deepEqual(c.buttons.map((b) => b[2]), [true, true, true, false]);
    assert.equal(c.hint, PICK_FIRST);

    for (const [name, act] of [['Release', 'release'], ['Release and relink', 'relink']]) {
      await btn('Dose changed').click();
      call = nextCall('vial');
      await btn(name).click();
      assert.deepEqual(await call(), { call: 'vial', act, serial: '7K3M9QXA', reason: 'dose_change' });
      // The pick stays until the agent moves on.
      assert.equal((await card()).reasons[1][1], 'true');
      await btn('Dose changed').click();
    }
  });

  it('sends the rest of the steps\' buttons', async () => {
    const cases = [
      [{ step: 'relink', serial: '7K3M9QXA' }, 'Do not relink, leave the chip free', 'cancel'],
      [{ step: 'result', serial: '7K3M9QXA' }, 'Next vial', 'next'],
      [{ step: 'result', serial: '8K3M9QXB', sticky: true, tone: 'warn' }, 'I have read that, next vial', 'next'],
      [{ step: 'result', sticky: true, tone: 'warn' }, 'I have read that, next vial', 'next'],
    ];
    await show(vial({ step: 'off' }));
    for (const [rec, name, act] of cases) {
      await show(vial(rec));
      const call = nextCall('vial');
      await btn(name).click();
      assert.deepEqual(await call(), { call: 'vial', act, serial: rec.serial ?? '', reason: '' });
    }
  });

  it('voids only after the confirmation', async () => {
    await show(vial({ step: 'off' }), vial(FOUND));
    await btn('Dose changed').click();
    const before = fx.calls.length;
    await btn('Void').click();
    let c = await card();
    assert.deepEqual([c.cls, c.eyebrow, c.title, c.sub], ['state-card bad confirm', 'Confirm', 'Retire serial 7K3M9QXA for good?', null]);
    assert.deepEqual(c.body, [
      'This cannot be undone',
      'Serial 7K3M9QXA is unlinked from Rx 1234567 and retired permanently. It is never issued to another vial.',
      'Reason: Dose changed.',
      'Use this only when the label has been destroyed. Put the chip in the HIPAA trash with it.',
    ]);
    assert.deepEqual(c.buttons, [['Yes, retire it', 'danger', false], ['Keep it linked', '', false]]);
    assert.equal(c.hint, 'To free the chip without retiring it, back out and choose Release.');
    // The safe answer has the keyboard.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keep it linked');

    await btn('Keep it linked').click();
    c = await card();
    assert.equal(c.title, 'This vial is linked to');
    assert.equal(c.reasons[1][1], 'true');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Void');
    await settle(fx, page);
    assert.equal(fx.calls.slice(before).filter((x) => x.call === 'vial').length, 0, 'nothing sent before the yes');

    await btn('Void').click();
    const call = nextCall('vial');
    await btn('Yes, retire it').click();
    assert.deepEqual(await call(), { call: 'vial', act: 'void', serial: '7K3M9QXA', reason: 'dose_change' });
    assert.equal((await card()).title, 'This vial is linked to');

    // A vial without an Rx number is named by what it carries.
    await show(vial({ step: 'found', serial: '9K3M9QXC' }));
    await btn('Returned to stock').click();
    await btn('Void').click();
    assert.equal((await card()).body[1],
      'Serial 9K3M9QXC is unlinked from the prescription it carries and retired permanently. It is never issued to another vial.');
    await btn('Keep it linked').click();
  });

  it('forgets the pick and closes the confirmation when another vial appears', async () => {
    await show(vial({ step: 'off' }), vial(FOUND));
    await btn('Dose changed').click();
    await btn('Void').click();
    // The same record again changes nothing the person has half done.
    await show(vial(FOUND));
    assert.equal((await card()).eyebrow, 'Confirm');

    await show(vial({ ...FOUND, serial: '8K3M9QXB' }));
    let c = await card();
    assert.equal(c.title, 'This vial is linked to');
    assert.equal(c.serial, '8K3M9QXB');
    assert.deepEqual(c.reasons, [['Returned to stock', 'false'], ['Dose changed', 'false']]);
    assert.deepEqual(c.buttons.map((b) => b[2]), [true, true, true, false]);

    // Reading the same vial again closes the confirmation but keeps the pick.
    await btn('Returned to stock').click();
    await btn('Void').click();
    await show(vial({ step: 'reading', serial: '8K3M9QXB' }), vial({ ...FOUND, serial: '8K3M9QXB' }));
    c = await card();
    assert.equal(c.eyebrow, 'On the reader');
    assert.equal(c.reasons[0][1], 'true');

    // Waiting for the next vial forgets it.
    await show(vial({ step: 'waiting' }), vial({ ...FOUND, serial: '8K3M9QXB' }));
    assert.equal((await card()).reasons[0][1], 'false');
  });

  it('shows a refusal in the agent\'s words', async () => {
    await fx.send({ op: 'fail', call: 'vial', error: 'That vial is no longer on the reader.' });
    await show(vial(FOUND));
    await btn('Leave it linked').click();
    await page.waitForFunction(() => document.querySelector('#vial-card .note'));
    const c = await card();
    assert.equal(c.note, 'That vial is no longer on the reader.');
    assert.equal(c.noteCls, 'note bad');
    await fx.send({ op: 'fail', call: 'vial', error: '' });
  });

  it('is reached and worked by keyboard', async () => {
    await show(vial({ step: 'off' }), vial(FOUND));
    await page.locator('#vial-card').evaluate((c) => c.querySelector('button').focus());
    const names = [];
    for (let i = 0; i < 12; i++) {
      const n = await page.evaluate(() => (document.getElementById('vial-card').contains(document.activeElement)
        ? document.activeElement.textContent : null));
      if (n === null) break;
      names.push(n);
      await page.keyboard.press('Tab');
    }
    // The disabled buttons are skipped until a reason is picked.
    assert.deepEqual(names, ['Returned to stock', 'Dose changed', 'Leave it linked']);
    await page.locator('#vial-card .reasons button').nth(1).focus();
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-pressed')), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Dose changed');
    for (const want of ['Release', 'Release and relink', 'Void']) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), want);
    }
    await page.keyboard.press('Enter');
    assert.equal((await card()).eyebrow, 'Confirm');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keep it linked');
    await page.keyboard.press('Enter');
    assert.equal((await card()).eyebrow, 'On the reader');
  });

  it('ran no script error', () => {
    assert.deepEqual(page.errors, []);
  });
});
