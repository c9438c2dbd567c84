// The full station screen. It decides nothing: it draws the records the agent
// streams on /events and posts one small JSON request per button. The only state
// kept here is what a person has half done (the screen showing, the link being
// asked about) and the second hands of countdowns computed from the agent's
// deadlines. Record values only ever reach the page as text nodes, never as
// markup, so nothing in a record can become HTML.
'use strict';

(() => {
  const THEME_KEY = 'pellion-theme';
  const MAX_ROWS = 300;
  const NOTE_MS = STATION_TIMES.noteMs;
  const TICK_MS = STATION_TIMES.tickMs;
  // How long one go at the incoming records may hold the page before it lets
  // the browser paint and take input again.
  const SLICE_MS = 8;
  const FALLBACK_ERROR = 'The station could not do that.';
  const SVG_NS = 'http://www.w3.org/2000/svg';

  // Simple line drawings on a 24-unit grid, drawn with the current colour.
  const ICONS = {
    scan: ['M4 8V5a1 1 0 0 1 1-1h3', 'M16 4h3a1 1 0 0 1 1 1v3', 'M20 16v3a1 1 0 0 1-1 1h-3', 'M8 20H5a1 1 0 0 1-1-1v-3',
      'M8 8v8', 'M11 8v8', 'M13.5 8v8', 'M16 8v8'],
    chip: ['M6 4h12a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2z', 'M9 12a3 3 0 1 0 6 0a3 3 0 1 0-6 0',
      'M12 4v5', 'M12 15v5'],
    ok: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18', 'M7.5 12.5l3 3l6-6.5'],
    stop: ['M12 3.5L21.5 20h-19z', 'M12 10v4.5', 'M12 17.2v.3'],
    window: ['M4 5h16v14H4z', 'M4 9h16', 'M12 13h5v4h-5z'],
    list: ['M9 6h11', 'M9 12h11', 'M9 18h11', 'M4.5 6h.5', 'M4.5 12h.5', 'M4.5 18h.5'],
    sliders: ['M4 7h10', 'M18 7h2', 'M4 17h4', 'M12 17h8', 'M16 5v4', 'M10 15v4'],
    undo: ['M9 14L4 9l5-5', 'M4 9h10.5a5.5 5.5 0 0 1 0 11H11'],
    tray: ['M4 13l2.5-8h11l2.5 8', 'M4 13v6h16v-6', 'M4 13h5a3 3 0 0 0 6 0h5'],
  };

  // The fill card by `state`: class, icon, eyebrow, title, sub line.
  const CARDS = {
    ready: ['ready', 'scan', 'Waiting', 'Scan a fill label',
      'Beep the QR code on the prescription label. The station does the rest: it assigns a serial, writes the chip, checks its work, and links the vial.'],
    fill: ['fill', 'chip', 'Fill captured', 'Place one blank chip on the reader',
      'Lay the label flat on the reader and hold it still. One chip at a time, and keep the rest of the roll away.'],
    writing: ['writing', 'chip', 'Working', 'Writing the chip', 'Keep the chip flat and still until the check mark appears.'],
    bound: ['bound', 'ok', 'Done', 'Vial linked ✓',
      "Stick the label on the vial. Tapping it with any phone now opens this prescription's medication page."],
    queued: ['queued', 'ok', 'Saved on this station', 'Vial linked, waiting to send',
      'The chip is written and the vial is good to hand out. This station sends the link up by itself as soon as the connection is back.'],
    refused_multi: ['refused', 'stop', 'Stopped for safety', 'Two chips detected, remove the old label',
      "This vial answers as two chips, which usually means a new label was stuck over an old one. A patient's phone could read either chip, so nothing was written and nothing was linked."],
    write_failed: ['refused', 'stop', 'Try again', 'The chip was not written',
      'Set that chip aside and scan the fill label again. A fresh serial is ready.'],
    no_chip: ['refused', 'stop', 'Nothing linked', 'No chip was placed for this fill',
      'The fill label was scanned but no chip followed. Scan the label again when the vial is ready.'],
    held_off: ['queued', 'stop', 'Not taken', 'This station is busy with another job',
      'The fill label was not taken, and nothing was used up. Finish the other job, then scan the label again.'],
    refused_order: ['queued', 'scan', 'Nothing to link', 'Scan the fill label first',
      'This station links a vial in two scans: the fill label first, then the sticker on the vial. Nothing was used up.'],
    expired: ['queued', 'scan', 'Label cleared', 'Label cleared, scan again when the vial is ready',
      'Nothing was linked and nothing was used up.'],
  };

  // The pending label of a two-scan station, which has no reader: it waits
  // for the vial's sticker to be scanned, not for a chip. A record's message
  // (the agent's own instruction) is its title, as on the pop-up card.
  // A two-scan station writes no chip: it links the sticker's serial.
  const TWO_SCAN_READY = ['ready', 'scan', 'Waiting', 'Scan a fill label',
    "Beep the QR code on the prescription label, then the barcode on the vial's Corvane sticker. The station links the two; no chip is written here."];
  const TWO_SCAN_FILL = ['fill', 'scan', 'Fill captured', 'Scan the sticker barcode',
    "Beep the code printed on the vial's Corvane sticker. The station links it to this fill; no chip is written here."];

  // The five finished states, as the Activity table lists them: label, badge, tone.
  const FINISHED = {
    bound: ['Linked', 'linked', 'ok'],
    queued: ['Linked, waiting to send', 'waiting', 'warn'],
    write_failed: ['Chip not written, serial spent', 'spent', 'bad'],
    refused_multi: ['Stopped, two chips on the vial', 'stopped', 'bad'],
    no_chip: ['No chip placed for this fill', 'stopped', 'bad'],
  };

  const LINK_STATES = {
    linked: ['Linked', 'ok'],
    queued: ['Linked, waiting to send', 'warn'],
    unlinking: ['Unlinking', 'warn'],
    unlinked: ['Unlinked', 'info'],
    unlink_failed: ['Not unlinked', 'bad'],
  };
  const UNLINKABLE = new Set(['linked', 'queued', 'unlink_failed']);

  const FLOWS = { blank: 'Blank chip', 'two-scan': 'Two scan', release: 'Release', 'batch-void': 'Batch void' };
  const WORKS = { release: 'Releasing a vial', batch_void: 'Batch void running', void_tap: 'Armed to release a vial' };
  const SCREENS = {
    fill: 'Fill Station', release: 'Release & Void', batch: 'Batch Void', activity: 'Activity', settings: 'Settings',
  };

  const page = {
    status: { station: '', pharmacy: '', version: '', mode: '', cloud: true },
    linkedToday: 0,
    queued: 0,
    stopped: 0,
    work: { mode: 'fill' },
    controls: false,
    tap: false,
    arm: { step: 'off' },
    reasons: [],
    vial: { step: 'off' },
    picked: '',
    confirming: false,
    batch: null,
    links: [],
    asking: '',
    keys: new Set(),
    screen: 'fill',
  };

  const timers = { pending: 0, arming: 0 };
  // Screens to draw again at the end of the current go at the records.
  const dirty = { release: false, batch: false };

  const $ = (id) => document.getElementById(id);
  const text = (v) => (v === undefined || v === null ? '' : String(v));

  // el('p', {class: 'x'}, 'words', child...): builds an element; strings become text nodes.
  function el(tag, attrs, ...kids) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'onclick') node.addEventListener('click', v);
      else node.setAttribute(k, v === true ? '' : v);
    }
    for (const kid of kids) {
      if (kid === undefined || kid === null || kid === false) continue;
      node.append(typeof kid === 'string' ? document.createTextNode(kid) : kid);
    }
    return node;
  }

  // append() would write a left-out part as the word "null".
  function put(parent, ...kids) {
    parent.append(...kids.filter((k) => k !== null && k !== undefined && k !== false));
  }

  function icon(name) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    for (const d of ICONS[name] || []) {
      const path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', d);
      svg.append(path);
    }
    return svg;
  }

  function button(label, kind, onclick) {
    return el('button', { type: 'button', class: kind || null, onclick }, label);
  }

  const pad2 = (n) => String(n).padStart(2, '0');

  // HH:MM of a time stamp in local time; a missing or unparsable stamp shows now.
  function clock(ts) {
    let d = ts ? new Date(text(ts)) : null;
    if (!d || Number.isNaN(d.getTime())) d = new Date();
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  // HH:MM:SS of a time stamp in local time; an unparsable stamp shows as it came.
  function clockSeconds(ts) {
    const d = new Date(text(ts));
    if (Number.isNaN(d.getTime())) return text(ts);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }

  // A counter from a record: a whole number, zero when missing or odd.
  function count(v) {
    const n = Number(v);
    return Number.isInteger(n) && n > 0 ? n : 0;
  }

  // Whole seconds until a deadline, never below zero; unparsable counts as zero.
  function secondsLeft(deadline) {
    const at = Date.parse(text(deadline));
    if (Number.isNaN(at)) return 0;
    return Math.max(0, Math.round((at - Date.now()) / 1000));
  }

  function startTicking(name, draw) {
    stopTicking(name);
    draw();
    timers[name] = setInterval(draw, TICK_MS);
  }

  function stopTicking(name) {
    clearInterval(timers[name]);
    timers[name] = 0;
  }

  // Keeps keyboard users in place when a redraw replaces the button they were on.
  function keepFocus(container, redraw) {
    const had = container.contains(document.activeElement);
    redraw();
    if (had && !container.contains(document.activeElement)) {
      const next = container.querySelector('button:not([disabled])');
      if (next) next.focus();
    }
  }

  // ---- requests ----

  // POSTs a JSON body and reads the agent's answer. A failure carries the
  // agent's own sentence, or the fallback when the reply has none.
  async function request(path, body) {
    let res;
    try {
      res = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body || {}),
      });
    } catch {
      return { ok: false, error: FALLBACK_ERROR };
    }
    let reply = {};
    try {
      reply = JSON.parse(await res.text());
    } catch {
      reply = {};
    }
    if (!reply || typeof reply !== 'object') reply = {};
    if (!res.ok || reply.ok === false) {
      const error = typeof reply.error === 'string' && reply.error ? reply.error : FALLBACK_ERROR;
      return { ok: false, error, reply };
    }
    return { ok: true, reply };
  }

  // A request whose refusal is shown as a bad note.
  async function act(path, body) {
    const r = await request(path, body);
    if (!r.ok) say(r.error, 'bad');
    return r;
  }

  // The two requests without a body; their failures are left to the stream.
  function poke(path) {
    fetch(path, { method: 'POST' }).catch(() => {});
  }

  // ---- notes ----

  // One note paragraph per screen, inside that screen's card. A good note goes
  // away by itself after 9 seconds; a bad one stays until the next note.
  function say(message, tone) {
    const screen = $('screen-' + page.screen);
    const host = screen && screen.querySelector('[data-note-host]');
    if (!host) return;
    let note = host.querySelector(':scope > .note');
    if (!note) {
      note = el('p', { class: 'note', role: 'status' });
      host.append(note);
    }
    clearTimeout(note.clearTimer);
    note.className = 'note ' + (tone === 'ok' ? 'ok' : 'bad');
    note.textContent = text(message);
    if (tone === 'ok') note.clearTimer = setTimeout(() => note.remove(), NOTE_MS);
  }

  // ---- shell: navigation and theme ----

  function showScreen(name) {
    if (!SCREENS[name]) return;
    page.screen = name;
    for (const key of Object.keys(SCREENS)) $('screen-' + key).hidden = key !== name;
    for (const b of document.querySelectorAll('.nav-button[data-screen]')) {
      if (b.dataset.screen === name) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    $('screen-title').textContent = SCREENS[name];
  }

  function applyStoredTheme() {
    try {
      const stored = localStorage.getItem(THEME_KEY);
      if (stored) document.documentElement.setAttribute('data-theme', stored);
    } catch {
      // storage may be off (private browsing): follow the system
    }
  }

  function toggleTheme() {
    const root = document.documentElement;
    const attr = root.getAttribute('data-theme');
    const dark = attr === 'dark' || (!attr && window.matchMedia('(prefers-color-scheme: dark)').matches);
    const next = dark ? 'light' : 'dark';
    root.setAttribute('data-theme', next);
    try {
      localStorage.setItem(THEME_KEY, next);
    } catch {
      // not kept across loads; the switch itself still works
    }
  }

  function wireShell() {
    for (const b of document.querySelectorAll('.nav-button')) b.prepend(icon(b.dataset.icon));
    for (const b of document.querySelectorAll('.nav-button[data-screen]')) {
      b.addEventListener('click', () => showScreen(b.dataset.screen));
    }
    $('open-mini').addEventListener('click', () => {
      window.open('/mini', 'corvane-mini', 'width=390,height=260');
    });
    $('theme-toggle').addEventListener('click', toggleTheme);
    $('name-form').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      // A good save replaces a refusal shown for an earlier try.
      const r = await act('/settings', { pharmacy_name: $('name-input').value });
      if (r.ok) say('Saved.', 'ok');
    });
  }

  // ---- pills ----

  function pill(id, label, tone) {
    const p = $(id);
    p.textContent = label;
    p.className = 'pill' + (tone ? ' ' + tone : '');
    p.hidden = false;
  }

  function agentDown() {
    pill('pill-cloud', 'Agent not running', 'bad');
  }

  // ---- the fill card ----

  function rxBlock(rec, extra) {
    const rows = [];
    if (rec.rx) rows.push(['Rx', rec.rx]);
    if (rec.ndc) rows.push(['NDC', rec.ndc]);
    if (rec.sig) rows.push(['Directions', rec.sig]);
    rows.push(...extra);
    if (!rows.length) return null;
    return el('dl', { class: 'rx-block' }, ...rows.map(([k, v]) => el('div', {}, el('dt', {}, k), el('dd', {}, text(v)))));
  }

  function serialLine(serial) {
    return serial ? el('p', { class: 'serial-big' }, text(serial)) : null;
  }

  function footHint(words) {
    return el('p', { class: 'hint' }, words);
  }

  function pendingCountdown(n) {
    if (n <= 0) return 'clearing now';
    if (n === 1) return '1 second left, then this label clears itself';
    return n + ' seconds left, then this label clears itself';
  }

  function drawFill(rec) {
    stopTicking('pending');
    const state = Object.hasOwn(CARDS, rec.state) ? rec.state : 'ready';
    const twoScan = state === 'fill' && page.status.mode === 'two-scan';
    const twoScanReady = state === 'ready' && page.status.mode === 'two-scan';
    const [cls, iconName, eyebrow, title, sub] =
      twoScan ? TWO_SCAN_FILL : twoScanReady ? TWO_SCAN_READY : CARDS[state];
    const card = $('fill-card');
    const body = $('fill-body');
    const foot = $('fill-foot');
    card.className = 'state-card ' + cls;
    $('fill-icon').replaceChildren(icon(iconName));
    $('fill-eyebrow').textContent = eyebrow;
    if (twoScan) {
      $('fill-title').textContent = rec.message ? text(rec.message) : title;
      $('fill-sub').textContent = sub;
    } else {
      // A two-scan station writes no chip: its refused link is a sticker's.
      $('fill-title').textContent = state === 'write_failed' && rec.step === 'sticker' ? 'The sticker was not linked' : title;
      $('fill-sub').textContent = rec.message ? text(rec.message) : sub;
    }

    keepFocus(foot, () => {
      body.replaceChildren();
      foot.replaceChildren();
      switch (state) {
        case 'fill':
          drawPending(rec, body, foot);
          break;
        case 'writing':
          drawWriting(rec, body);
          break;
        case 'bound':
        case 'queued': {
          const when = (page.status.station ? text(page.status.station) : 'this station') + ' · ' + clock(rec.ts);
          put(body, serialLine(rec.serial), rxBlock(rec, [['Linked', when]]));
          foot.append(button('Next fill', 'primary', () => poke('/dismiss')),
            footHint('or just scan the next label, the station is already listening'));
          break;
        }
        case 'refused_multi':
          drawUids(rec, body);
          foot.append(button('I removed it, scan again', 'danger', () => poke('/dismiss')),
            footHint('Peel the old label fully off, or use a fresh vial.'));
          break;
        case 'write_failed':
        case 'no_chip': {
          put(body, rxBlock(rec, rec.serial ? [['Serial', text(rec.serial) + ' (spent)']] : []));
          // A refusal before the write (a vial still linked) spends no serial.
          foot.append(button('Ready for the next vial', 'danger', () => poke('/dismiss')),
            footHint(rec.state === 'write_failed' && (!rec.serial || rec.step === 'sticker')
              ? 'No serial was used up. Scan the fill label again to start over.'
              : 'The serial above is retired. Scan the fill label again to start over.'));
          break;
        }
        default:
          break;
      }
    });
  }

  function drawPending(rec, body, foot) {
    if (rec.replaced) {
      $('fill-eyebrow').textContent = 'Label replaced';
      body.append(el('p', { class: 'hint replaced' },
        'This label replaced the one that was pending. The next sticker links THIS one.'));
    }
    put(body, rxBlock(rec, []));
    if (!rec.deadline) return;
    const line = el('p', { class: 'countdown' });
    foot.append(button('Cancel, change nothing', null, () => poke('/cancel-pending')), line);
    startTicking('pending', () => {
      line.textContent = pendingCountdown(secondsLeft(rec.deadline));
    });
  }

  function drawWriting(rec, body) {
    const chip = (label, current) => el('li', { class: current ? 'step current' : 'step', 'aria-current': current ? 'step' : null },
      current ? el('span', { class: 'spinner', 'aria-hidden': 'true' }) : null, label);
    const steps = rec.step === 'write'
      ? [chip('✓ Serial assigned'), chip('Writing chip', true), chip('Check the chip'), chip('Link the vial')]
      : [chip('✓ Serial assigned'), chip('✓ Chip written'), chip('✓ Checked'), chip('Linking the vial', true)];
    body.append(el('ol', { class: 'steps' }, ...steps));
    put(body, serialLine(rec.serial));
  }

  function drawUids(rec, body) {
    const uids = Array.isArray(rec.uids) ? rec.uids.map(text) : [];
    if (!uids.length) return;
    const list = el('dl', { class: 'uid-list' },
      el('div', {}, el('dt', {}, 'chip on reader'), el('dd', { class: 'mono' }, uids[0])));
    if (uids.length > 1) {
      list.append(el('div', {}, el('dt', {}, 'also answering'),
        ...uids.slice(1).map((u) => el('dd', { class: 'mono' }, u))));
    }
    body.append(list);
  }

  // ---- activity ----

  function addActivity(row, live) {
    if (!row || typeof row !== 'object' || !Object.hasOwn(FINISHED, row.state)) return;
    const key = JSON.stringify([text(row.state), text(row.ts), text(row.serial), text(row.rx)]);
    if (page.keys.has(key)) return;
    rememberKey(key);
    let [label, badge, tone] = FINISHED[row.state];
    // A chip refused before the write spent no serial.
    if (row.state === 'write_failed' && !row.serial) [label, badge] = ['Chip not written', 'stopped'];
    const tr = el('tr', {},
      el('td', {}, clock(row.ts)),
      el('td', { class: 'mono' }, row.serial ? text(row.serial) : '-'),
      el('td', {}, row.rx ? text(row.rx) : '-'),
      el('td', {}, label),
      el('td', {}, el('span', { class: 'badge ' + tone }, badge)));
    const rows = $('activity-rows');
    if (live) rows.prepend(tr);
    else rows.append(tr);
    while (rows.childElementCount > MAX_ROWS) rows.lastElementChild.remove();
    $('activity-empty').hidden = true;
    if (row.state !== 'bound' && row.state !== 'queued') {
      page.stopped += 1;
      $('count-stopped').textContent = String(page.stopped);
    }
  }

  // The keys outlive their rows so a replay cannot bring a dropped row back, but
  // only so far: a key more than a thousand rows old can no longer be replayed
  // (the agent replays its last 300), so the oldest are let go.
  function rememberKey(key) {
    page.keys.add(key);
    if (page.keys.size > 1000) page.keys.delete(page.keys.values().next().value);
  }

  function replayActivity(rec) {
    const rows = Array.isArray(rec.rows) ? rec.rows : [];
    for (let i = rows.length - 1; i >= 0; i--) addActivity(rows[i], false);
  }

  // ---- recent links ----

  function applyLinks(rec) {
    page.links = Array.isArray(rec.rows) ? rec.rows.filter((r) => r && typeof r === 'object') : [];
    const asked = page.links.find((r) => text(r.id) === page.asking);
    if (!asked || !UNLINKABLE.has(asked.state)) page.asking = '';
    drawLinks();
  }

  function drawLinks(focusAfter) {
    const tbody = $('links-rows');
    const focused = document.activeElement;
    const was = tbody.contains(focused) ? { id: focused.dataset.id, role: focused.dataset.role } : null;
    $('links-panel').hidden = page.links.length === 0;
    tbody.replaceChildren(...page.links.slice().reverse().map(linkRow));
    const want = focusAfter || was;
    if (want) {
      const sel = `button[data-id="${CSS.escape(text(want.id))}"][data-role="${CSS.escape(text(want.role))}"]`;
      const target = tbody.querySelector(sel) || tbody.querySelector(`button[data-id="${CSS.escape(text(want.id))}"]`);
      if (target) target.focus();
    }
  }

  function linkRow(row) {
    const id = text(row.id);
    const known = LINK_STATES[row.state];
    const status = el('td', {},
      el('span', { class: known ? 'badge ' + known[1] : 'badge' }, known ? known[0] : text(row.state)),
      row.note ? el('p', { class: 'link-note' }, text(row.note)) : null);
    const action = el('td', { class: 'link-action' });
    if (UNLINKABLE.has(row.state)) {
      const tag = (b, role) => {
        b.dataset.id = id;
        b.dataset.role = role;
        return b;
      };
      if (page.asking === id) {
        action.append(
          tag(button('Yes, unlink', 'danger', () => {
            page.asking = '';
            drawLinks({ id, role: 'unlink' });
            act('/unlink', { id });
          }), 'yes'),
          tag(button('Keep it', null, () => {
            page.asking = '';
            drawLinks({ id, role: 'unlink' });
          }), 'keep'));
      } else {
        action.append(tag(button('Unlink', null, () => {
          page.asking = id;
          drawLinks({ id, role: 'keep' });
        }), 'unlink'));
      }
    }
    return el('tr', {},
      el('td', {}, clock(row.ts)),
      el('td', { class: 'mono' }, row.rx4 ? '…' + text(row.rx4) : '----'),
      el('td', { class: 'mono' }, row.serial4 ? '…' + text(row.serial4) : '----'),
      status,
      action);
  }

  // ---- live feed ----

  function feedTone(line) {
    let tone = '';
    if (/\[(post|write|release|void|rebind)\] ok/.test(line) || line.includes('[start]')) tone = 'good';
    if (/REFUSED|FAILED|failed|\[auth\]|\[dupe\]/.test(line)) tone = 'bad';
    if (/\[(queue|skip)\]/.test(line)) tone = 'dim';
    return tone;
  }

  // Lines wait here until the end of the current go at the records, then go in
  // as one block; in a burst only the newest 300 can ever show.
  let pendingLines = [];

  function addLog(rec) {
    pendingLines.push(text(rec.line));
    if (pendingLines.length > 2 * MAX_ROWS) pendingLines = pendingLines.slice(-MAX_ROWS);
  }

  function flushLog() {
    if (!pendingLines.length) return;
    const placeholder = $('feed-placeholder');
    if (placeholder) placeholder.remove();
    const block = document.createDocumentFragment();
    for (const line of pendingLines.slice(-MAX_ROWS).reverse()) block.append(el('li', { class: feedTone(line) || null }, line));
    pendingLines = [];
    const feed = $('feed');
    feed.prepend(block);
    while (feed.childElementCount > MAX_ROWS) feed.lastElementChild.remove();
  }

  // ---- status, stats, scanner, mode, settings ----

  function flowName(flow) {
    return Object.hasOwn(FLOWS, flow) ? FLOWS[flow] : text(flow);
  }

  function applyStatus(rec) {
    page.status = rec;
    if (Array.isArray(rec.reasons) && rec.reasons.length) {
      page.reasons = rec.reasons;
      redrawUndo();
    }
    const station = text(rec.station);
    const version = text(rec.version);
    $('top-sub').textContent = (rec.pharmacy ? text(rec.pharmacy) + ' · ' : '') + 'Station ' + (station || 'unknown');
    $('rail-version').textContent = 'v' + version;
    $('rail-station').textContent = station;
    if (rec.cloud === false) pill('pill-cloud', 'Cloud offline', 'bad');
    else pill('pill-cloud', 'Cloud', 'ok');
    pill('pill-flow', flowName(rec.mode), 'info');
    $('pill-flow').hidden = !$('pill-flow').textContent;

    $('set-pharmacy').textContent = text(rec.pharmacy) || 'not set';
    $('set-station').textContent = station || 'unknown';
    $('set-flow').textContent = flowName(rec.mode);
    const cloud = $('set-cloud');
    cloud.textContent = rec.cloud === false ? 'offline' : 'online';
    cloud.className = 'pill ' + (rec.cloud === false ? 'bad' : 'ok');
    $('set-software').textContent = 'pellion-agent v' + version;

    const placeholder = $('feed-placeholder');
    if (placeholder) placeholder.textContent = 'connected to station ' + station + ' · pellion-agent v' + version;
    drawAlerts(Array.isArray(rec.alerts) ? rec.alerts : []);
  }

  // Warnings that a vial must not be handed out stay above every screen, on
  // every page, until someone presses "I have read this" on one of them.
  function drawAlerts(alerts) {
    const box = $('alerts');
    const key = JSON.stringify(alerts.map((a) => text(a && a.id)));
    if (box.dataset.key === key) return;
    box.dataset.key = key;
    box.replaceChildren(...alerts.filter((a) => a && typeof a === 'object').map((a) => {
      const id = text(a.id);
      const button = el('button', { type: 'button', class: 'alert-read' }, 'I have read this');
      button.addEventListener('click', async () => {
        button.disabled = true;
        const r = await request('/alert-read', { id });
        if (!r.ok) button.disabled = false;
      });
      return el('article', { class: 'alert', role: 'alert' },
        el('h2', { class: 'alert-title' }, text(a.title)),
        el('p', { class: 'alert-message' }, text(a.message)),
        el('p', { class: 'alert-when' }, 'Serial ' + text(a.serial) + (a.rx ? ' · Rx ' + text(a.rx) : '') + ' · ' + clock(a.ts)),
        button);
    }));
    box.hidden = alerts.length === 0;
  }

  function applyStats(rec) {
    page.linkedToday = Number(rec.linked_today) || 0;
    page.queued = Number(rec.queued) || 0;
    $('count-linked').textContent = String(page.linkedToday);
    $('count-linked-label').textContent = page.linkedToday === 1 ? 'vial linked today' : 'vials linked today';
    $('count-queued').textContent = String(page.queued);
    if (page.queued > 0) pill('pill-queue', page.queued + ' waiting to send', 'warn');
    else $('pill-queue').hidden = true;
  }

  function applyScanner(rec) {
    if (rec.state !== 'waiting') {
      $('pill-scanner').hidden = true;
      return;
    }
    const words = rec.message ? text(rec.message)
      : 'Scanner not found on ' + (rec.port ? text(rec.port) : 'its port') + ', check the cable';
    pill('pill-scanner', words, 'bad');
  }

  function workName(mode) {
    return Object.hasOwn(WORKS, mode) ? WORKS[mode] : text(mode);
  }

  function applyMode(rec) {
    page.work = rec;
    const filling = rec.mode === 'fill';
    if (filling) $('pill-work').hidden = true;
    else pill('pill-work', workName(rec.mode), 'warn');
    $('badge-paused').hidden = filling;
    $('badge-release').hidden = rec.mode !== 'release';
    $('badge-batch').hidden = rec.mode !== 'batch_void';
    $('set-doing').textContent = filling ? 'taking fills' : workName(rec.mode);
    if (rec.message) say(rec.message, 'ok');
    redrawUndo();
  }

  function applySettings(rec) {
    page.controls = rec.controls === true;
    page.tap = rec.tap === true;
    $('set-pharmacy').textContent = text(rec.pharmacy) || 'not set';
    $('set-station').textContent = text(rec.station) || 'unknown';
    $('set-flow').textContent = flowName(rec.flow);
    $('set-endpoint').textContent = text(rec.endpoint) || 'not set';
    $('set-scanner').textContent = text(rec.scanner) || 'unknown';
    $('set-reader').textContent = text(rec.reader) || 'none found';
    $('set-software').textContent = 'pellion-agent v' + text(rec.version);
    $('set-config').textContent = text(rec.config_file) || 'none, started from flags';
    $('name-form').hidden = rec.editable !== true;
    const input = $('name-input');
    if (document.activeElement !== input) input.value = text(rec.pharmacy);
    drawArm();
    redrawUndo();
  }

  // ---- the one-click release box ----

  function armCountdown(n) {
    if (n === 1) return '1 second left, then this cancels itself';
    return n + ' seconds left, then this cancels itself';
  }

  function drawArm() {
    stopTicking('arming');
    const arm = page.arm;
    const box = $('arm-box');
    const step = ['armed', 'working', 'result'].includes(arm.step) ? arm.step : 'off';
    document.body.classList.toggle('armed', step === 'armed');
    // The dimmed fill card is out of use while armed (the armed box says fill
    // labels are not taken): inert, so neither the keyboard nor a screen
    // reader lands on half-faded text.
    $('fill-card').inert = step === 'armed';
    keepFocus(box, () => {
      box.replaceChildren();
      if (step === 'armed') drawArmed(arm, box);
      else if (step === 'working') drawArmWorking(arm, box);
      else if (step === 'result') drawArmResult(arm, box);
      else drawArmOff(arm, box);
    });
  }

  function drawArmed(arm, box) {
    box.className = 'arm-box armed';
    const line = el('p', { class: 'countdown' });
    put(box,
      el('p', { class: 'eyebrow' }, el('strong', {}, 'Armed'), ' · fill labels are not being taken'),
      el('h2', { class: 'arm-title' }, arm.title ? text(arm.title) : 'TAP THE VIAL TO RELEASE'),
      arm.message ? el('p', { class: 'arm-message' }, text(arm.message)) : null,
      el('div', { class: 'arm-actions' }, button('Cancel, change nothing', null, () => act('/arm', { armed: false })), line));
    startTicking('arming', () => {
      line.textContent = armCountdown(secondsLeft(arm.deadline));
    });
  }

  function drawArmWorking(arm, box) {
    box.className = 'arm-box working';
    put(box,
      el('p', { class: 'eyebrow' }, 'Working'),
      el('h2', { class: 'arm-title' }, arm.title ? text(arm.title) : 'Reading the vial'),
      serialLine(arm.serial),
      arm.message ? el('p', { class: 'arm-message' }, text(arm.message)) : null);
  }

  function drawArmResult(arm, box) {
    const tone = arm.tone === 'warn' || arm.tone === 'bad' ? arm.tone : 'ok';
    box.className = 'arm-box result ' + tone;
    put(box,
      el('p', { class: 'eyebrow' }, tone === 'ok' ? 'Done' : 'Read this'),
      el('h2', { class: 'arm-title' }, text(arm.title)),
      tone !== 'ok' ? serialLine(arm.serial) : null,
      arm.message ? el('p', { class: 'arm-message' }, text(arm.message)) : null,
      el('div', { class: 'arm-actions' },
        button('Done', null, () => act('/arm', { armed: false })),
        button('Release another vial', 'danger', () => act('/arm', { armed: true }))),
      footHint('The station is taking fill labels again.'));
  }

  function drawArmOff(arm, box) {
    box.className = 'arm-box off';
    const how = page.tap
      ? 'then tap the vial on the reader, or scan the code printed on its sticker'
      : "then scan the code printed on the vial's sticker";
    let hint = 'Nothing on this station is listening for a release. Use Release or void a vial.bat.';
    if (page.controls) {
      hint = page.tap ? 'One press, one vial. You have a minute, and Cancel is always there.'
        : 'One press, one scan. You have a minute, and Cancel is always there.';
    }
    const arm_ = button('Release / void a vial', 'danger', () => act('/arm', { armed: true }));
    arm_.disabled = !page.controls;
    put(box,
      el('div', { class: 'arm-text' },
        el('p', {}, el('strong', {}, 'Vial coming back?'), ' Press this, ' + how +
          '. Its chip stops opening directions that are no longer true. ' +
          'Nothing is written to the chip and it keeps its serial, so it can be linked again.')),
      el('div', { class: 'arm-actions' }, arm_, footHint(hint)),
      arm.message ? el('p', { class: 'note info arm-note' }, text(arm.message)) : null);
  }

  // ---- the Release & Void screen ----

  // By the vial record's step: tone, icon, eyebrow, title, sub line.
  const VIAL_STEPS = {
    off: ['ready', 'chip', 'Not running', 'Release or void a vial',
      'Reversals, dose changes and returns to stock are ordinary daily work. Start this, put the vial on the reader, and the station shows you what it is linked to before anything is changed.'],
    waiting: ['fill', 'chip', 'Release mode is on', 'Place the vial on the reader', ''],
    reading: ['writing', 'chip', 'Working', 'Looking this vial up', ''],
    found: ['info', 'chip', 'On the reader', 'This vial is linked to', ''],
    relink: ['warn', 'scan', 'Chip is free', 'Scan the corrected label', ''],
    result: ['ok', 'ok', 'Done', '', ''],
  };
  // A record's own tone replaces the step's eyebrow, except info.
  const TONE_EYEBROWS = { bad: 'Stopped', warn: 'Read this', ok: 'Done' };
  const TONES = new Set(['ok', 'warn', 'bad', 'info']);

  function reasonLabel(code) {
    const hit = page.reasons.find((r) => r && r.code === code);
    return hit ? text(hit.label) : text(code);
  }

  // Draws into a container again and puts the keyboard back where it was: on
  // the control with the same data-key, else on the first enabled button.
  function redrawKeeping(container, redraw) {
    const active = document.activeElement;
    const had = container.contains(active);
    const key = had && active.dataset ? active.dataset.key : undefined;
    redraw();
    if (!had || container.contains(document.activeElement)) return;
    const same = key ? container.querySelector(`[data-key="${CSS.escape(key)}"]:not([disabled])`) : null;
    const next = same || [...container.querySelectorAll('button:not([disabled])')].find((b) => !b.hidden);
    if (next) next.focus();
  }

  function keyed(node, key) {
    node.dataset.key = key;
    return node;
  }

  function vialBlock(rec) {
    const rows = [];
    if (rec.rx) rows.push(['Rx', rec.rx]);
    if (rec.ndc) rows.push(['NDC', rec.ndc]);
    if (rec.sig) rows.push(['Directions', rec.sig]);
    if (rec.filled) rows.push(['Filled', rec.filled]);
    if (rec.reason) rows.push(['Reason', reasonLabel(text(rec.reason))]);
    return rxBlock({}, rows);
  }

  // Decisions about the vial on the reader; every one names the vial it is about.
  function decide(act_) {
    return act('/vial', { act: act_, serial: text(page.vial.serial), reason: page.picked });
  }

  function endRelease() {
    return act('/mode', { mode: 'fill', reason: '' });
  }

  function applyVial(rec) {
    const held = page.vial;
    const serial = text(rec.serial);
    if (serial !== text(held.serial) || text(rec.step) !== text(held.step)) page.confirming = false;
    if ((rec.step === 'found' && serial !== text(held.serial)) || rec.step === 'waiting' || rec.step === 'off') {
      page.picked = '';
    }
    page.vial = rec;
    dirty.release = true;
  }

  function drawRelease() {
    dirty.release = false;
    const card = $('vial-card');
    redrawKeeping(card, () => {
      if (page.confirming) drawVoidConfirm(card);
      else drawVial(card);
    });
  }

  function setCardWords(prefix, title, sub) {
    const t = $(prefix + '-title');
    const s = $(prefix + '-sub');
    t.textContent = title;
    t.hidden = !title;
    s.textContent = sub;
    s.hidden = !sub;
  }

  function drawVial(card) {
    const rec = page.vial;
    const step = Object.hasOwn(VIAL_STEPS, rec.step) ? rec.step : 'off';
    const [defTone, iconName, eyebrow, title, sub] = VIAL_STEPS[step];
    const tone = TONES.has(rec.tone) ? rec.tone : defTone;
    card.className = 'state-card ' + tone;
    $('vial-icon').replaceChildren(icon(iconName));
    $('vial-eyebrow').textContent = Object.hasOwn(TONE_EYEBROWS, rec.tone) ? TONE_EYEBROWS[rec.tone] : eyebrow;
    setCardWords('vial', rec.title ? text(rec.title) : title, rec.message ? text(rec.message) : sub);
    const body = $('vial-body');
    const foot = $('vial-foot');
    body.replaceChildren();
    foot.replaceChildren();
    const end = () => keyed(button('End release mode', null, endRelease), 'end');
    switch (step) {
      case 'found':
        drawFound(rec, body, foot);
        break;
      case 'relink':
        put(body, serialLine(rec.serial));
        foot.append(keyed(button('Do not relink, leave the chip free', null, () => decide('cancel')), 'cancel'), end(),
          footHint('Nothing is written to the chip. It keeps the serial it already has.'));
        break;
      case 'result':
        put(body, serialLine(rec.serial), vialBlock(rec));
        foot.append(
          keyed(rec.sticky ? button('I have read that, next vial', 'danger', () => decide('next'))
            : button('Next vial', null, () => decide('next')), 'next'),
          end(),
          footHint(rec.sticky ? 'This stays on screen until you clear it.'
            : 'Or just place the next vial, the reader is already listening.'));
        break;
      case 'waiting':
      case 'reading':
        put(body, serialLine(rec.serial));
        foot.append(end(), footHint('Fill labels are not being taken while this is on.'));
        break;
      default: {
        const start = keyed(button('Start release mode', 'primary', () => act('/mode', { mode: 'release', reason: '' })), 'start');
        start.disabled = !(page.controls && page.tap);
        let hint = 'This station cannot release from here. Use the console steps on the right.';
        if (page.controls && page.tap) {
          hint = 'While this is on, the station does not take fill labels. It goes back to filling on its own if it is left alone.';
        } else if (page.controls) {
          hint = 'This station has no NFC reader, so it cannot read a vial\'s chip. Use “Release / void a vial” on the Fill Station screen and scan the code on the sticker.';
        }
        foot.append(start, footHint(hint));
      }
    }
  }

  function drawFound(rec, body, foot) {
    const picker = el('div', { class: 'reasons', role: 'group', 'aria-labelledby': 'reasons-title' });
    for (const r of page.reasons) {
      if (!r || typeof r !== 'object') continue;
      const code = text(r.code);
      const b = keyed(button(text(r.label), 'reason', () => {
        page.picked = page.picked === code ? '' : code;
        drawRelease();
      }), 'reason:' + code);
      b.setAttribute('aria-pressed', String(page.picked === code));
      picker.append(b);
    }
    put(body, serialLine(rec.serial), vialBlock(rec),
      el('div', { class: 'reason-picker' }, el('h3', { id: 'reasons-title' }, 'Why is this vial coming back?'), picker));
    const picked = page.picked !== '';
    const needsReason = [
      keyed(button('Release', 'primary', () => decide('release')), 'release'),
      keyed(button('Release and relink', null, () => decide('relink')), 'relink'),
      keyed(button('Void', 'danger', () => {
        page.confirming = true;
        drawRelease();
        const keep = $('vial-foot').querySelector('[data-key="keep"]');
        if (keep) keep.focus();
      }), 'void'),
    ];
    for (const b of needsReason) b.disabled = !picked;
    foot.append(...needsReason, keyed(button('Leave it linked', null, () => decide('cancel')), 'leave'),
      footHint(picked ? 'Release keeps the chip usable. Void retires it for good.'
        : 'Pick why first. Every release and void is recorded with a reason.'));
  }

  function drawVoidConfirm(card) {
    const rec = page.vial;
    const serial = text(rec.serial);
    card.className = 'state-card bad confirm';
    $('vial-icon').replaceChildren(icon('stop'));
    $('vial-eyebrow').textContent = 'Confirm';
    setCardWords('vial', 'Retire serial ' + serial + ' for good?', '');
    const from = rec.rx ? 'Rx ' + text(rec.rx) : 'the prescription it carries';
    $('vial-body').replaceChildren(
      el('h3', { class: 'confirm-head' }, 'This cannot be undone'),
      el('p', {}, 'Serial ' + serial + ' is unlinked from ' + from +
        ' and retired permanently. It is never issued to another vial.'),
      el('p', {}, 'Reason: ' + reasonLabel(page.picked) + '.'),
      el('p', {}, 'Use this only when the label has been destroyed. Put the chip in the HIPAA trash with it.'));
    $('vial-foot').replaceChildren(
      keyed(button('Yes, retire it', 'danger', () => {
        page.confirming = false;
        drawRelease();
        const back = $('vial-foot').querySelector('[data-key="void"]');
        if (back) back.focus();
        decide('void');
      }), 'yes'),
      keyed(button('Keep it linked', null, () => {
        page.confirming = false;
        drawRelease();
        const back = $('vial-foot').querySelector('[data-key="void"]');
        if (back) back.focus();
      }), 'keep'),
      footHint('To free the chip without retiring it, back out and choose Release.'));
  }

  // ---- the Batch Void screen ----

  const BATCH_TITLE = 'Batch void, return to stock';
  const DEFAULT_REASON = 'returned_to_stock';
  const BATCH_STATUS_TONES = { voided: 'ok', queued: 'warn', failed: 'bad' };

  // The rows on screen, oldest first, by key; the table shows them newest first.
  let batchShown = [];

  function applyBatch(rec) {
    page.batch = rec;
    dirty.batch = true;
  }

  function fillReasonMenu() {
    const menu = $('batch-reason');
    const codes = page.reasons.filter((r) => r && typeof r === 'object').map((r) => [text(r.code), text(r.label)]);
    const now = [...menu.options].map((o) => [o.value, o.textContent]);
    if (JSON.stringify(codes) === JSON.stringify(now)) return;
    const chosen = menu.value || DEFAULT_REASON;
    menu.replaceChildren(...codes.map(([code, label]) => el('option', { value: code }, label)));
    menu.value = chosen;
    if (menu.value !== chosen) menu.value = DEFAULT_REASON;
  }

  function drawBatch() {
    dirty.batch = false;
    const rec = page.batch;
    const able = page.controls && page.tap;
    const live = able && rec && (rec.running === true || rec.done === true);
    const card = $('batch-card');
    let tone = 'ready';
    let iconName = 'chip';
    let eyebrow = 'Not running';
    let title = BATCH_TITLE;
    let sub = '';
    let hint = '';
    if (!able) {
      tone = 'warn';
      iconName = 'stop';
      eyebrow = 'Not available';
      hint = page.controls
        ? 'This station has no NFC reader, so a tray of chips cannot be read. Release the vials one at a time with “Release / void a vial” on the Fill Station screen, scanning each sticker.'
        : 'This station has no chip reader open, so the buttons cannot run. The console flow below still works.';
    } else if (!live) {
      sub = 'Will-call cleanup, where the labels have already been destroyed. Pick the reason once, then every vial you place on the reader is retired for good under it.';
      hint = 'While a batch runs, fill labels are not taken and every chip placed is retired for good.';
    } else if (rec.running === true && rec.lift === true) {
      // A vial was on the reader when the batch started: it is not one of
      // the batch's, and nothing is read until it has gone.
      tone = 'warn';
      iconName = 'stop';
      eyebrow = 'Batch waiting';
      title = 'Lift the vial on the reader first';
      hint = 'That vial was on the reader before the batch started, so it is not retired.';
    } else if (rec.running === true) {
      tone = 'fill';
      eyebrow = 'Batch running';
      title = 'Place each vial on the reader';
      hint = 'The counts beside this card are the tray. Failures stay on the list, set those vials aside.';
    } else {
      tone = Number(rec.failed) > 0 ? 'warn' : 'ok';
      iconName = 'ok';
      eyebrow = 'Batch finished';
      title = 'Done. Reconcile before the chips go in the trash.';
    }
    if (live) sub = 'Reason: ' + (rec.reason_label ? text(rec.reason_label) : text(rec.reason));

    redrawKeeping(card, () => {
      card.className = 'state-card ' + tone;
      $('batch-icon').replaceChildren(icon(iconName));
      $('batch-eyebrow').textContent = eyebrow;
      setCardWords('batch', title, sub);
      const message = $('batch-message');
      message.textContent = live && rec.message ? text(rec.message) : '';
      message.hidden = !message.textContent;
      $('batch-form').hidden = !able || live;
      if (able && !live) fillReasonMenu();
      $('batch-start').hidden = !able || live;
      $('batch-end').hidden = !live || rec.running !== true;
      $('batch-again').hidden = !live || rec.running === true;
      const h = $('batch-hint');
      h.textContent = hint;
      h.hidden = !hint;
    });

    $('batch-counters').hidden = !live;
    if (live) {
      // Retired counts the chips saved here too, as the summary does; the
      // next counter says how many of them wait to be sent.
      const retired = count(rec.voided) + count(rec.queued);
      $('batch-voided').textContent = text(retired);
      $('batch-voided-label').textContent = retired === 1 ? 'chip retired' : 'chips retired';
      $('batch-queued').textContent = text(rec.queued ?? 0);
      $('batch-failed').textContent = text(rec.failed ?? 0);
    }
    const rows = able && rec && Array.isArray(rec.rows) ? rec.rows.filter((r) => r && typeof r === 'object') : [];
    $('batch-panel').hidden = !live && rows.length === 0;
    syncBatchRows(rows);
    $('batch-empty').hidden = rows.length > 0;
  }

  function batchKey(r) {
    return JSON.stringify([text(r.serial), text(r.status), text(r.rx), text(r.message), text(r.ts)]);
  }

  function batchRow(r) {
    const status = text(r.status);
    const tone = Object.hasOwn(BATCH_STATUS_TONES, status) ? BATCH_STATUS_TONES[status] : '';
    return el('tr', { class: status === 'failed' ? 'failed' : null },
      el('td', { class: 'nowrap' }, el('time', { datetime: text(r.ts) }, clockSeconds(r.ts))),
      el('td', { class: 'mono' }, text(r.serial)),
      el('td', {}, text(r.rx)),
      el('td', {}, el('span', { class: tone ? 'badge ' + tone : 'badge' }, status)),
      el('td', {}, text(r.message)));
  }

  // Brings the table to the record's rows. A batch only ever grows at its
  // newest end and drops its oldest rows past the agent's cap, so the usual
  // record adds a row or two on top and touches nothing else; rows that did
  // change are replaced where they stand, and anything else is drawn afresh.
  function syncBatchRows(rows) {
    const tbody = $('batch-rows');
    const keys = rows.map(batchKey);
    let drop = batchShown.length && keys.length ? batchShown.indexOf(keys[0]) : 0;
    if (drop < 0) drop = keys.length >= batchShown.length ? 0 : -1;
    if (drop < 0 || !keys.length) {
      tbody.replaceChildren(...rows.map(batchRow).reverse());
      batchShown = keys;
      return;
    }
    const overlap = Math.min(batchShown.length - drop, keys.length);
    // Table position of the shown row at index i (oldest first).
    const at = (i) => tbody.children[batchShown.length - 1 - i];
    for (let i = 0; i < overlap; i++) {
      if (batchShown[drop + i] !== keys[i]) at(drop + i).replaceWith(batchRow(rows[i]));
    }
    for (let i = 0; i < drop; i++) tbody.lastElementChild.remove();
    for (let i = batchShown.length - drop; i > overlap; i--) tbody.firstElementChild.remove();
    if (keys.length > overlap) {
      const block = document.createDocumentFragment();
      for (let i = keys.length - 1; i >= overlap; i--) block.append(batchRow(rows[i]));
      tbody.prepend(block);
    }
    batchShown = keys;
  }

  function wireBatch() {
    $('batch-start').addEventListener('click', () => {
      act('/mode', { mode: 'batch_void', reason: $('batch-reason').value || DEFAULT_REASON });
    });
    $('batch-end').addEventListener('click', () => act('/mode', { mode: 'fill', reason: '' }));
    $('batch-again').addEventListener('click', () => {
      page.batch = null;
      drawBatch();
      $('batch-start').focus();
    });
  }

  // Both screens follow the vial and batch records, the work mode, the
  // settings and the reason list.
  function redrawUndo() {
    dirty.release = true;
    dirty.batch = true;
  }

  // ---- the event stream ----

  const HANDLERS = {
    status: applyStatus,
    mode: applyMode,
    arm: (r) => {
      page.arm = r;
      drawArm();
    },
    vial: applyVial,
    batch: applyBatch,
    settings: applySettings,
    state: (r) => {
      pendingCard = r;
      addActivity(r, true);
    },
    log: addLog,
    stats: applyStats,
    scanner: applyScanner,
    activity: replayActivity,
    links: (r) => {
      pendingLinks = r;
    },
  };

  // Records are only queued as they arrive, and drawn in goes of at most
  // SLICE_MS, so a burst never holds the page for long. Within a go only the
  // last fill card, the last links list and the last picture of the release and
  // batch screens are drawn (each record carries the whole state of its kind),
  // and log lines go in as one block; every other record is applied in order.
  const inbox = [];
  let draining = false;
  let pendingCard = null;
  let pendingLinks = null;
  const wake = new MessageChannel();
  wake.port1.onmessage = () => drain(SLICE_MS);

  function receive(data) {
    inbox.push(data);
    if (!draining) {
      draining = true;
      wake.port2.postMessage(null);
    }
  }

  function handle(data) {
    let rec;
    try {
      rec = JSON.parse(data);
    } catch {
      return;
    }
    if (!rec || typeof rec !== 'object' || !Object.hasOwn(HANDLERS, rec.type)) return;
    HANDLERS[rec.type](rec);
  }

  function drain(budget) {
    const started = performance.now();
    let done = 0;
    while (done < inbox.length) {
      handle(inbox[done++]);
      if (performance.now() - started > budget) break;
    }
    inbox.splice(0, done);
    if (pendingCard) drawFill(pendingCard);
    if (pendingLinks) applyLinks(pendingLinks);
    pendingCard = null;
    pendingLinks = null;
    if (dirty.release) drawRelease();
    if (dirty.batch) drawBatch();
    flushLog();
    if (inbox.length) wake.port2.postMessage(null);
    else draining = false;
  }

  // The browser reconnects by itself after the two seconds the stream asks
  // for; only a stream it has given up on (an answer that was not a stream) is
  // opened again here.
  function connect() {
    const source = new EventSource('/events');
    source.addEventListener('station', (ev) => receive(ev.data));
    source.addEventListener('error', () => {
      // What arrived before the break is drawn first, so it cannot paint over the warning.
      drain(Infinity);
      agentDown();
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(connect, STATION_TIMES.reconnectMs);
      }
    });
  }

  function start() {
    applyStoredTheme();
    wireShell();
    $('set-window').textContent = location.origin + '/';
    $('set-mini').textContent = location.origin + '/mini';
    drawFill({ state: 'ready' });
    drawArm();
    wireBatch();
    drawRelease();
    drawBatch();
    connect();
  }

  start();
})();
