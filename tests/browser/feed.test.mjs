// The live feed: log lines as they come, coloured by what they say, newest on
// top, at most 300.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser, openPage, settle, waitConnected } from './harness.mjs';

let fx;
let browser;
let page;

before(async () => {
  fx = await Fixture.start();
  browser = await launchBrowser();
  page = await openPage(browser, fx.url);
  await waitConnected(page);
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

const lines = () => page.$$eval('#feed li', (lis) => lis.map((li) => [li.textContent, li.className]));

describe('live feed', () => {
  it('waits for the agent, then drops the placeholder on the first line', async () => {
    assert.deepEqual(await lines(), [['connected to station bench-1 · pellion-agent v0.10.1', 'feed-waiting']]);
    await fx.send({ op: 'log', line: '2025-03-04 09:15:02 [scan] fill rx 1234567' });
    await page.waitForFunction(() => !document.getElementById('feed-placeholder'));
    assert.deepEqual(await lines(), [['2025-03-04 09:15:02 [scan] fill rx 1234567', '']]);
  });

  it('colours each line by what it says, the later test winning', async () => {
    const table = [
      ['[start] pellion-agent 0.10.1', 'good'],
      ['[post] ok serial 7K3M9QXA', 'good'],
      ['[write] ok 7K3M9QXA', 'good'],
      ['[release] ok 7K3M9QXA', 'good'],
      ['[void] ok 7K3M9QXA', 'good'],
      ['[rebind] ok 7K3M9QXA', 'good'],
      ['[post] failed: connection refused', 'bad'],
      ['[nfc] write FAILED', 'bad'],
      ['[pair] REFUSED two chips', 'bad'],
      ['[auth] key rejected', 'bad'],
      ['[dupe] 7K3M9QXA already bound', 'bad'],
      ['[queue] saved bind 7K3M9QXA', 'dim'],
      ['[skip] unknown scan', 'dim'],
      ['[post] ok then [queue] kept', 'dim'],
      ['[queue] replay failed', 'dim'],
      ['[posting] ok', ''],
      ['post ok', ''],
      ['[scan] serial 7K3M9QXA', ''],
    ];
    for (const [line] of table) await fx.send({ op: 'log', line });
    await settle(fx, page);
    const got = (await lines()).slice(1, table.length + 1).reverse();
    assert.deepEqual(got, table);
  });

  it('keeps the newest 300 lines', async () => {
    for (let i = 0; i < 320; i++) {
      await fx.send({ op: 'log', line: 'line ' + i });
      // Stay well inside the page's 64-frame backlog.
      if (i % 40 === 39) await page.waitForFunction((l) => document.getElementById('feed').firstElementChild.textContent === l, 'line ' + i);
    }
    const all = await lines();
    assert.equal(all.length, 300);
    assert.equal(all[0][0], 'line 319');
    assert.equal(all[299][0], 'line 20');
  });
});
