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
const { Fixture, launchBrowser, settle, waitConnected } = await import(path.join(root, 'tests', 'browser', 'harness.mjs'));

const BURSTS = 5;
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
    await settle(fx, page);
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
  const got = await counter.evaluate(() => window.got);
  console.table(rows);
  console.log(`records delivered to a bare listener: ${got.log} log, ${got.state} state (published ${BURSTS * 500} of each)`);
  const worst = Math.max(...rows.map((r) => r.longest_ms));
  console.log(worst > 50 ? `FAIL: a task blocked the page for ${worst} ms` : 'no task over 50 ms while the bursts were drawn');
  process.exitCode = worst > 50 || rows.some((r) => r.feed_lines > 300 || r.activity_rows > 300) ? 1 : 0;
} finally {
  await browser.close();
  await fx.stop();
}
