// Shared pieces of the browser tests: the station fixture (the real station
// server in a small program that publishes what the tests tell it to), headless
// Chromium through playwright-core, and a few page helpers.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const SCREENSHOTS = process.env.SCREENSHOT_DIR || path.join(repoRoot, 'out', 'screenshots');

function fixturePath() {
  const p = process.env.STATION_FIXTURE;
  if (!p) throw new Error('STATION_FIXTURE is not set: run these tests through ctest, or point it at station_fixture');
  return p;
}

// A running station_fixture. send() writes one command and resolves on the
// fixture's answer; calls collects what the pages asked the controller.
export class Fixture {
  static async start(args = []) {
    const f = new Fixture(args);
    await f.ready;
    return f;
  }

  // Started with --deferred, the fixture takes records before its server
  // listens; send {op: 'start'} and then await f.ready.
  static spawn(args = []) {
    const f = new Fixture(args);
    f.ready.catch(() => {});
    return f;
  }

  constructor(args) {
    this.calls = [];
    this.callWaiters = [];
    this.answers = [];
    this.stderr = '';
    this.proc = spawn(fixturePath(), args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stderr.on('data', (d) => {
      this.stderr += d;
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    const lines = readline.createInterface({ input: this.proc.stdout });
    this.ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('station_fixture did not start: ' + this.stderr)), 10000);
      this.exited.then(({ code }) => {
        clearTimeout(timer);
        reject(new Error(`station_fixture exited with ${code}: ${this.stderr}`));
      });
      lines.on('line', (line) => {
        if (line.startsWith('listening ')) {
          clearTimeout(timer);
          this.url = line.slice('listening '.length).trim();
          this.port = Number(new URL(this.url).port);
          resolve();
        } else if (line.startsWith('call ')) {
          const call = JSON.parse(line.slice(5));
          this.calls.push(call);
          this.callWaiters = this.callWaiters.filter((w) => !w(call));
        } else if (line === 'ok' || line.startsWith('error ')) {
          const next = this.answers.shift();
          if (next) next(line);
        }
      });
    });
  }

  // One command; resolves with the fixture's answer, throws on "error ...".
  send(cmd) {
    return new Promise((resolve, reject) => {
      this.answers.push((line) => (line === 'ok' ? resolve() : reject(new Error(line))));
      this.proc.stdin.write(JSON.stringify(cmd) + '\n');
    });
  }

  async sendAll(...cmds) {
    for (const c of cmds) await this.send(c);
  }

  // Resolves with the first controller call (seen or still to come) that matches.
  waitCall(match, ms = 5000) {
    const seen = this.calls.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no matching controller call; saw ' + JSON.stringify(this.calls))), ms);
      this.callWaiters.push((call) => {
        if (!match(call)) return false;
        clearTimeout(timer);
        resolve(call);
        return true;
      });
    });
  }

  // Ends the fixture by closing its input. A fixture that did not end cleanly
  // (a crash, or a sanitizer's report) fails the test that stops it.
  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    const { code, signal } = await this.exited;
    clearTimeout(timer);
    if (code !== 0) throw new Error(`station_fixture ended with ${code ?? signal}: ${this.stderr}`);
  }
}

export async function launchBrowser({ args = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'station-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    // A zone with an offset, so a page that ignored the stamps' offsets would show it.
    timezoneId: 'America/New_York',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...args],
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// Opens a page and records every script error and dialog, so a test can prove
// that nothing it fed the page ran as code.
export async function openPage(context, url, { viewport, colorScheme, clock } = {}) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  // Anything the station's content policy refused is a fault of the page.
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) page.errors.push('policy: ' + m.text());
  });
  await page.exposeFunction('reportPolicyViolation', (what) => page.errors.push('policy: ' + what));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.reportPolicyViolation(e.violatedDirective + ' ' + e.blockedURI);
    });
    // The page's event streams, so that sendRaw can hand it a record the
    // station itself would never write.
    const Native = window.EventSource;
    window.stationSources = [];
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        window.stationSources.push(this);
      }
    };
  });
  page.on('dialog', (d) => {
    page.errors.push('dialog: ' + d.message());
    d.dismiss().catch(() => {});
  });
  if (viewport) await page.setViewportSize(viewport);
  if (colorScheme) await page.emulateMedia({ colorScheme });
  if (clock) await page.clock.install();
  await page.goto(url);
  return page;
}

// Hands the page one record as if its newest event stream had carried it: for
// what the station's typed records cannot say (a word from another version of
// the station, markup where a fixed word belongs). Follow it with settle().
export async function sendRaw(page, record) {
  await page.evaluate((data) => {
    window.stationSources.at(-1).dispatchEvent(new MessageEvent('station', { data }));
  }, JSON.stringify(record));
}

// Waits until the page has drawn the snapshot (the first status record).
export async function waitConnected(page) {
  await page.waitForFunction(() => {
    const sub = document.getElementById('top-sub');
    return sub && sub.textContent !== 'Connecting to the station agent';
  });
}

export function isoIn(ms) {
  return new Date(Date.now() + ms).toISOString().replace(/\.\d+Z$/, 'Z');
}

export function saveScreenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  return page.screenshot({ path: path.join(SCREENSHOTS, name) });
}

// WCAG relative luminance and contrast ratio of two #RRGGBB or rgb() colours.
export function parseColor(c) {
  const s = c.trim();
  if (s.startsWith('#')) return [1, 3, 5].map((i) => parseInt(s.slice(i, i + 2), 16));
  const m = s.match(/rgba?\(([^)]+)\)/);
  if (!m) throw new Error('not a colour: ' + c);
  return m[1].split(/[ ,/]+/).filter(Boolean).slice(0, 3).map(Number);
}

export function luminance(c) {
  const [r, g, b] = parseColor(c).map((v) => {
    const x = v / 255;
    return x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// Stops the page's clock (installed by openPage({clock: true})) at a whole
// second a little ahead, and returns that time: countdowns are then exact, and
// page.clock.runFor() moves them on.
export async function freezeClock(page) {
  const at = Math.ceil((Date.now() + 2000) / 1000) * 1000;
  await page.clock.pauseAt(at);
  return at;
}

export function iso(ms) {
  return new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z');
}

// Records reach a page in the order they were published, so once a log line
// published after them shows in the live feed, the page has drawn them all.
let syncs = 0;
export async function settle(fx, ...pages) {
  const line = `settle ${++syncs}`;
  await fx.send({ op: 'log', line });
  for (const page of pages) {
    await page.waitForFunction((l) => document.getElementById('feed')?.firstElementChild?.textContent === l, line);
  }
}
