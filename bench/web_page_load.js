'use strict';
// How long the web page takes to show 1,000 entries, measured in headless
// chromium on loopback: from the start of the navigation to the moment the
// table holds every row (the page's own clock, performance.now()). The
// first load fetches the page's assets; the later ones find them cached,
// as an operator's browser does. Prints the median of each.
//
// Run: node bench/web_page_load.js [build directory]   (after make test,
// which installs puppeteer-core into <build>/node)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const build = path.resolve(process.argv[2] || path.join(__dirname, '../build'));
// The harness and puppeteer-core resolve their packages from the build tree.
process.env.NODE_PATH = path.join(build, 'node/node_modules');
require('node:module').Module._initPaths();
process.env.TASKFIND_BIN = process.env.TASKFIND_BIN || path.join(build, 'taskfind');
const h = require('../tests/e2e/harness');
const browserSupport = require('../tests/e2e/browser');

const ENTRIES = 1000;
const LOADS = 7;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const fixture = fs.readFileSync(path.join(__dirname, '../tests/e2e/fixtures/ct1.wl'));
  const files = {};
  for (let i = 0; i < ENTRIES; ++i) files[`entry${String(i).padStart(4, '0')}.wl`] = fixture;
  const base = h.makeDatabase({ WLM: files });
  const httpPort = await h.freePort();
  const server = await h.startServer({ db: base, readyAe: 'WLM', args: ['--cache', '--quiet', '--http-port',
    String(httpPort)] });
  const chromium = browserSupport.findChromium();
  if (!chromium) throw new Error('chromium not found: install it with: sudo apt-get install chromium');
  const { browser, page } = await browserSupport.open(chromium);
  const times = [];
  try {
    for (let i = 0; i < LOADS; ++i) {
      await page.goto(`http://127.0.0.1:${httpPort}/?worklist=WLM&date=any`);
      const shown = await page.waitForFunction((n) => document.querySelectorAll('#entries tbody tr').length === n
        && performance.now(), { polling: 'raf', timeout: 30000 }, ENTRIES);
      times.push(await shown.jsonValue());
    }
  } finally {
    await browser.close();
    await server.stop();
    fs.rmSync(base, { recursive: true, force: true });
  }
  console.log(`web page with ${ENTRIES} entries: first load ${times[0].toFixed(0)} ms, `
    + `cached loads median ${median(times.slice(1)).toFixed(0)} ms (of ${LOADS - 1}), on ${os.cpus().length} cores`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
