// The Batch Void screen while a batch grows to 100 vials: the real station
// server publishes one batch record per vial (each with every row so far, as
// the station does), and the page is traced while it draws them. Reports the
// longest task on the page's main thread, by CPU time and by wall time, at a
// counter's pace (one vial every 150 ms) and flat out (every record at once),
// and the long tasks (over 50 ms) the browser itself saw.
//
//   node bench/web/batch.mjs [path/to/station_fixture]
// (BENCH_DETAIL=1 also prints what the longest task spent its time on)
// (default: build/linux/tests/browser/station_fixture, or $STATION_FIXTURE)
// Exits 1 when a task took 50 ms of CPU time or more, or the table is wrong.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
process.env.STATION_FIXTURE = process.argv[2] || process.env.STATION_FIXTURE ||
  path.join(root, 'build', 'linux', 'tests', 'browser', 'station_fixture');
const { Fixture, launchBrowser, settle, waitConnected } = await import(path.join(root, 'tests', 'browser', 'harness.mjs'));

const VIALS = 100;

const row = (i) => ({
  serial: `${(i % 9) + 1}K3M${String(i).padStart(4, '0')}`, status: i % 17 === 0 ? 'failed' : i % 11 === 0 ? 'queued' : 'voided',
  rx: String(1234000 + i), message: i % 17 === 0 ? 'The cloud has no binding for this serial.' : '',
  ts: new Date(Date.UTC(2025, 2, 4, 14, 0, i)).toISOString().replace(/\.\d+Z$/, 'Z'),
});

function record(n) {
  const rows = Array.from({ length: n }, (_, i) => row(i + 1));
  const count = (s) => rows.filter((r) => r.status === s).length;
  return { op: 'batch', running: true, reason: 'returned_to_stock', reason_label: 'Returned to stock', voided: count('voided'),
    queued: count('queued'), failed: count('failed'), rows, message: `Serial ${rows.at(-1)?.serial ?? ''} retired.` };
}

async function readTrace(cdp) {
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  const { stream } = await complete;
  let trace = '';
  for (;;) {
    const chunk = await cdp.send('IO.read', { handle: stream });
    trace += chunk.data;
    if (chunk.eof) break;
  }
  await cdp.send('IO.close', { handle: stream });
  return JSON.parse(trace).traceEvents;
}

const fx = await Fixture.start(['--controls', '--tap']);
const browser = await launchBrowser();
let failed = false;
try {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longTasks.push(Math.round(e.duration));
    }).observe({ type: 'longtask' });
  });
  await page.goto(fx.url);
  await waitConnected(page);
  await page.getByRole('button', { name: 'Batch Void' }).click();
  const cdp = await browser.newCDPSession(page);

  for (const [label, paceMs] of [['one vial every 150 ms', 150], ['flat out', 0]]) {
    await fx.send({ op: 'batch', running: false, voided: 0, queued: 0, failed: 0 });
    await settle(fx, page);
    await page.evaluate(() => {
      window.longTasks = [];
    });
    await cdp.send('Tracing.start', { categories: 'toplevel,devtools.timeline', transferMode: 'ReturnAsStream' });
    const t0 = Date.now();
    for (let n = 1; n <= VIALS; n++) {
      await fx.send(record(n));
      if (paceMs) await new Promise((r) => setTimeout(r, paceMs));
    }
    await settle(fx, page);
    const drawnMs = Date.now() - t0;
    const events = await readTrace(cdp);
    // The page's main thread is the one that runs app.js.
    const own = events.find((e) => e.name === 'FunctionCall' && String(e.args?.data?.url).endsWith('/assets/app.js'));
    const tasks = events.filter((e) => own && e.pid === own.pid && e.tid === own.tid && e.ph === 'X' &&
      e.name === 'ThreadControllerImpl::RunTask' && e.tdur !== undefined);
    const cpu = tasks.map((t) => t.tdur / 1000).sort((a, b) => b - a);
    const wall = tasks.map((t) => t.dur / 1000).sort((a, b) => b - a);
    const m = await page.evaluate(() => ({
      long: window.longTasks.slice(),
      rows: document.querySelectorAll('#batch-rows tr').length,
      newest: document.querySelector('#batch-rows tr td:nth-child(2)')?.textContent,
      voided: document.getElementById('batch-voided').textContent,
    }));
    if (process.env.BENCH_DETAIL && tasks.length) {
      // What the longest task spent its time on.
      const top = tasks.reduce((a, b) => (b.tdur > a.tdur ? b : a));
      const inside = events.filter((e) => e.pid === own.pid && e.tid === own.tid && e.ph === 'X' && e !== top &&
        e.ts >= top.ts && e.ts < top.ts + top.dur);
      inside.sort((a, b) => (b.tdur ?? b.dur) - (a.tdur ?? a.dur));
      console.log('  longest task: ' + inside.slice(0, 6).map((e) => `${e.name} ${((e.tdur ?? e.dur) / 1000).toFixed(1)} ms`).join('; '));
    }
    const fmt = (xs) => xs.slice(0, 3).map((v) => v.toFixed(1)).join(', ');
    console.log(`${label}: ${VIALS} records drawn in ${drawnMs} ms; ${tasks.length} tasks on the page's main thread; ` +
      `longest by CPU time ${fmt(cpu)} ms; by wall time ${fmt(wall)} ms; long tasks seen by the page: [${m.long.join(', ')}]; ` +
      `table ${m.rows} rows, newest ${m.newest}, ${m.voided} retired`);
    if (!tasks.length || cpu[0] >= 50 || m.rows !== VIALS || m.newest !== row(VIALS).serial) failed = true;
  }
} finally {
  await browser.close();
  await fx.stop();
}
process.exitCode = failed ? 1 : 0;
