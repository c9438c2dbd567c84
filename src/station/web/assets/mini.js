// The pop-up card: one card at a time, from the same event stream as the full
// page. It quiets down by itself only after a good outcome; anything that
// stopped a vial stays until somebody presses Dismiss, which tells the agent
// (and so every other page). Every part of the card is set as plain text.
'use strict';

(() => {
  const TICK_MS = STATION_TIMES.tickMs;
  const QUIET = STATION_TIMES.card;

  const page = {
    linkedToday: 0,
    armed: false,
    scannerDown: '',
    showing: '', // 'idle', 'scanner', 'outcome' (of an arming) or '' for any other card
    offline: false,
  };
  const timers = { idle: 0, countdown: 0 };

  const $ = (id) => document.getElementById(id);
  const text = (v) => (v === undefined || v === null ? '' : String(v));

  function secondsLeft(deadline) {
    const at = Date.parse(text(deadline));
    if (Number.isNaN(at)) return 0;
    return Math.max(0, Math.round((at - Date.now()) / 1000));
  }

  // ---- requests: failures are ignored, the stream shows the truth ----

  function post(path, body) {
    const init = { method: 'POST' };
    if (body) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    fetch(path, init).catch(() => {});
  }

  const BUTTONS = {
    Dismiss: () => post('/dismiss'),
    'Open Station': () => window.open('/', 'corvane-station'),
    CancelFill: () => post('/cancel-pending'),
    CancelArm: () => post('/arm', { armed: false }),
    OK: () => post('/arm', { armed: false }),
  };
  const BUTTON_LABELS = { CancelFill: 'Cancel', CancelArm: 'Cancel' };

  // ---- the card ----

  function clearTimers() {
    clearTimeout(timers.idle);
    clearInterval(timers.countdown);
    timers.idle = 0;
    timers.countdown = 0;
  }

  function show(cls, label, title, detail, serial, buttons) {
    clearTimers();
    const card = $('card');
    const hadFocus = card.contains(document.activeElement) && document.activeElement.tagName === 'BUTTON';
    card.className = 'mini-card ' + (cls || 'none');
    $('card-label').textContent = text(label);
    $('card-title').textContent = text(title);
    $('card-detail').textContent = text(detail);
    $('card-countdown').textContent = '';
    const s = $('card-serial');
    s.textContent = text(serial);
    s.hidden = !serial;
    const foot = $('card-foot');
    foot.replaceChildren(...(buttons || []).map((name) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = BUTTON_LABELS[name] || name;
      if (name === 'Dismiss' || name === 'OK') b.className = 'primary';
      b.addEventListener('click', BUTTONS[name]);
      return b;
    }));
    foot.hidden = foot.childElementCount === 0;
    if (hadFocus && foot.firstElementChild) foot.firstElementChild.focus();
    page.showing = '';
  }

  function idleAfter(ms) {
    timers.idle = setTimeout(drawIdle, ms);
  }

  function drawIdle() {
    if (page.scannerDown) {
      show('stop', 'Scanner offline', 'The scanner is not connected', page.scannerDown, '', []);
      page.showing = 'scanner';
      return;
    }
    const n = page.linkedToday;
    show('idle', 'Listening', 'Waiting for a fill label', n === 1 ? '1 vial linked today' : n + ' vials linked today', '', []);
    page.showing = 'idle';
  }

  function fillLine(rec) {
    const parts = [];
    if (rec.rx) parts.push('Rx ' + text(rec.rx));
    if (rec.ndc) parts.push('NDC ' + text(rec.ndc));
    return parts.length ? parts.join(' · ') : 'Fill captured';
  }

  function countdownWords(n) {
    if (n <= 0) return 'clearing now';
    if (n === 1) return '1 second left';
    return n + ' seconds left';
  }

  function drawFill(rec) {
    const replaced = rec.replaced === true;
    const detail = (replaced ? 'Replaced the previous label. ' : '') + fillLine(rec);
    show('', replaced ? 'Label replaced' : 'Fill captured', rec.message || 'Place one blank chip on the reader', detail, '',
      rec.deadline ? ['CancelFill'] : []);
    if (!rec.deadline) return;
    const tick = () => {
      $('card-countdown').textContent = ' · ' + countdownWords(secondsLeft(rec.deadline));
    };
    tick();
    timers.countdown = setInterval(tick, TICK_MS);
  }

  // ---- records ----

  function onState(rec) {
    // Nothing may cover an armed station.
    if (page.armed) return;
    // The station goes back to filling right after an arming ends, and says
    // so with a "ready" state: that must not wipe out how the arming ended.
    // The outcome clears by itself, by OK, or when real work comes in.
    if (rec.state === 'ready' && page.showing === 'outcome') return;
    switch (rec.state) {
      case 'fill':
        drawFill(rec);
        break;
      case 'refused_order':
        show('hold', 'Nothing to link', 'Scan the fill label first', rec.message ||
          'This station links a vial in two scans: the fill label first, then the sticker on the vial. Nothing was used up.', '', []);
        idleAfter(QUIET.refusedOrder);
        break;
      case 'expired':
        show('hold', 'Label cleared', 'Label cleared, scan again when the vial is ready',
          rec.message || 'Nothing was linked and nothing was used up.', '', []);
        idleAfter(QUIET.expired);
        break;
      case 'writing':
        show('writing', 'Working', rec.step === 'link' ? 'Linking the vial' : 'Writing the chip, hold it still',
          fillLine(rec), rec.serial, []);
        break;
      case 'bound':
        page.linkedToday += 1;
        show('done', 'Linked ✓', 'Vial linked, stick the label on', 'Tap it with any phone to double check.', rec.serial, []);
        idleAfter(QUIET.bound);
        break;
      case 'queued':
        show('hold', 'Saved here', 'Vial linked, waiting to send',
          'The cloud is unreachable. This station sends it up by itself.', rec.serial, []);
        idleAfter(QUIET.queued);
        break;
      case 'refused_multi':
        show('stop', 'Stopped for safety', 'Two chips detected, remove the old label', rec.message ||
          'Nothing was written and nothing was linked. Peel the old label fully off, then scan again.', '',
          ['Dismiss', 'Open Station']);
        break;
      case 'write_failed':
        show('stop', 'Not linked', rec.step === 'sticker' ? 'The sticker was not linked' : 'The chip was not written',
          rec.message || 'Set that chip aside and scan the fill label again. A fresh serial is ready.', rec.serial,
          ['Dismiss', 'Open Station']);
        break;
      case 'no_chip':
        show('stop', 'Nothing linked', 'No chip was placed for this fill',
          rec.message || 'Scan the fill label again when the vial is ready.', '', ['Dismiss', 'Open Station']);
        break;
      default:
        drawIdle();
    }
  }

  function onArm(rec) {
    page.armed = rec.step === 'armed' || rec.step === 'working';
    switch (rec.step) {
      case 'armed':
        show('stop', 'Armed', rec.title || 'THIS VIAL IS BEING RELEASED', rec.message, '', ['CancelArm', 'Open Station']);
        break;
      case 'working':
        show('writing', 'Releasing', rec.title || 'Reading the vial', rec.message, rec.serial, []);
        break;
      case 'result': {
        const good = !rec.tone || rec.tone === 'ok';
        show(good ? 'done' : 'stop', good ? 'Released' : 'Read this', rec.title, rec.message, rec.serial, ['OK']);
        page.showing = 'outcome';
        if (good) idleAfter(QUIET.released);
        break;
      }
      default:
        if (rec.message) {
          show('hold', 'Not armed', 'Nothing was released', rec.message, '', []);
          page.showing = 'outcome';
          idleAfter(QUIET.notArmed);
        } else {
          drawIdle();
        }
    }
  }

  function onStats(rec) {
    page.linkedToday = Number(rec.linked_today) || 0;
    if (page.showing === 'idle') drawIdle();
  }

  function onStatus(rec) {
    page.offline = rec.cloud === false;
    $('card-offline').hidden = !page.offline;
    document.title = 'Corvane ' + text(rec.station);
  }

  function onScanner(rec) {
    page.scannerDown = rec.state === 'waiting' ? text(rec.message) || "Check the scanner's USB cable, then scan again." : '';
    if (page.showing === 'idle' || page.showing === 'scanner') drawIdle();
  }

  const HANDLERS = { state: onState, arm: onArm, stats: onStats, status: onStatus, scanner: onScanner };

  function dispatch(data) {
    let rec;
    try {
      rec = JSON.parse(data);
    } catch {
      return;
    }
    if (!rec || typeof rec !== 'object' || !Object.hasOwn(HANDLERS, rec.type)) return;
    HANDLERS[rec.type](rec);
  }

  function agentDown() {
    show('stop', 'No agent', 'The station agent is not running',
      'Start Corvane Station, then this card comes back by itself.', '', []);
  }

  function connect() {
    const source = new EventSource('/events');
    source.addEventListener('station', (ev) => dispatch(ev.data));
    source.addEventListener('error', () => {
      agentDown();
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(connect, STATION_TIMES.reconnectMs);
      }
    });
  }

  try {
    const stored = localStorage.getItem('pellion-theme');
    if (stored) document.documentElement.setAttribute('data-theme', stored);
  } catch {
    // storage may be off: follow the system
  }
  drawIdle();
  connect();
})();
