// The page shell: the rail, the top bar and its pills, the settings screen and
// the pharmacy name box, notes, themes and the keyboard.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser, openPage, settle, waitConnected } from './harness.mjs';

let fx;
let browser;
let page;

before(async () => {
  // The agent's clock moves only when told to, so a work mode runs out exactly when the test says.
  fx = await Fixture.start(['--pharmacy', 'Harbor Lane Pharmacy', '--config-file', '/srv/station/pellion-agent.json',
    // A work mode lasts at least the arming window: both short here.
    '--manual-clock', '--mode-idle-ms', '2000', '--arm-window-ms', '2000']);
  browser = await launchBrowser();
  page = await openPage(browser, fx.url, { clock: true });
  await waitConnected(page);
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

const pills = () => page.evaluate(() => Object.fromEntries(
  ['cloud', 'flow', 'work', 'queue', 'scanner'].map((k) => {
    const p = document.getElementById('pill-' + k);
    return [k, p.hidden ? null : [p.textContent, p.className]];
  })));

const settingRows = () => page.$$eval('#screen-settings .rows > div', (ds) => Object.fromEntries(
  ds.map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent])));

describe('shell', () => {
  it('draws the snapshot into the top bar, the rail and the feed', async () => {
    const shell = await page.evaluate(() => ({
      title: document.title,
      heading: document.getElementById('screen-title').textContent,
      sub: document.getElementById('top-sub').textContent,
      version: document.getElementById('rail-version').textContent,
      station: document.getElementById('rail-station').textContent,
      placeholder: document.getElementById('feed-placeholder')?.textContent,
      paused: document.getElementById('badge-paused').hidden,
      nav: [...document.querySelectorAll('.nav-button')].map((b) => b.textContent.trim()),
    }));
    assert.deepEqual(shell, {
      title: 'Corvane Station',
      heading: 'Fill Station',
      sub: 'Harbor Lane Pharmacy · Station bench-1',
      version: 'v0.10.1',
      station: 'bench-1',
      placeholder: 'connected to station bench-1 · pellion-agent v0.10.1',
      paused: true,
      nav: ['Fill Station paused', 'Pop-up card', 'Release & Void on', 'Batch Void on', 'Activity', 'Settings'],
    });
    assert.deepEqual(await pills(), {
      cloud: ['Cloud', 'pill ok'], flow: ['Two scan', 'pill info'], work: null, queue: null, scanner: null,
    });
    const badge = await page.evaluate(() => {
      const img = document.querySelector('.wordmark img');
      return [img.naturalWidth, img.naturalHeight, img.width, img.height];
    });
    assert.deepEqual(badge, [64, 64, 30, 30]);
  });

  it('follows the cloud, the queue and the scanner', async () => {
    await fx.sendAll({ op: 'cloud', on: false }, { op: 'queued', n: 3 },
      { op: 'scanner', state: 'waiting', port: 'COM3', message: '' });
    await settle(fx, page);
    let p = await pills();
    assert.deepEqual(p.cloud, ['Cloud offline', 'pill bad']);
    assert.deepEqual(p.queue, ['3 waiting to send', 'pill warn']);
    assert.deepEqual(p.scanner, ['Scanner not found on COM3, check the cable', 'pill bad']);

    await fx.sendAll({ op: 'scanner', state: 'waiting', port: '', message: '' });
    await settle(fx, page);
    assert.deepEqual((await pills()).scanner, ['Scanner not found on its port, check the cable', 'pill bad']);
    await fx.sendAll({ op: 'scanner', state: 'waiting', port: 'COM3', message: 'The scanner on COM3 stopped answering.' });
    await settle(fx, page);
    assert.deepEqual((await pills()).scanner, ['The scanner on COM3 stopped answering.', 'pill bad']);

    await fx.sendAll({ op: 'cloud', on: true }, { op: 'queued', n: 0 }, { op: 'scanner', state: 'connected', port: 'COM3', message: '' });
    await settle(fx, page);
    p = await pills();
    assert.deepEqual([p.cloud, p.queue, p.scanner], [['Cloud', 'pill ok'], null, null]);
  });

  it('names the work while the station is not filling, and notes the return', async () => {
    await fx.sendAll({ op: 'controls', on: true }, { op: 'tap', on: true }, { op: 'mode', mode: 'batch_void', reason: 'returned_to_stock' });
    await settle(fx, page);
    assert.deepEqual((await pills()).work, ['Batch void running', 'pill warn']);
    assert.equal(await page.locator('#badge-paused').isVisible(), true);
    assert.equal((await settingRows())['Doing right now'], 'Batch void running');

    // The idle return carries a message: it shows as a good note that goes away after 9 seconds.
    // The page's clock stands still from here, so the note's 9 seconds are exact.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await fx.send({ op: 'advance', ms: 3000 });
    const note = page.locator('#fill-card .note');
    await note.waitFor();
    assert.equal((await pills()).work, null);
    assert.equal(await page.locator('#badge-paused').isVisible(), false);
    assert.equal((await settingRows())['Doing right now'], 'taking fills');
    assert.equal(await note.textContent(),
      'Nothing happened for a while, so this station went back to filling. Start it again when you need it.');
    assert.equal(await note.getAttribute('class'), 'note ok');
    await page.clock.runFor(8500);
    assert.equal(await note.count(), 1);
    await page.clock.runFor(1000);
    assert.equal(await note.count(), 0);
    await page.clock.resume();
  });

  it('keeps a refusal note past 9 seconds', async () => {
    await page.getByRole('button', { name: 'Settings' }).click();
    await fx.send({ op: 'fail', call: 'configure', error: 'The pharmacy name could not be saved. Nothing was changed.' });
    await page.locator('#name-input').fill('Harbor Lane');
    await page.getByRole('button', { name: 'Save' }).click();
    const note = page.locator('#screen-settings .note');
    await note.waitFor();
    assert.equal(await note.textContent(), 'The pharmacy name could not be saved. Nothing was changed.');
    assert.equal(await note.getAttribute('class'), 'note bad');
    await page.clock.runFor(20000);
    assert.equal(await note.count(), 1);
    await fx.send({ op: 'fail', call: 'configure', error: '' });
  });

  it('fills the settings screen and saves the pharmacy name', async () => {
    await page.getByRole('button', { name: 'Settings' }).click();
    const origin = new URL(fx.url).origin;
    assert.deepEqual(await settingRows(), {
      Pharmacy: 'Harbor Lane Pharmacy',
      'Station name': 'bench-1',
      'Fill flow': 'Two scan',
      'Doing right now': 'taking fills',
      Cloud: 'online',
      'Cloud address': 'http://127.0.0.1:8080',
      Scanner: 'keyboard, typed into this window',
      'NFC reader': 'none found',
      Software: 'pellion-agent v0.10.1',
      'Settings file': '/srv/station/pellion-agent.json',
      'This window': origin + '/',
      'Pop-up card': origin + '/mini',
    });
    assert.equal(await page.locator('#name-form').isVisible(), true);
    const input = page.locator('#name-input');
    assert.equal(await input.getAttribute('maxlength'), '60');
    assert.equal(await input.getAttribute('placeholder'), 'Harbor Lane Pharmacy');

    await input.fill('Harbor Lane Pharmacy #2');
    await input.press('Enter');
    const call = await fx.waitCall((c) => c.call === 'configure' && c.pharmacy_name === 'Harbor Lane Pharmacy #2');
    assert.ok(call);
    await page.waitForFunction(() => document.getElementById('top-sub').textContent.startsWith('Harbor Lane Pharmacy #2 · '));
    assert.equal((await settingRows()).Pharmacy, 'Harbor Lane Pharmacy #2');
    // The refusal of the earlier try gives way to the good save.
    const note = page.locator('#screen-settings .note');
    await page.waitForFunction(() => document.querySelector('#screen-settings .note')?.textContent === 'Saved.');
    assert.equal(await note.getAttribute('class'), 'note ok');
  });

  it('keeps what the person is typing when settings arrive', async () => {
    const input = page.locator('#name-input');
    await input.fill('Half typed');
    await fx.send({ op: 'pharmacy', name: 'From the agent' });
    await settle(fx, page);
    assert.equal(await input.inputValue(), 'Half typed');
    assert.equal((await settingRows()).Pharmacy, 'From the agent');
    await input.blur();
    await fx.send({ op: 'pharmacy', name: 'From the agent again' });
    await settle(fx, page);
    assert.equal(await input.inputValue(), 'From the agent again');
  });

  it('hides the name box when no settings file is in use', async () => {
    const other = await Fixture.start();
    try {
      const p = await openPage(browser, other.url);
      await waitConnected(p);
      await p.getByRole('button', { name: 'Settings' }).click();
      assert.equal(await p.locator('#name-form').isVisible(), false);
      assert.equal(await p.locator('#set-config').textContent(), 'none, started from flags');
      assert.equal(await p.locator('#set-pharmacy').textContent(), 'not set');
      assert.equal(await p.locator('#top-sub').textContent(), 'Station bench-1');
      await p.close();
    } finally {
      await other.stop();
    }
  });

  it('shows one screen at a time and marks the current button', async () => {
    for (const [button, title] of [['Release & Void', 'Release & Void'], ['Batch Void', 'Batch Void'], ['Activity', 'Activity'],
      ['Settings', 'Settings'], ['Fill Station', 'Fill Station']]) {
      await page.getByRole('button', { name: button, exact: false }).first().click();
      const s = await page.evaluate(() => ({
        shown: [...document.querySelectorAll('.screen')].filter((x) => !x.hidden).map((x) => x.id),
        current: [...document.querySelectorAll('[aria-current="page"]')].map((b) => b.dataset.screen),
        title: document.getElementById('screen-title').textContent,
      }));
      assert.equal(s.shown.length, 1);
      assert.equal(s.title, title);
      assert.equal(s.current.length, 1);
      assert.equal(s.shown[0], 'screen-' + s.current[0]);
    }
  });

  it('opens the pop-up card in its own small window', async () => {
    await page.evaluate(() => {
      window.opened = [];
      window.open = (...args) => {
        window.opened.push(args);
        return null;
      };
    });
    await page.getByRole('button', { name: 'Pop-up card' }).click();
    assert.deepEqual(await page.evaluate(() => window.opened), [['/mini', 'corvane-mini', 'width=390,height=260']]);
  });
});

describe('theme', () => {
  const theme = (p) => p.evaluate(() => [document.documentElement.getAttribute('data-theme'),
    getComputedStyle(document.body).backgroundColor]);

  it('follows the system until switched, then remembers the choice', async () => {
    const p = await openPage(browser, fx.url, { colorScheme: 'dark' });
    await p.evaluate(() => localStorage.removeItem('pellion-theme'));
    await p.reload();
    assert.deepEqual(await theme(p), [null, 'rgb(11, 22, 34)']);
    await p.getByRole('button', { name: 'Theme' }).click();
    assert.deepEqual(await theme(p), ['light', 'rgb(242, 246, 250)']);
    assert.equal(await p.evaluate(() => localStorage.getItem('pellion-theme')), 'light');
    await p.reload();
    assert.deepEqual(await theme(p), ['light', 'rgb(242, 246, 250)']);
    await p.getByRole('button', { name: 'Theme' }).click();
    assert.deepEqual(await theme(p), ['dark', 'rgb(11, 22, 34)']);
    await p.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await theme(p), ['dark', 'rgb(11, 22, 34)']);
    await p.evaluate(() => localStorage.removeItem('pellion-theme'));
    await p.close();
  });
});

describe('keyboard and names', () => {
  it('reaches every control by Tab, each with a name and a visible focus ring', async () => {
    const p = await openPage(browser, fx.url);
    await waitConnected(p);
    const seen = [];
    for (let i = 0; i < 20; i++) {
      await p.keyboard.press('Tab');
      const f = await p.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        const s = getComputedStyle(e);
        return { name: e.innerText.trim() || e.getAttribute('aria-label') || '', outline: s.outlineStyle, width: s.outlineWidth };
      });
      if (!f) break;
      if (seen.some((s) => s.name === f.name)) break;
      seen.push(f);
    }
    assert.deepEqual(seen.map((s) => s.name), ['Fill Station', 'Pop-up card', 'Release & Void', 'Batch Void', 'Activity', 'Settings',
      'Theme', 'Release / void a vial']);
    for (const s of seen) {
      assert.equal(s.outline, 'solid', s.name);
      assert.equal(s.width, '3px', s.name);
    }
    // Every button of every screen has an accessible name.
    const nameless = await p.$$eval('button, input', (els) => els.filter((e) => {
      const label = e.labels?.length ? e.labels[0].textContent : '';
      return !(e.textContent.trim() || e.getAttribute('aria-label') || label);
    }).length);
    assert.equal(nameless, 0);
    await p.close();
  });

  it('ran no script error', () => {
    assert.deepEqual(page.errors, []);
  });
});
