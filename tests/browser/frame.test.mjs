// The station's pages under their content policy: another site can neither
// frame them nor reach them under a host name of its own.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { Fixture, launchBrowser } from './harness.mjs';

let fx;
let browser;
let other;
let otherUrl;

before(async () => {
  fx = await Fixture.start(['--controls', '--tap']);
  // A name that resolves to this machine, as a rebinding attacker's would.
  browser = await launchBrowser({ args: ['--host-resolver-rules=MAP rebound.test 127.0.0.1'] });
  // Another origin (another port on the same machine) whose page frames the station's pages.
  other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>other</title>
<iframe id="station" src="${fx.url}"></iframe><iframe id="mini" src="${fx.url}mini"></iframe>`);
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  otherUrl = `http://127.0.0.1:${other.address().port}/`;
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (other ? other.close(resolve) : resolve()));
  await fx?.stop();
});

describe('content policy', () => {
  it('sends the policy with every page and asset', async () => {
    for (const path of ['', 'mini', 'assets/app.js', 'assets/mini.js', 'assets/station.css', 'assets/icon.svg', 'assets/timing.js']) {
      const res = await fetch(fx.url + path);
      assert.equal(res.status, 200, path);
      const policy = res.headers.get('content-security-policy') || '';
      assert.match(policy, /(^|;\s*)frame-ancestors 'self'(;|$)/, path);
      assert.match(policy, /(^|;\s*)script-src 'self'(;|$)/, path);
      assert.match(policy, /(^|;\s*)default-src 'none'(;|$)/, path);
      assert.equal(res.headers.get('x-frame-options'), 'SAMEORIGIN', path);
    }
  });

  it('keeps the pages out of a frame on another origin', async () => {
    const page = await browser.newPage();
    const refusals = [];
    page.on('console', (m) => {
      if (/frame-ancestors|X-Frame-Options/i.test(m.text())) refusals.push(m.text());
    });
    const pagesBefore = await streams();
    await page.goto(otherUrl);
    // Each frame ends on the browser's error page, never on the station page.
    const deadline = Date.now() + 15000;
    let urls = [];
    for (;;) {
      urls = page.frames().filter((f) => f !== page.mainFrame()).map((f) => f.url());
      if (urls.length === 2 && urls.every((u) => u.startsWith('chrome-error:'))) break;
      assert.ok(Date.now() < deadline, 'frames: ' + JSON.stringify(urls));
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(refusals.length >= 1, 'no refusal in the console');
    // No script of a framed page ran: no event stream was opened for one.
    assert.equal(await streams(), pagesBefore);
    await page.close();
  });

  it('answers a page under another host name with a refusal', async () => {
    const page = await browser.newPage();
    for (const path of ['', 'mini', 'events', 'assets/app.js']) {
      const res = await page.goto(`http://rebound.test:${fx.port}/${path}`);
      assert.equal(res.status(), 403, path);
      assert.match(await res.text(), /this request did not come from the station's own address/, path);
    }
    await page.close();
  });
});

// How many pages have the event stream open, as the fixture counts them.
async function streams() {
  const before = fx.calls.length;
  await fx.send({ op: 'pages' });
  // The fixture prints the count before its answer, so it is in by now.
  return fx.calls.slice(before).find((c) => c.call === 'pages').n;
}
