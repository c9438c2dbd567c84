// A stopped agent shows on both pages; when it comes back on the same port the
// event stream reconnects by itself and the snapshot repaints everything,
// without a reload and without listing a vial twice.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser, openPage, settle, waitConnected } from './harness.mjs';

let browser;
const fixtures = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const f of fixtures) await f.stop();
});

const VIAL = { op: 'state', state: 'bound', serial: '7K3M9QXA', rx: '1234567', ts: '2025-03-04T09:15:02-05:00' };

describe('agent restart', () => {
  it('shows the agent gone, then repaints from the new snapshot', async () => {
    const first = await Fixture.start(['--pharmacy', 'Harbor Lane Pharmacy']);
    fixtures.push(first);
    const page = await openPage(browser, first.url);
    await waitConnected(page);
    const mini = await openPage(browser, first.url + 'mini', { viewport: { width: 390, height: 260 } });
    await mini.waitForFunction(() => document.getElementById('card-label').textContent === 'Listening');
    await first.sendAll(VIAL, { op: 'linked', queued: 0 });
    await settle(first, page);
    const marker = await page.evaluate(() => {
      window.sameDocument = true;
      return document.getElementById('count-linked').textContent;
    });
    assert.equal(marker, '1');

    await first.stop();
    await page.waitForFunction(() => document.getElementById('pill-cloud').textContent === 'Agent not running');
    assert.equal(await page.locator('#pill-cloud').getAttribute('class'), 'pill bad');
    await mini.waitForFunction(() => document.getElementById('card-label').textContent === 'No agent');
    assert.deepEqual(await mini.evaluate(() => [document.getElementById('card-title').textContent,
      document.getElementById('card-detail').textContent, document.getElementById('card').className]),
    ['The station agent is not running', 'Start Corvane Station, then this card comes back by itself.', 'mini-card stop']);

    // Buttons still send while the agent is away; their failures are notes.
    await page.getByRole('button', { name: 'Activity' }).click();
    await page.getByRole('button', { name: 'Unlink' }).click();
    await page.getByRole('button', { name: 'Yes, unlink' }).click();
    const note = page.locator('#screen-activity .note');
    await note.waitFor();
    assert.equal(await note.textContent(), 'The station could not do that.');

    // The same vial is in the new agent's day, and one more, before it listens.
    const second = Fixture.spawn(['--deferred', '--port', String(first.port), '--pharmacy', 'Harbor Lane Pharmacy West']);
    fixtures.push(second);
    await second.sendAll(VIAL, { op: 'state', state: 'no_chip', ts: '2025-03-04T09:20:00-05:00' },
      { op: 'linked', queued: 2 }, { op: 'start' });
    await second.ready;
    await page.waitForFunction(() => document.getElementById('top-sub').textContent.startsWith('Harbor Lane Pharmacy West'),
      null, { timeout: 10000 });
    await settle(second, page);
    const after = await page.evaluate(() => ({
      same: window.sameDocument === true,
      cloud: document.getElementById('pill-cloud').textContent,
      queue: document.getElementById('pill-queue').textContent,
      rows: [...document.querySelectorAll('#activity-rows tr')].map((tr) => tr.cells[3].textContent),
      stopped: document.getElementById('count-stopped').textContent,
      linked: document.getElementById('count-linked').textContent,
    }));
    assert.deepEqual(after, {
      same: true,
      cloud: 'Cloud',
      queue: '2 waiting to send',
      // The snapshot's current state (the no-chip vial) is drawn as it comes,
      // on top; the day's replay then finds both vials already listed.
      rows: ['No chip placed for this fill', 'Linked'],
      stopped: '1',
      linked: '1',
    });
    // The new agent's current state stopped a vial: the card shows it until a dismiss.
    await mini.waitForFunction(() => document.getElementById('card-label').textContent === 'Nothing linked', null, { timeout: 10000 });
    assert.deepEqual(page.errors, []);
    assert.deepEqual(mini.errors, []);
  });
});
