'use strict';
// A headless chromium for the web page's tests and benchmark, driven by
// puppeteer-core (which brings no browser of its own).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Chromium from $CHROMIUM, else the first on PATH.
function findChromium() {
  if (process.env.CHROMIUM && fs.existsSync(process.env.CHROMIUM)) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  return null;
}

// Opens a page that records console errors, failed requests and answers
// of 400 and above ("METHOD status /path").
async function open(executablePath) {
  const puppeteer = require('puppeteer-core');
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1280,800'];
  // Chromium refuses to start as root with its sandbox on; users never run it so.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, headless: true, userDataDir, args,
    defaultViewport: { width: 1280, height: 800 }, timeout: 30000 });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  const page = await browser.newPage();
  page.setDefaultTimeout(10000);
  const problems = { consoleErrors: [], failedRequests: [], errorResponses: [] };
  page.on('console', (message) => { if (message.type() === 'error') problems.consoleErrors.push(message.text()); });
  page.on('pageerror', (error) => problems.consoleErrors.push(String(error)));
  page.on('requestfailed', (request) => problems.failedRequests.push(`${request.method()} ${request.url()}`));
  page.on('response', (response) => {
    if (response.status() >= 400) {
      problems.errorResponses.push(`${response.request().method()} ${response.status()} ${new URL(response.url()).pathname}`);
    }
  });
  return { browser, page, problems };
}

module.exports = { findChromium, open };
