// The pop-up card page: one card at a time, quiet only after a good outcome.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, freezeClock, iso, launchBrowser, openPage } from './harness.mjs';

let fx;
let browser;
let page;
let offline = false;
let enteredSeen = 0; // afterReturnToFill looks at the controller's calls from here on

before(async () => {
  fx = await Fixture.start(['--controls', '--tap']);
  browser = await launchBrowser();
  page = await openPage(browser, fx.url + 'mini', { viewport: { width: 390, height: 260 }, clock: true });
  await page.waitForFunction(() => document.getElementById('card-label').textContent === 'Listening');
  // The card's clock moves only by runFor(), so its quiet times are exact however busy the machine is.
  await freezeClock(page);
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

const card = () => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    cls: $('card').className.replace('mini-card ', ''),
    label: $('card-label').textContent,
    title: $('card-title').textContent,
    detail: $('card-detail').textContent + $('card-countdown').textContent,
    serial: $('card-serial').hidden ? null : $('card-serial').textContent,
    buttons: $('card-foot').hidden ? [] : [...$('card-foot').querySelectorAll('button')].map((b) => b.textContent),
  };
});

// The card has no log to wait on; the offline mark follows every status
// record, so flipping the cloud flag and waiting for the mark shows that all
// records before it were drawn.
async function settle() {
  offline = !offline;
  await fx.send({ op: 'cloud', on: !offline });
  await page.waitForFunction((o) => !document.getElementById('card-offline').hidden === o, offline);
}

// Waits until the station has gone back to filling after an arming (the
// controller has published its "ready") and the page has drawn everything
// up to then; answers the card.
async function afterReturnToFill() {
  const found = () => fx.calls.findIndex((c, i) => i >= enteredSeen && c.call === 'entered' && c.mode === 'fill');
  const until = Date.now() + 10000;
  while (found() < 0) {
    if (Date.now() > until) throw new Error('the station did not go back to filling; saw ' + JSON.stringify(fx.calls));
    await new Promise((r) => setTimeout(r, 20));
  }
  enteredSeen = found() + 1;
  await settle();
  return card();
}

async function publish(...cmds) {
  await fx.sendAll(...cmds);
  await settle();
  return card();
}

describe('pop-up card', () => {
  it('listens with the day\'s count and names the station', async () => {
    assert.deepEqual(await card(), {
      cls: 'idle', label: 'Listening', title: 'Waiting for a fill label', detail: '0 vials linked today', serial: null, buttons: [],
    });
    assert.equal(await page.title(), 'Corvane bench-1');
    assert.deepEqual(await publish({ op: 'linked', queued: 0 }), {
      cls: 'idle', label: 'Listening', title: 'Waiting for a fill label', detail: '1 vial linked today', serial: null, buttons: [],
    });
    // Offline shows in the head while the cloud is unreachable (settle() has just turned it off).
    assert.equal(offline, true);
    assert.equal(await page.locator('#card-offline').isVisible(), true);
    assert.equal(await page.locator('#card-offline').textContent(), 'offline');
    await settle();
    assert.equal(await page.locator('#card-offline').isVisible(), false);
  });

  it('counts a pending label down and cancels it', async () => {
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(Math.ceil(now / 1000) * 1000 + 1000);
    const at = await page.evaluate(() => Date.now());
    let c = await publish({ op: 'state', state: 'fill', rx: '1234567', ndc: '00093-7146-56', deadline: iso(at + 12000) });
    assert.deepEqual(c, {
      cls: 'none', label: 'Fill captured', title: 'Place one blank chip on the reader',
      detail: 'Rx 1234567 · NDC 00093-7146-56 · 12 seconds left', serial: null, buttons: ['Cancel'],
    });
    await page.clock.runFor(11000);
    assert.equal((await card()).detail, 'Rx 1234567 · NDC 00093-7146-56 · 1 second left');
    await page.clock.runFor(1000);
    assert.equal((await card()).detail, 'Rx 1234567 · NDC 00093-7146-56 · clearing now');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await fx.waitCall((x) => x.call === 'cancel_pending');

    c = await publish({ op: 'state', state: 'fill', replaced: true, message: 'Lay the vial on the reader.' });
    assert.deepEqual([c.label, c.title, c.detail, c.buttons],
      ['Label replaced', 'Lay the vial on the reader.', 'Replaced the previous label. Fill captured', []]);
  });

  it('quiets down by itself after good outcomes, each after its own time', async () => {
    const table = [
      [{ state: 'writing', step: 'write', rx: '1' }, ['writing', 'Working', 'Writing the chip, hold it still', 'Rx 1', null], 0],
      [{ state: 'writing', step: 'link', serial: '7K3M9QXA' }, ['writing', 'Working', 'Linking the vial', 'Fill captured', '7K3M9QXA'], 0],
      [{ state: 'bound', serial: '7K3M9QXA' }, ['done', 'Linked ✓', 'Vial linked, stick the label on', 'Tap it with any phone to double check.', '7K3M9QXA'], 4000],
      [{ state: 'queued', serial: '8K3M9QXB' }, ['hold', 'Saved here', 'Vial linked, waiting to send', 'The cloud is unreachable. This station sends it up by itself.', '8K3M9QXB'], 6000],
      [{ state: 'refused_order' }, ['hold', 'Nothing to link', 'Scan the fill label first', 'This station links a vial in two scans: the fill label first, then the sticker on the vial. Nothing was used up.', null], 6000],
      [{ state: 'expired', message: 'Cleared after 30s.' }, ['hold', 'Label cleared', 'Label cleared, scan again when the vial is ready', 'Cleared after 30s.', null], 5000],
    ];
    for (const [rec, want, quiet] of table) {
      const c = await publish({ op: 'state', ...rec });
      assert.deepEqual([c.cls, c.label, c.title, c.detail, c.serial], want, rec.state);
      if (!quiet) continue;
      await page.clock.runFor(quiet - 300);
      assert.equal((await card()).label, want[1], rec.state + ' too early');
      await page.clock.runFor(400);
      assert.equal((await card()).label, 'Listening', rec.state);
    }
    assert.equal((await card()).detail, '2 vials linked today');
  });

  it('restarts the quiet time on a second link', async () => {
    await publish({ op: 'state', state: 'bound', serial: '7K3M9QXA' });
    await page.clock.runFor(3000);
    await publish({ op: 'state', state: 'bound', serial: '8K3M9QXB' });
    await page.clock.runFor(3000);
    assert.equal((await card()).serial, '8K3M9QXB');
    await page.clock.runFor(1100);
    assert.equal((await card()).label, 'Listening');
    assert.equal((await card()).detail, '4 vials linked today');
  });

  it('keeps anything that stopped a vial until Dismiss', async () => {
    const table = [
      [{ state: 'refused_multi' }, ['stop', 'Stopped for safety', 'Two chips detected, remove the old label', 'Nothing was written and nothing was linked. Peel the old label fully off, then scan again.', null]],
      [{ state: 'write_failed', serial: '9K3M9QXC' }, ['stop', 'Not linked', 'The chip was not written', 'Set that chip aside and scan the fill label again. A fresh serial is ready.', '9K3M9QXC']],
      [{ state: 'write_failed', step: 'sticker', serial: '9K3M9QXC', message: 'Scan the label again with a fresh sticker.' }, ['stop', 'Not linked', 'The sticker was not linked', 'Scan the label again with a fresh sticker.', '9K3M9QXC']],
      [{ state: 'no_chip' }, ['stop', 'Nothing linked', 'No chip was placed for this fill', 'Scan the fill label again when the vial is ready.', null]],
    ];
    for (const [rec, want] of table) {
      let c = await publish({ op: 'state', ...rec });
      assert.deepEqual([c.cls, c.label, c.title, c.detail, c.serial], want, rec.state);
      assert.deepEqual(c.buttons, ['Dismiss', 'Open Station']);
      await page.clock.runFor(60000);
      // A count that arrives meanwhile changes nothing on the card.
      c = await publish({ op: 'linked', queued: 0 });
      assert.equal(c.label, want[1]);
      await page.getByRole('button', { name: 'Dismiss' }).click();
      await page.waitForFunction(() => document.getElementById('card-label').textContent === 'Listening');
    }
    assert.equal((await card()).detail, '5 vials linked today');
  });

  it('opens the station from a stopped card', async () => {
    await publish({ op: 'state', state: 'no_chip' });
    await page.evaluate(() => {
      window.opened = [];
      window.open = (...args) => window.opened.push(args);
    });
    await page.getByRole('button', { name: 'Open Station' }).click();
    assert.deepEqual(await page.evaluate(() => window.opened), [['/', 'corvane-station']]);
    await fx.send({ op: 'state', state: 'ready' });
  });

  it('shows the missing scanner at the next idle, not over a stopped vial', async () => {
    let c = await publish({ op: 'state', state: 'write_failed', serial: '9K3M9QXC' });
    c = await publish({ op: 'scanner', state: 'waiting', port: 'COM3', message: '' });
    assert.equal(c.label, 'Not linked');
    c = await publish({ op: 'state', state: 'ready' });
    assert.deepEqual([c.cls, c.label, c.title, c.detail],
      ['stop', 'Scanner offline', 'The scanner is not connected', "Check the scanner's USB cable, then scan again."]);
    c = await publish({ op: 'scanner', state: 'waiting', port: 'COM3', message: 'The scanner on COM3 is not answering.' });
    assert.equal(c.detail, 'The scanner on COM3 is not answering.');
    c = await publish({ op: 'scanner', state: 'connected', port: 'COM3', message: '' });
    assert.equal(c.label, 'Listening');
  });

  it('puts nothing over an armed station', async () => {
    let c = await publish({ op: 'arm' });
    assert.deepEqual([c.cls, c.label, c.title, c.buttons], ['stop', 'Armed', 'TAP THE VIAL TO RELEASE', ['Cancel', 'Open Station']]);
    assert.match(c.detail, /^Lay the vial flat on the reader/);
    c = await publish({ op: 'state', state: 'bound', serial: '7K3M9QXA' });
    assert.equal(c.label, 'Armed');

    c = await publish({ op: 'tapped' }, { op: 'arm_reading', serial: '7K3M9QXA' });
    assert.deepEqual([c.cls, c.label, c.title, c.detail, c.serial],
      ['writing', 'Releasing', 'Reading the vial', 'Keep it flat on the reader.', '7K3M9QXA']);
    c = await publish({ op: 'state', state: 'no_chip' });
    assert.equal(c.label, 'Releasing');

    enteredSeen = fx.calls.length;
    c = await publish({ op: 'finish_arm', serial: '', title: 'Released. The chip is free.', message: 'It can be linked again.', tone: 'ok' });
    assert.deepEqual([c.cls, c.label, c.title, c.detail, c.serial, c.buttons],
      ['done', 'Released', 'Released. The chip is free.', 'It can be linked again.', '7K3M9QXA', ['OK']]);
    // The station goes back to filling and publishes "ready" right after the result: the result stays.
    c = await afterReturnToFill();
    assert.deepEqual([c.label, c.title], ['Released', 'Released. The chip is free.']);
    await page.clock.runFor(7800);
    assert.equal((await card()).label, 'Released');
    await page.clock.runFor(300);
    c = await card();
    assert.equal(c.label, 'Listening');
    // The link that arrived while armed was not counted.
    assert.equal(c.detail, '5 vials linked today');
  });

  it('keeps a bad release result until OK, and notes a cancel', async () => {
    enteredSeen = fx.calls.length;
    let c = await publish({ op: 'arm' }, { op: 'tapped' },
      { op: 'finish_arm', serial: '9K3M9QXC', title: 'Not released', message: 'That did not go through.', tone: 'bad' });
    assert.deepEqual([c.cls, c.label, c.title, c.serial, c.buttons], ['stop', 'Read this', 'Not released', '9K3M9QXC', ['OK']]);
    c = await afterReturnToFill();
    assert.deepEqual([c.label, c.title], ['Read this', 'Not released']);
    await page.clock.runFor(30000);
    assert.equal((await card()).label, 'Read this');
    await page.getByRole('button', { name: 'OK' }).click();
    await page.waitForFunction(() => document.getElementById('card-label').textContent === 'Listening');

    await publish({ op: 'arm' });
    enteredSeen = fx.calls.length;
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForFunction(() => document.getElementById('card-label').textContent === 'Not armed');
    c = await afterReturnToFill();
    assert.equal(c.label, 'Not armed');
    assert.deepEqual([c.cls, c.title, c.detail], ['hold', 'Nothing was released', 'Cancelled. Nothing was changed.']);
    await page.clock.runFor(5100);
    assert.equal((await card()).label, 'Listening');
  });

  it('ran no script error', () => {
    assert.deepEqual(page.errors, []);
  });
});
