// Text and pill colours meet WCAG AA in both themes: first the token pairs the
// stylesheet combines, then every piece of text the pages actually draw in
// their many states, measured against the background it sits on.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Fixture, contrast, launchBrowser, openPage, parseColor, settle, waitConnected } from './harness.mjs';

const THEMES = ['light', 'dark'];

// [foreground, background, minimum]: 4.5 for text, 3 for borders and rings.
const PAIRS = [
  ['ink', 'card', 4.5], ['ink', 'ground', 4.5], ['ink', 'chipbg', 4.5],
  ['ink-soft', 'card', 4.5], ['ink-soft', 'ground', 4.5], ['ink-soft', 'chipbg', 4.5],
  ['ink', 'ok-bg', 4.5], ['ink', 'warn-bg', 4.5], ['ink', 'danger-bg', 4.5],
  ['ink-soft', 'ok-bg', 4.5], ['ink-soft', 'warn-bg', 4.5], ['ink-soft', 'danger-bg', 4.5],
  ['navy', 'card', 4.5], ['navy', 'chipbg', 4.5],
  ['ok', 'ok-bg', 4.5], ['ok', 'card', 4.5],
  ['warn-text', 'warn-bg', 4.5], ['warn-text', 'card', 4.5],
  ['danger', 'danger-bg', 4.5], ['danger', 'card', 4.5],
  ['accent-contrast', 'navy', 4.5], ['accent-contrast', 'danger', 4.5],
  ['feedtext', 'feedbg', 4.5], ['feed-good', 'feedbg', 4.5], ['feed-bad', 'feedbg', 4.5], ['feed-dim', 'feedbg', 4.5],
  ['rail-ink', 'rail-bg', 4.5], ['rail-soft', 'rail-bg', 4.5],
  ['warn', 'card', 3], ['ok', 'card', 3], ['danger', 'card', 3], ['focus', 'card', 3], ['focus', 'ground', 3],
  ['rail-focus', 'rail-bg', 3],
];

let fx;
let browser;

before(async () => {
  fx = await Fixture.start(['--pharmacy', 'Harbor Lane Pharmacy', '--config-file', '/srv/pellion-agent.json', '--controls', '--tap']);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await fx?.stop();
});

function tokens(page, theme) {
  return page.evaluate(([t, names]) => {
    document.documentElement.setAttribute('data-theme', t);
    // A token may hold both themes' values (light-dark()): a probe's colour
    // gives the one in use.
    const probe = document.createElement('span');
    document.body.append(probe);
    const out = Object.fromEntries(names.map((n) => {
      probe.style.setProperty('color', 'var(--' + n + ')');
      return [n, getComputedStyle(probe).color];
    }));
    probe.remove();
    return out;
  }, [theme, [...new Set(PAIRS.flatMap(([a, b]) => [a, b]))]]);
}

// Every visible element with text of its own: its colour, the background it
// sits on (layers with alpha blended down to the first opaque one), and
// whether it is large text. Disabled controls and the dimmed card of an armed
// station are left out, as WCAG leaves out inactive parts.
function sweep(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const backdrop = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      let [r, g, b] = [255, 255, 255];
      for (const [lr, lg, lb, la] of layers.reverse()) {
        r = lr * la + r * (1 - la);
        g = lg * la + g * (1 - la);
        b = lb * la + b * (1 - la);
      }
      return `rgb(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)})`;
    };
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own || !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      if (el.closest('[disabled]') || el.closest('body.armed .state-card')) continue;
      const s = getComputedStyle(el);
      const size = parseFloat(s.fontSize);
      const bold = Number(s.fontWeight) >= 700;
      out.push({
        what: `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${el.className} "${el.textContent.trim().slice(0, 30)}"`,
        fg: s.color,
        bg: backdrop(el),
        large: size >= 24 || (bold && size >= 18.66),
      });
    }
    return out;
  });
}

function check(found, label, failures) {
  for (const t of found) {
    const ratio = contrast(t.fg, t.bg);
    const need = t.large ? 3 : 4.5;
    if (ratio < need) failures.push(`${label}: ${t.what} ${t.fg} on ${t.bg} is ${ratio.toFixed(2)}, needs ${need}`);
  }
}

describe('contrast', () => {
  it('of the token pairs in both themes', async () => {
    const page = await openPage(browser, fx.url);
    const failures = [];
    for (const theme of THEMES) {
      const t = await tokens(page, theme);
      for (const [fg, bg, need] of PAIRS) {
        assert.ok(t[fg] && t[bg], `${theme}: --${fg} or --${bg} missing`);
        parseColor(t[fg]);
        const ratio = contrast(t[fg], t[bg]);
        if (ratio < need) failures.push(`${theme}: ${fg} on ${bg} is ${ratio.toFixed(2)}, needs ${need}`);
      }
    }
    assert.deepEqual(failures, []);
    await page.close();
  });

  it('of everything the full page draws', async () => {
    const page = await openPage(browser, fx.url);
    await waitConnected(page);
    const failures = [];
    const scenes = [
      [{ op: 'cloud', on: false }, { op: 'queued', n: 2 }, { op: 'scanner', state: 'waiting', port: 'COM3', message: '' },
        { op: 'mode', mode: 'release', reason: '' },
        { op: 'log', line: '[start] agent' }, { op: 'log', line: '[post] FAILED' }, { op: 'log', line: '[queue] kept' },
        { op: 'log', line: '[scan] plain' },
        { op: 'state', state: 'bound', serial: '7K3M9QXA', rx: '1', ndc: '2', sig: '3' }],
      [{ op: 'mode', mode: 'fill', reason: '' }, { op: 'state', state: 'queued', serial: '8K3M9QXB', rx: '1' }],
      [{ op: 'state', state: 'refused_multi', uids: ['04A1', '04B2'] }],
      [{ op: 'state', state: 'writing', step: 'write', serial: '7K3M9QXA' }],
      [{ op: 'state', state: 'fill', rx: '1', replaced: true, deadline: '2099-01-01T00:00:00Z' }],
      [{ op: 'state', state: 'write_failed', serial: '9K3M9QXC' }, { op: 'disarm', message: 'Cancelled. Nothing was changed.' }],
      [{ op: 'arm' }],
      [{ op: 'tapped' }, { op: 'arm_reading', serial: '7K3M9QXA' }],
      [{ op: 'finish_arm', serial: '', title: 'Released', message: 'Free.', tone: 'ok' }],
      [{ op: 'arm' }, { op: 'tapped' }, { op: 'finish_arm', serial: '', title: 'Queued', message: 'Wait.', tone: 'warn' }],
      [{ op: 'arm' }, { op: 'tapped' }, { op: 'finish_arm', serial: '', title: 'Failed', message: 'No.', tone: 'bad' }],
    ];
    for (const theme of THEMES) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      for (const [i, scene] of scenes.entries()) {
        await fx.sendAll(...scene);
        await settle(fx, page);
        check(await sweep(page), `${theme} fill scene ${i}`, failures);
      }
      await fx.sendAll({ op: 'state', state: 'no_chip' }, { op: 'finish_unlink', serial: '7K3M9QXA', ok: false, note: 'Not done.' });
      await page.getByRole('button', { name: 'Activity' }).click();
      await settle(fx, page);
      check(await sweep(page), `${theme} activity`, failures);
      await page.getByRole('button', { name: 'Settings' }).click();
      check(await sweep(page), `${theme} settings`, failures);
      await page.getByRole('button', { name: 'Fill Station' }).click();
      await fx.sendAll({ op: 'disarm', message: '' });
    }
    assert.deepEqual(failures, []);
    await page.close();
  });

  it('of everything the release and batch screens draw', async () => {
    const page = await openPage(browser, fx.url);
    await waitConnected(page);
    const failures = [];
    const rows = ['voided', 'failed', 'queued', 'voided'].map((status, i) => ({ serial: `S${i}`, status, rx: String(i),
      message: status === 'voided' ? '' : 'A note.', ts: '2025-03-04T09:15:00-05:00' }));
    // [screen, records, buttons to press]
    const scenes = [
      ['Release & Void', [{ op: 'vial', step: 'off' }]],
      ['Release & Void', [{ op: 'mode', mode: 'release', reason: '' }, { op: 'vial', step: 'waiting' }]],
      ['Release & Void', [{ op: 'vial', step: 'reading', serial: '7K3M9QXA' }]],
      ['Release & Void', [{ op: 'vial', step: 'found', serial: '7K3M9QXA', rx: '1', ndc: '2', sig: '3', filled: '4' }], ['Dose changed']],
      ['Release & Void', [], ['Void']],
      ['Release & Void', [{ op: 'vial', step: 'relink', serial: '7K3M9QXA', message: 'Beep it.' }]],
      ['Release & Void', [{ op: 'vial', step: 'result', serial: '7K3M9QXA', reason: 'dose_change', title: 'Released', message: 'Free.' }]],
      ['Release & Void', [{ op: 'vial', step: 'result', serial: '7K3M9QXA', tone: 'warn', sticky: true, title: 'Queued', message: 'Wait.' }]],
      ['Release & Void', [{ op: 'vial', step: 'result', serial: '7K3M9QXA', tone: 'bad', title: 'Failed', message: 'No.' }]],
      ['Release & Void', [{ op: 'fail', call: 'vial', error: 'Refused.' }], ['Next vial']],
      ['Batch Void', [{ op: 'fail', call: 'vial', error: '' }, { op: 'mode', mode: 'fill', reason: '' }]],
      ['Batch Void', [{ op: 'batch', running: true, reason: 'returned_to_stock', voided: 2, queued: 1, failed: 1, rows, message: 'Go.' }]],
      ['Batch Void', [{ op: 'batch', running: false, done: true, reason: 'returned_to_stock', voided: 2, queued: 1, failed: 0, rows }]],
      ['Batch Void', [{ op: 'batch', running: false, done: true, reason: 'returned_to_stock', voided: 2, queued: 1, failed: 1, rows }]],
      ['Batch Void', [{ op: 'tap', on: false }]],
    ];
    for (const theme of THEMES) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      for (const [i, [screen, records, presses = []]] of scenes.entries()) {
        await fx.sendAll(...records);
        await settle(fx, page);
        await page.getByRole('button', { name: screen }).click();
        for (const b of presses) await page.getByRole('button', { name: b, exact: true }).click();
        if (presses.includes('Next vial')) await page.waitForSelector('#vial-card .note');
        check(await sweep(page), `${theme} ${screen} scene ${i}`, failures);
      }
      await fx.sendAll({ op: 'tap', on: true }, { op: 'vial', step: 'off' });
    }
    assert.deepEqual(failures, []);
    await page.close();
  });

  it('of every pop-up card', async () => {
    const page = await openPage(browser, fx.url + 'mini', { viewport: { width: 390, height: 260 } });
    const failures = [];
    const cards = [
      { op: 'state', state: 'ready' },
      { op: 'state', state: 'fill', rx: '1', deadline: '2099-01-01T00:00:00Z' },
      { op: 'state', state: 'writing', step: 'write', serial: '7K3M9QXA' },
      { op: 'state', state: 'bound', serial: '7K3M9QXA' },
      { op: 'state', state: 'queued', serial: '7K3M9QXA' },
      { op: 'state', state: 'no_chip' },
    ];
    for (const theme of THEMES) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      for (const [i, c] of cards.entries()) {
        await fx.sendAll({ op: 'cloud', on: i % 2 === 0 }, c);
        await page.waitForFunction((o) => document.getElementById('card-offline').hidden === o, i % 2 === 0);
        check(await sweep(page), `${theme} card ${c.state}`, failures);
      }
    }
    assert.deepEqual(failures, []);
    await page.close();
  });
});
