// The scanner setup sheet as the program writes it: `pellion-station setup
// --sheet` puts it where asked and opens it; every barcode on it reads back
// with zbar; in Chromium both barcodes of each card sit side by side, and the
// page and its print layout are photographed.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, SCREENSHOTS } from './harness.mjs';

const STATION = process.env.STATION_PROGRAM;
const COMMANDS = ['TRMUSB130.', 'VSUFCR.', 'PAP124.', 'DEFALT.'];

function run(program, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, stdout, stderr }));
  });
}

async function waitForFile(file) {
  for (let i = 0; i < 200 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 50));
  return fs.readFileSync(file, 'utf8');
}

describe('scanner setup sheet', () => {
  let dir;
  let sheet;
  let result;
  let opened;

  before(async () => {
    assert.ok(STATION, 'STATION_PROGRAM is not set: run this test through ctest');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'setup-sheet-'));
    sheet = path.join(dir, 'barcodes here.html');
    // The browser the program opens is a script that notes the address.
    const browser = path.join(dir, 'browser.sh');
    fs.writeFileSync(browser, `#!/bin/sh\nprintf '%s' "$1" > '${dir}/opened.tmp' && mv '${dir}/opened.tmp' '${dir}/opened'\n`, { mode: 0o755 });
    result = await run(STATION, ['setup', '--sheet', '--sheet-path', sheet], { ...process.env, BROWSER: browser });
    opened = await waitForFile(path.join(dir, 'opened'));
  });

  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('is written where --sheet-path says, its path printed and opened', () => {
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stdout, `Barcode sheet: ${sheet}\n`);
    assert.equal(result.stderr, '');
    assert.ok(fs.statSync(sheet).isFile());
    assert.equal(opened, `file://${sheet}`);
  });

  it('has barcodes that zbar reads as the commands, with FNC3 and without', () => {
    const svgs = fs.readFileSync(sheet, 'utf8').match(/<svg[\s\S]*?<\/svg>/g);
    assert.equal(svgs.length, 8);
    const read = svgs.map((svg, i) => {
      const svgFile = path.join(dir, `bar${i}.svg`);
      const png = path.join(dir, `bar${i}.png`);
      fs.writeFileSync(svgFile, svg);
      execFileSync('rsvg-convert', [svgFile, '-o', png]);
      // zbar complains on standard error when there is no system bus; only its answer counts.
      return execFileSync('zbarimg', ['-q', '--raw', png], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    });
    assert.deepEqual(read, COMMANDS.flatMap((c) => [c, c]));
    // The first of each pair carries the FNC3: one symbol more.
    const widths = svgs.map((s) => Number(s.match(/ width="(\d+)"/)[1]));
    for (let i = 0; i < 8; i += 2) assert.equal(widths[i] - widths[i + 1], 22);
  });

  it('shows both barcodes of each card side by side, and a print layout', async () => {
    const context = await launchBrowser();
    try {
      const page = await openPage(context, `file://${sheet}`, { viewport: { width: 1000, height: 800 } });
      const cards = await page.$$eval('.card', (els) =>
        els.map((card) => ({
          title: card.querySelector('h2').textContent,
          bars: [...card.querySelectorAll('.bar')].map((bar) => {
            const svg = bar.querySelector('svg').getBoundingClientRect();
            return {
              x: svg.x, y: svg.y, width: svg.width, height: svg.height,
              caption: bar.querySelector('.cap').textContent,
              visible: getComputedStyle(bar).visibility === 'visible' && Number(getComputedStyle(bar).opacity) > 0.5,
            };
          }),
        })),
      );
      assert.deepEqual(cards.map((c) => c.title), ['1. USB Serial Emulation', '2. Add a CR after every scan',
        'Roll back: USB Keyboard (PC)', 'Recover: factory defaults', 'After scanning']);
      for (const card of cards.slice(0, 4)) {
        const [first, second] = card.bars;
        assert.equal(card.bars.length, 2, card.title);
        assert.ok(first.visible && second.visible, card.title);
        assert.equal(first.caption, 'try this one first');
        assert.equal(second.caption, 'if the first one does nothing');
        assert.equal(first.y, second.y, `${card.title}: on one line`);
        assert.ok(second.x >= first.x + first.width + 24 - 0.5, `${card.title}: second to the right, 24 px apart`);
      }
      const vsufcr = cards[1].bars[0];
      assert.deepEqual([vsufcr.width, vsufcr.height], [294, 96]);
      fs.mkdirSync(SCREENSHOTS, { recursive: true });
      await page.screenshot({ path: path.join(SCREENSHOTS, 'setup-sheet.png'), fullPage: true });

      await page.emulateMedia({ media: 'print' });
      const padding = await page.$eval('body', (b) => getComputedStyle(b).paddingTop);
      assert.equal(padding, '12px');
      await page.setViewportSize({ width: 794, height: 1123 }); // A4 at 96 dpi
      await page.screenshot({ path: path.join(SCREENSHOTS, 'setup-sheet-print.png'), fullPage: true });
      assert.deepEqual(page.errors, []);
    } finally {
      await context.close();
    }
  });
});
