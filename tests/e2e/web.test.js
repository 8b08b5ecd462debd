'use strict';
// The operators' web page in a real browser: Debian's chromium, headless,
// driven by puppeteer-core, against the real taskfind over entries written
// by the real taskfind-worklist; C-FIND answers come from taskfind-query.
// Screenshots of the main views are kept in the build tree.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const h = require('./harness');
const browserSupport = require('./browser');
const mpps = require('./mpps_cases');

const WORKLIST_BIN = process.env.TASKFIND_WORKLIST_BIN || path.join(__dirname, '../../build/taskfind-worklist');
const QUERY_BIN = process.env.QUERY_BIN || path.join(__dirname, '../../build/taskfind-query');
const SHOTS = path.join(process.env.TASKFIND_BINARY_DIR || path.join(__dirname, '../../build'), 'web-screenshots');
const TOKEN = 'web-test-token-0123456789';

function day(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}${String(d.getDate()).padStart(2, '0')}`;
}

function addEntry(dir, entry) {
  const keys = Object.entries(entry).flatMap(([k, v]) => ['--key', `${k}=${v}`]);
  execFileSync(WORKLIST_BIN, ['add', dir, ...keys], { stdio: 'pipe' });
}

function query(port, keys) {
  return new Promise((resolve) => {
    execFile(QUERY_BIN, ['--call', 'WLM', '--json', '-to', '10', ...keys.flatMap((k) => ['-k', k]), '127.0.0.1',
      String(port)], { timeout: 20000 }, (error, stdout) => resolve(stdout.split('\n').filter((l) => l.trim())
      .map((l) => JSON.parse(l))));
  });
}

const patientIds = (responses) => responses.map((r) => r['00100020'].Value[0]).sort();

test('the web page shows, filters, adds and removes entries', async (t) => {
  const chromium = browserSupport.findChromium();
  assert.ok(chromium, 'chromium not found: install it with: sudo apt-get install chromium');

  const base = h.makeDatabase({ WLM: {} });
  const dir = path.join(base, 'WLM');
  const step = (modality, station, date, time) => ({ Modality: modality, ScheduledStationAETitle: station,
    ScheduledProcedureStepStartDate: date, ScheduledProcedureStepStartTime: time });
  addEntry(dir, { PatientName: 'Müller^Anna', PatientID: '1001', AccessionNumber: 'A1',
    StudyInstanceUID: '1.2.840.99.1001', RequestedProcedureDescription: 'CT head',
    ...step('CT', 'CT1', day(0), '090000'), ScheduledProcedureStepID: 'SPS1' });
  addEntry(dir, { PatientName: 'Doe^John', PatientID: '1002', AccessionNumber: 'A2',
    RequestedProcedureDescription: 'MR knee', ...step('MR', 'MR1', day(0), '103000') });
  addEntry(dir, { PatientName: 'Roe^Jane', PatientID: '1003', AccessionNumber: 'A3',
    RequestedProcedureDescription: 'CT chest', ...step('CT', 'CT2', day(1), '080000') });
  addEntry(dir, { PatientName: '<script>window.__injected=1</script>^X', PatientID: '1004', AccessionNumber: 'A4',
    ...step('CT', 'CT1', day(0), '110000') });

  const tokens = path.join(base, 'tokens');
  fs.writeFileSync(tokens, `${TOKEN}\n`);
  const httpPort = await h.freePort();
  const server = await h.startServer({ db: base, readyAe: 'WLM',
    args: ['--mpps', '--http-port', String(httpPort), '--http-token-file', tokens] });
  t.after(() => server.stop());

  fs.mkdirSync(SHOTS, { recursive: true });
  const { browser, page, problems } = await browserSupport.open(chromium);
  t.after(() => browser.close());
  const url = `http://127.0.0.1:${httpPort}`;
  const rowsIds = () => page.$$eval('#entries tbody tr', (rows) => rows.map((r) => r.cells[1].textContent));

  // The scanner has started Mrs Müller's exam.
  const [created] = await mpps.exchange(server, [mpps.nCreate('1.2.840.99.1001.7',
    mpps.creation({ study: '1.2.840.99.1001', step: 'SPS1' }))]);
  assert.equal(created.status, 0);

  // Today's schedule, sorted by start time.
  await page.goto(`${url}/?worklist=WLM`);
  await page.waitForFunction(() => document.querySelectorAll('#entries tbody tr').length === 3);
  assert.deepEqual(await rowsIds(), ['1001', '1002', '1004']);
  assert.equal(await page.$eval('#entries tbody tr', (r) => r.cells[0].textContent), 'Müller, Anna');
  assert.equal(await page.$eval('#entries tbody tr .badge', (e) => e.textContent), 'STARTED');
  assert.match(await page.$eval('#status-ready', (e) => e.textContent), /ready/i);
  await page.screenshot({ path: path.join(SHOTS, 'worklist.png') });

  // Its details show the performed step.
  await page.click('#entries tbody tr');
  await page.waitForFunction(() => !document.getElementById('details-performed').hidden);
  assert.match(await page.$eval('#details-performed-tree', (e) => e.textContent), /1\.2\.840\.99\.1001\.7IN PROGRESS/);
  await page.click('#details [data-close]');

  // A patient name holding markup is text, never markup.
  const injected = await page.evaluate(() => ({
    text: [...document.querySelectorAll('#entries tbody td')].some((td) => td.textContent.includes('<script>')),
    elements: document.querySelectorAll('#entries script').length,
    ran: window.__injected === 1,
  }));
  assert.deepEqual(injected, { text: true, elements: 0, ran: false });

  // Filters: the station, then tomorrow; both end up in the URL.
  await page.type('#filter-station', 'CT1');
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => document.querySelectorAll('#entries tbody tr').length === 2);
  assert.deepEqual(await rowsIds(), ['1001', '1004']);
  await page.$eval('#filter-station', (e) => { e.value = ''; });
  await page.select('#filter-date', 'tomorrow');
  await page.waitForFunction(() => document.querySelectorAll('#entries tbody tr').length === 1);
  assert.deepEqual(await rowsIds(), ['1003']);
  assert.match(page.url(), /date=tomorrow/);
  await page.select('#filter-modality', 'MR');
  await page.waitForFunction(() => !document.getElementById('empty').hidden);
  assert.match(await page.$eval('#empty', (e) => e.textContent), /No entry matches these filters/);
  await page.screenshot({ path: path.join(SHOTS, 'filtered-empty.png') });
  await page.select('#filter-modality', '');
  await page.select('#filter-date', 'today');
  await page.waitForFunction(() => document.querySelectorAll('#entries tbody tr').length === 3);

  // Writes need the token; it stays in the session, never in the URL.
  assert.equal(await page.$eval('#add-open', (e) => e.hidden), true);
  await page.type('#token', TOKEN);
  await page.click('#token-save');
  await page.waitForFunction(() => !document.getElementById('add-open').hidden);
  assert.doesNotMatch(page.url(), new RegExp(TOKEN));

  // An invalid birth date is refused by the API beside its field.
  const fill = async (fields) => {
    for (const [id, value] of Object.entries(fields)) {
      await page.$eval(id, (e, v) => { e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); }, value);
    }
  };
  await page.click('#add-open');
  await fill({ '#add-name': 'Walk^In', '#add-id': '2001', '#add-accession': 'W1', '#add-station': 'CT1',
    '#add-time': '12:00', '#add-birth': '20240-01-01' });
  await page.click('#add-submit');
  await page.waitForFunction(() => document.getElementById('add-birth-error').textContent !== '');
  assert.equal(await page.$eval('#add-birth', (e) => e.getAttribute('aria-invalid')), 'true');
  await page.screenshot({ path: path.join(SHOTS, 'add-refused.png') });

  // Corrected, the entry is added, shown at once, and found by a C-FIND.
  await fill({ '#add-birth': '1980-02-03' });
  await page.click('#add-submit');
  await page.waitForFunction(() => !document.getElementById('add').open);
  await page.waitForFunction(() => document.querySelectorAll('#entries tbody tr').length === 4);
  assert.deepEqual(await rowsIds(), ['1001', '1002', '1004', '2001']);
  assert.deepEqual(patientIds(await query(server.port, ['PatientID=2001', 'PatientName'])), ['2001']);

  // Details, then removal with a confirmation.
  await page.click('#entries tbody tr:last-child');
  await page.waitForFunction(() => document.getElementById('details').open);
  assert.match(await page.$eval('#details-tree', (e) => e.textContent), /PatientName\(0010,0010\)PN/);
  assert.match(await page.$eval('#details-where', (e) => e.textContent), /WLM/);
  await page.screenshot({ path: path.join(SHOTS, 'details.png') });
  await page.click('#details-remove');
  await page.waitForFunction(() => document.getElementById('confirm').open);
  await page.click('#confirm-yes');
  await page.waitForFunction(() => document.querySelectorAll('#entries tbody tr').length === 3);
  assert.deepEqual(patientIds(await query(server.port, ['PatientID=2001', 'PatientName'])), []);

  // Nothing failed but the one refusal the test asked for.
  assert.deepEqual(problems.failedRequests, []);
  assert.deepEqual(problems.errorResponses, ['POST 400 /api/v1/worklists/WLM/entries']);
  assert.deepEqual(problems.consoleErrors.filter((m) => !/status of 400/.test(m)), []);
});
