// The station page under a burst: 1,000 log and state records published by the
// real station server within one second, three times over. Reports the long
// tasks the browser saw on the page's main thread (the long-task observer
// reports every task over 50 ms), the same for the pop-up card and for a bare
// listener (the machine's own share), how many lines the feed and the Activity
// table hold afterwards, and the page's element count after each burst.
//
//   node bench/web/burst.mjs [path/to/station_fixture]
// (default: build/linux/tests/browser/station_fixture, or $STATION_FIXTURE)
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
process.env.STATION_FIXTURE = process.argv[2] || process.env.STATION_FIXTURE ||
  path.join(root, 'build', 'linux', 'tests', 'browser', 'station_fixture');
const { Fixture, launchBrowser, waitConnected } = await import(path.join(root, 'tests', 'browser', 'harness.mjs'));

const BURSTS = 5;

// A page that falls 64 records behind loses records (the server drops them for
// that page only), the marker line among them; so it is sent until one shows.
async function caughtUp(page) {
  for (let i = 0; ; i++) {
    const line = `caught up ${Date.now()} ${i}`;
    await fx.send({ op: 'log', line });
    try {
      await page.waitForFunction((l) => document.getElementById('feed').firstElementChild?.textContent === l, line, { timeout: 2000 });
      return;
    } catch (e) {
      if (i === 9) throw e;
    }
  }
}
const fx = await Fixture.start();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longTasks.push(Math.round(e.duration));
    }).observe({ type: 'longtask', buffered: true });
  });
  // A bare listener on a page of its own shows how many records the server
  // delivered, and its long tasks are the machine's share (a busy machine
  // stalls every page), to tell apart from the station page's own.
  const counter = await browser.newPage();
  await counter.goto(fx.url + 'assets/station.css');
  await counter.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longTasks.push(Math.round(e.duration));
    }).observe({ type: 'longtask' });
    window.got = { log: 0, state: 0 };
    new EventSource('/events').addEventListener('station', (e) => {
      const t = JSON.parse(e.data).type;
      if (t in window.got) window.got[t] += 1;
    });
  });
  const mini = await browser.newPage();
  await mini.setViewportSize({ width: 390, height: 260 });
  await mini.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longTasks.push(Math.round(e.duration));
    }).observe({ type: 'longtask' });
  });
  await mini.goto(fx.url + 'mini');
  await page.goto(fx.url);
  await waitConnected(page);
  await page.waitForTimeout(500);
  const before = await page.evaluate(() => ({ tasks: window.longTasks.slice(), nodes: document.getElementsByTagName('*').length }));
  console.log(`page loaded: ${before.nodes} elements, long tasks during load: [${before.tasks.join(', ')}] ms`);

  const rows = [];
  for (let i = 1; i <= BURSTS; i++) {
    for (const p of [page, mini, counter]) {
      await p.evaluate(() => {
        window.longTasks = [];
      });
    }
    const t0 = Date.now();
    await fx.send({ op: 'burst', logs: 500, states: 500, ms: 1000 });
    const published = Date.now() - t0;
    await caughtUp(page);
    const drawn = Date.now() - t0;
    await page.waitForTimeout(300);
    const m = await page.evaluate(() => ({
      tasks: window.longTasks.slice(),
      feed: document.querySelectorAll('#feed li').length,
      activity: document.querySelectorAll('#activity-rows tr').length,
      nodes: document.getElementsByTagName('*').length,
      heap: performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1024) : null,
    }));
    const max = m.tasks.length ? Math.max(...m.tasks) : 0;
    const bare = await counter.evaluate(() => window.longTasks.slice());
    const card = await mini.evaluate(() => window.longTasks.slice());
    rows.push({ burst: i, published_ms: published, drawn_ms: drawn, long_tasks: m.tasks.length, longest_ms: max,
      mini_long_tasks: card.length, mini_longest_ms: card.length ? Math.max(...card) : 0,
      bare_long_tasks: bare.length, bare_longest_ms: bare.length ? Math.max(...bare) : 0,
      feed_lines: m.feed, activity_rows: m.activity, elements: m.nodes, heap_kib: m.heap });
  }
  // One more burst under the browser's tracer: each task's own CPU time on
  // the page's main thread, which a busy machine does not inflate the way it
  // inflates wall time (the long-task figures above).
  const cdp = await browser.newCDPSession(page);
  await cdp.send('Tracing.start', { categories: 'toplevel,devtools.timeline', transferMode: 'ReturnAsStream' });
  await fx.send({ op: 'burst', logs: 500, states: 500, ms: 1000 });
  await caughtUp(page);
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  const { stream } = await complete;
  let trace = '';
  for (;;) {
    const chunk = await cdp.send('IO.read', { handle: stream });
    trace += chunk.data;
    if (chunk.eof) break;
  }
  const events = JSON.parse(trace).traceEvents;
  // The page's main thread is the one that runs app.js.
  const own = events.find((e) => e.name === 'FunctionCall' && String(e.args?.data?.url).endsWith('/assets/app.js'));
  const tasks = events.filter((e) => own && e.pid === own.pid && e.tid === own.tid && e.ph === 'X' &&
    e.name === 'ThreadControllerImpl::RunTask' && e.tdur !== undefined);
  const cpu = tasks.map((t) => t.tdur / 1000).sort((a, b) => b - a);
  const wall = tasks.map((t) => t.dur / 1000).sort((a, b) => b - a);
  console.log(`traced burst: ${tasks.length} tasks on the page's main thread; longest by CPU time ` +
    `${cpu.slice(0, 3).map((v) => v.toFixed(1)).join(', ')} ms; longest by wall time ${wall.slice(0, 3).map((v) => v.toFixed(1)).join(', ')} ms`);

  const got = await counter.evaluate(() => window.got);
  console.table(rows);
  console.log(`records delivered to a bare listener: ${got.log} log, ${got.state} state (published ${(BURSTS + 1) * 500} of each, and a few marker lines)`);
  const worst = Math.max(...rows.map((r) => r.longest_ms));
  console.log(worst > 50 ? `a task held the page for ${worst} ms of wall time (compare the bare listener's on a busy machine)`
    : 'no task over 50 ms while the bursts were drawn');
  process.exitCode = cpu[0] > 50 || rows.some((r) => r.feed_lines > 300 || r.activity_rows > 300) ? 1 : 0;
} finally {
  await browser.close();
  await fx.stop();
}
