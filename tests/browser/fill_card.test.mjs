// The fill card of the Fill Station screen, drawn from `state` records that the
// real station server streams.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, freezeClock, iso, launchBrowser, openPage, sendRaw, settle, waitConnected } from './harness.mjs';

let fx;
let browser;
let page;
let now;

before(async () => {
  // A blank-chip station: its pending label waits for a chip.
  fx = await Fixture.start(['--flow', 'blank']);
  browser = await launchBrowser();
  page = await openPage(browser, fx.url, { clock: true });
  await waitConnected(page);
  now = await freezeClock(page);
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

// Publishes a state record, waits until the page has drawn it and reads the card.
async function show(rec, title) {
  await fx.send({ op: 'state', ...rec });
  await settle(fx, page);
  const c = await readCard();
  assert.equal(c.title, title);
  return c;
}

function readCard() {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      cls: $('fill-card').className,
      eyebrow: $('fill-eyebrow').textContent,
      title: $('fill-title').textContent,
      sub: $('fill-sub').textContent,
      body: $('fill-body').innerText,
      rows: [...$('fill-body').querySelectorAll('.rx-block > div')].map((d) => [d.children[0].textContent, d.children[1].textContent]),
      serial: $('fill-body').querySelector('.serial-big')?.textContent ?? null,
      buttons: [...$('fill-foot').querySelectorAll('button')].map((b) => [b.textContent, b.className]),
      foot: $('fill-foot').innerText,
    };
  });
}

describe('fill card', () => {
  const table = [
    ['ready', 'ready', 'Waiting', 'Scan a fill label', 'Beep the QR code on the prescription label.'],
    ['fill', 'fill', 'Fill captured', 'Place one blank chip on the reader', 'Lay the label flat on the reader'],
    ['writing', 'writing', 'Working', 'Writing the chip', 'Keep the chip flat and still'],
    ['bound', 'bound', 'Done', 'Vial linked ✓', 'Stick the label on the vial.'],
    ['queued', 'queued', 'Saved on this station', 'Vial linked, waiting to send', 'The chip is written'],
    ['refused_multi', 'refused', 'Stopped for safety', 'Two chips detected, remove the old label', 'This vial answers as two chips'],
    ['write_failed', 'refused', 'Try again', 'The chip was not written', 'Set that chip aside'],
    ['no_chip', 'refused', 'Nothing linked', 'No chip was placed for this fill', 'The fill label was scanned but no chip followed.'],
    ['held_off', 'queued', 'Not taken', 'This station is busy with another job', 'The fill label was not taken'],
    ['refused_order', 'queued', 'Nothing to link', 'Scan the fill label first', 'This station links a vial in two scans'],
    ['expired', 'queued', 'Label cleared', 'Label cleared, scan again when the vial is ready', 'Nothing was linked and nothing was used up.'],
  ];

  it('draws every state with its class, eyebrow, title and sub line', async () => {
    for (const [state, cls, eyebrow, title, sub] of table) {
      const c = await show({ state }, title);
      assert.equal(c.cls, 'state-card ' + cls, state);
      assert.equal(c.eyebrow, eyebrow, state);
      assert.ok(c.sub.startsWith(sub), `${state}: ${c.sub}`);
    }
  });

  it('shows the agent\'s own sentence in place of the sub line', async () => {
    const c = await show({ state: 'held_off', message: 'Armed for a release. Tap the vial you meant to release.' },
      'This station is busy with another job');
    assert.equal(c.sub, 'Armed for a release. Tap the vial you meant to release.');
  });

  it('draws an unknown state as the ready card', async () => {
    await show({ state: 'bound', serial: '7K3M9QXA' }, 'Vial linked ✓');
    // The station writes only its own words; another version's word comes
    // straight onto the stream.
    await sendRaw(page, { type: 'state', state: 'warming_up', ts: '2025-03-04T09:15:00-05:00' });
    await settle(fx, page);
    const c = await readCard();
    assert.equal(c.title, 'Scan a fill label');
    assert.equal(c.cls, 'state-card ready');
    assert.equal(c.eyebrow, 'Waiting');
    assert.deepEqual(c.buttons, []);
    assert.equal(c.body, '');
  });

  it('counts a pending label down and cancels it', async () => {
    const c = await show({ state: 'fill', rx: '1234567', ndc: '00093-7146-56', sig: 'Take one tablet daily', deadline: iso(now + 20000) },
      'Place one blank chip on the reader');
    assert.deepEqual(c.rows, [['Rx', '1234567'], ['NDC', '00093-7146-56'], ['Directions', 'Take one tablet daily']]);
    assert.deepEqual(c.buttons, [['Cancel, change nothing', '']]);
    const countdown = () => page.locator('#fill-foot .countdown').textContent();
    assert.equal(await countdown(), '20 seconds left, then this label clears itself');
    await page.clock.runFor(5000);
    assert.equal(await countdown(), '15 seconds left, then this label clears itself');
    await page.clock.runFor(14000);
    assert.equal(await countdown(), '1 second left, then this label clears itself');
    await page.clock.runFor(1000);
    assert.equal(await countdown(), 'clearing now');
    // The page waits for the agent: a passed deadline stays "clearing now".
    await page.clock.runFor(3000);
    assert.equal(await countdown(), 'clearing now');

    await page.getByRole('button', { name: 'Cancel, change nothing' }).click();
    await fx.waitCall((c) => c.call === 'cancel_pending');
  });

  it('marks a label that replaced a pending one', async () => {
    const c = await show({ state: 'fill', rx: '555', replaced: true, deadline: iso(now - 1000) }, 'Place one blank chip on the reader');
    assert.equal(c.eyebrow, 'Label replaced');
    assert.match(c.body, /^This label replaced the one that was pending\. The next sticker links THIS one\./);
    assert.equal(await page.locator('#fill-foot .countdown').textContent(), 'clearing now');
  });

  it('has no foot for a blank-chip fill without a deadline, and an unparsable deadline counts as zero', async () => {
    let c = await show({ state: 'fill' }, 'Place one blank chip on the reader');
    assert.deepEqual(c.buttons, []);
    assert.equal(c.body, '');
    await show({ state: 'ready' }, 'Scan a fill label');
    c = await show({ state: 'fill', deadline: 'soon' }, 'Place one blank chip on the reader');
    assert.equal(await page.locator('#fill-foot .countdown').textContent(), 'clearing now');
  });

  it('asks a two-scan station, which has no reader, for the sticker and never for a chip', async () => {
    const other = await Fixture.start();
    try {
      const p = await openPage(browser, other.url);
      await waitConnected(p);
      const card = () => p.evaluate(() => ['fill-eyebrow', 'fill-title', 'fill-sub'].map((id) => document.getElementById(id).textContent));
      // The two-scan flow's own instruction is the title, as on the pop-up card.
      await other.send({ op: 'state', state: 'fill', rx: '1234567', message: 'Scan the sticker barcode', deadline: iso(Date.now() + 30000) });
      await p.waitForFunction(() => document.getElementById('fill-eyebrow').textContent === 'Fill captured');
      assert.deepEqual(await card(), ['Fill captured', 'Scan the sticker barcode',
        "Beep the code printed on the vial's Corvane sticker. The station links it to this fill; no chip is written here."]);
      await other.send({ op: 'state', state: 'fill', rx: '1234568' });
      await settle(other, p);
      assert.equal((await card())[1], 'Scan the sticker barcode');
      assert.doesNotMatch(await p.locator('#fill-card').innerText(), /blank chip/i);
      assert.deepEqual(p.errors, []);
      await p.close();
    } finally {
      await other.stop();
    }
  });

  it('shows the writing steps for each step', async () => {
    const steps = () => page.$$eval('#fill-body .step', (els) => els.map((e) => [e.textContent, e.classList.contains('current')]));
    let c = await show({ state: 'writing', step: 'write', serial: '7K3M9QXA' }, 'Writing the chip');
    assert.deepEqual(await steps(), [['✓ Serial assigned', false], ['Writing chip', true], ['Check the chip', false], ['Link the vial', false]]);
    assert.equal(c.serial, '7K3M9QXA');
    assert.equal(await page.locator('#fill-body .step.current .spinner').count(), 1);
    await show({ state: 'ready' }, 'Scan a fill label');
    c = await show({ state: 'writing', step: 'link' }, 'Writing the chip');
    assert.deepEqual(await steps(), [['✓ Serial assigned', false], ['✓ Chip written', false], ['✓ Checked', false], ['Linking the vial', true]]);
    assert.equal(c.serial, null);
  });

  it('shows a linked vial with the station and time, and Next fill dismisses it', async () => {
    const c = await show({ state: 'bound', serial: '7K3M9QXA', rx: '1234567', ts: '2025-03-04T09:15:02-05:00' }, 'Vial linked ✓');
    assert.equal(c.serial, '7K3M9QXA');
    assert.deepEqual(c.rows, [['Rx', '1234567'], ['Linked', 'bench-1 · 09:15']]);
    assert.deepEqual(c.buttons, [['Next fill', 'primary']]);
    assert.match(c.foot, /or just scan the next label, the station is already listening/);
    await page.getByRole('button', { name: 'Next fill' }).click();
    await page.waitForFunction(() => document.getElementById('fill-title').textContent === 'Scan a fill label');
    assert.equal((await readCard()).cls, 'state-card ready');
  });

  it('lists the chips answering on a stacked vial', async () => {
    const c = await show({ state: 'refused_multi', uids: ['04A1B2C3D4E5F6', '04112233445566', '04AABBCCDDEEFF'] },
      'Two chips detected, remove the old label');
    const list = await page.$$eval('#fill-body .uid-list > div', (ds) => ds.map((d) => [...d.children].map((e) => e.textContent)));
    assert.deepEqual(list, [['chip on reader', '04A1B2C3D4E5F6'], ['also answering', '04112233445566', '04AABBCCDDEEFF']]);
    assert.deepEqual(c.buttons, [['I removed it, scan again', 'danger']]);
    assert.match(c.foot, /Peel the old label fully off, or use a fresh vial\./);
  });

  it('marks the serial of a failed write as spent', async () => {
    let c = await show({ state: 'write_failed', serial: '7K3M9QXA', rx: '1234567' }, 'The chip was not written');
    assert.deepEqual(c.rows, [['Rx', '1234567'], ['Serial', '7K3M9QXA (spent)']]);
    assert.deepEqual(c.buttons, [['Ready for the next vial', 'danger']]);
    assert.match(c.foot, /The serial above is retired\. Scan the fill label again to start over\./);
    c = await show({ state: 'no_chip' }, 'No chip was placed for this fill');
    assert.deepEqual(c.rows, []);
    assert.equal(await page.locator('#fill-body .rx-block').count(), 0);
    // A vial refused before the write (still linked) spends no serial.
    c = await show({ state: 'write_failed', rx: '1234567' }, 'The chip was not written');
    assert.deepEqual(c.rows, [['Rx', '1234567']]);
    assert.match(c.foot, /No serial was used up\. Scan the fill label again to start over\./);
    // A two-scan station's refused sticker: no chip was written, no serial spent.
    c = await show({ state: 'write_failed', step: 'sticker', serial: '7K3M9QXA', rx: '1234567',
      message: 'Its serial already belongs to another fill. Scan the label again with a fresh sticker.' },
    'The sticker was not linked');
    assert.match(c.foot, /No serial was used up\./);
  });

  it('announces the title and sub line to screen readers', async () => {
    const live = await page.evaluate(() => {
      const region = document.getElementById('fill-title').closest('[aria-live]');
      return region && [region.getAttribute('aria-live'), region.contains(document.getElementById('fill-sub'))];
    });
    assert.deepEqual(live, ['polite', true]);
  });

  it('ran no script error', () => {
    assert.deepEqual(page.errors, []);
  });
});
