// The one-click release box at the top of the Fill Station screen, driven by
// the real server's arming record.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser, openPage, settle, waitConnected } from './harness.mjs';

let fx;
let browser;
let page;

before(async () => {
  fx = await Fixture.start(['--controls', '--tap']);
  browser = await launchBrowser();
  page = await openPage(browser, fx.url, { clock: true });
  await waitConnected(page);
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

const box = () => page.evaluate(() => {
  const b = document.getElementById('arm-box');
  return {
    cls: b.className,
    text: [...b.querySelectorAll('p, h2')].map((x) => x.textContent).join(' '),
    buttons: [...b.querySelectorAll('button')].map((x) => [x.textContent, x.className, x.disabled]),
    note: b.querySelector('.note')?.textContent ?? null,
    armed: document.body.classList.contains('armed'),
  };
});

const OFF_TAP = 'Vial coming back? Press this, then tap the vial on the reader, or scan the code printed on its sticker. ' +
  'Its chip stops opening directions that are no longer true. Nothing is written to the chip and it keeps its serial, ' +
  'so it can be linked again.';
const OFF_SCAN = "Vial coming back? Press this, then scan the code printed on the vial's sticker. " +
  'Its chip stops opening directions that are no longer true. Nothing is written to the chip and it keeps its serial, ' +
  'so it can be linked again.';

describe('one-click release', () => {
  it('offers the release while nothing is armed, worded for tap or scan', async () => {
    let b = await box();
    assert.equal(b.cls, 'arm-box off');
    assert.ok(b.text.startsWith(OFF_TAP), b.text);
    assert.match(b.text, /One press, one vial\. You have a minute, and Cancel is always there\.$/);
    assert.deepEqual(b.buttons, [['Release / void a vial', 'danger', false]]);

    await fx.send({ op: 'tap', on: false });
    await settle(fx, page);
    b = await box();
    assert.ok(b.text.startsWith(OFF_SCAN), b.text);
    assert.match(b.text, /One press, one scan\. You have a minute, and Cancel is always there\.$/);

    await fx.send({ op: 'controls', on: false });
    await settle(fx, page);
    b = await box();
    assert.match(b.text, /Nothing on this station is listening for a release\. Use Release or void a vial\.bat\.$/);
    assert.deepEqual(b.buttons, [['Release / void a vial', 'danger', true]]);

    await fx.sendAll({ op: 'controls', on: true }, { op: 'tap', on: true });
    await settle(fx, page);
  });

  it('arms with one press, counts down and cancels', async () => {
    await page.getByRole('button', { name: 'Release / void a vial' }).click();
    await fx.waitCall((c) => c.call === 'enter_mode' && c.mode === 'void_tap');
    await page.waitForFunction(() => document.getElementById('arm-box').classList.contains('armed'));
    // The fill card fades to half while armed.
    await page.waitForFunction(() => getComputedStyle(document.getElementById('fill-card')).opacity === '0.5');
    let b = await box();
    assert.equal(b.armed, true);
    assert.ok(b.text.startsWith('Armed · fill labels are not being taken TAP THE VIAL TO RELEASE Lay the vial flat on the reader'), b.text);
    assert.deepEqual(b.buttons, [['Cancel, change nothing', '', false]]);
    // The box pulses, unless the system asks for less motion.
    const pulse = () => page.evaluate(() => getComputedStyle(document.getElementById('arm-box')).animationName);
    assert.equal(await pulse(), 'arm-pulse');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await pulse(), 'none');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    // The keyboard stays on the box: the pressed button became Cancel.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel, change nothing');

    // The second hand, from the agent's deadline.
    const at = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(at + 1000);
    const countdown = () => page.locator('#arm-box .countdown').textContent();
    const n = Number((await countdown()).split(' ')[0]);
    assert.ok(n >= 55 && n <= 60, String(n));
    assert.equal(await countdown(), `${n} seconds left, then this cancels itself`);
    await page.clock.runFor((n - 1) * 1000);
    assert.equal(await countdown(), '1 second left, then this cancels itself');
    await page.clock.runFor(1000);
    assert.equal(await countdown(), '0 seconds left, then this cancels itself');
    await page.clock.resume();

    await page.getByRole('button', { name: 'Cancel, change nothing' }).click();
    await page.waitForFunction(() => document.getElementById('arm-box').classList.contains('off'));
    b = await box();
    assert.equal(b.armed, false);
    assert.equal(b.note, 'Cancelled. Nothing was changed.');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('fill-card')).opacity === '1');
    await fx.waitCall((c) => c.call === 'enter_mode' && c.mode === 'fill');
  });

  it('shows the release working and its result', async () => {
    await fx.sendAll({ op: 'arm' }, { op: 'tapped' }, { op: 'arm_reading', serial: '7K3M9QXA' });
    await settle(fx, page);
    let b = await box();
    assert.equal(b.cls, 'arm-box working');
    assert.equal(b.text, 'Working Reading the vial 7K3M9QXA Keep it flat on the reader.');
    assert.equal(b.armed, false);

    await fx.send({ op: 'finish_arm', serial: '', title: 'Released. The chip is free.', message: 'Rx 1234567 no longer opens from this chip.', tone: 'ok' });
    await settle(fx, page);
    b = await box();
    assert.equal(b.cls, 'arm-box result ok');
    assert.equal(b.text, 'Done Released. The chip is free. Rx 1234567 no longer opens from this chip. ' +
      'The station is taking fill labels again.');
    assert.deepEqual(b.buttons.map((x) => x.slice(0, 2)), [['Done', ''], ['Release another vial', 'danger']]);

    await page.getByRole('button', { name: 'Done' }).click();
    await page.waitForFunction(() => document.getElementById('arm-box').classList.contains('off'));
    assert.equal((await box()).note, null);
  });

  it('shows the serial of a result that needs reading, and arms again from it', async () => {
    await fx.sendAll({ op: 'arm' }, { op: 'tapped' }, { op: 'arm_reading', serial: '8K3M9QXB' },
      { op: 'finish_arm', serial: '', title: 'Saved on this station, not sent yet', message: 'Do not hand the vial to a patient.', tone: 'warn' });
    await settle(fx, page);
    const b = await box();
    assert.equal(b.cls, 'arm-box result warn');
    assert.ok(b.text.startsWith('Read this Saved on this station, not sent yet 8K3M9QXB Do not hand the vial to a patient.'), b.text);
    await page.getByRole('button', { name: 'Release another vial' }).click();
    await page.waitForFunction(() => document.getElementById('arm-box').classList.contains('armed'));
    await page.getByRole('button', { name: 'Cancel, change nothing' }).click();
    await page.waitForFunction(() => document.getElementById('arm-box').classList.contains('off'));
  });

  it('shows a refusal in the agent\'s words', async () => {
    await fx.send({ op: 'mode', mode: 'release', reason: '' });
    await settle(fx, page);
    await page.getByRole('button', { name: 'Release / void a vial' }).click();
    const note = page.locator('#fill-card .note');
    await note.waitFor();
    assert.equal(await note.textContent(),
      'This station is already busy with another job. Finish that one first, or end it on its own screen.');
    assert.equal(await note.getAttribute('class'), 'note bad');
    assert.equal((await box()).cls, 'arm-box off');
    await fx.send({ op: 'mode', mode: 'fill', reason: '' });
  });

  it('ran no script error', () => {
    assert.deepEqual(page.errors, []);
  });
});
