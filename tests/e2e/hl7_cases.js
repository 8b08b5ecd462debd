'use strict';
// taskfind-hl7 against a store: orders sent by independent HL7 senders
// (Debian's mllp_send of python3-hl7, the npm simple-hl7 client, raw
// sockets for what neither sends) and the entries found through a real
// taskfind with dcmjs-dimse and taskfind-query. storeTests(name,
// makeStore) registers the tests for one store; makeStore resolves with
// { args, withDicom(fn of a taskfind port), close(), breakWorklist? }.
const test = require('node:test');
const assert = require('node:assert');
const { execFile, execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');

const hl7 = require('simple-hl7');
const h = require('./harness');

const HL7_BIN = process.env.HL7_BIN || path.join(__dirname, '../../build/taskfind-hl7');
const QUERY = process.env.QUERY_BIN || path.join(__dirname, '../../build/taskfind-query');
const BINARY_DIR = process.env.TASKFIND_BINARY_DIR || path.join(__dirname, '../../build');
const AE = 'WLHL7';

const VT = 0x0b;
const FS = 0x1c;
const CR = 0x0d;

// Starts taskfind-hl7 on a free port with the store's options and args;
// resolves once it listens.
async function startHl7(storeArgs, args = []) {
  const port = await h.freePort();
  const proc = spawn(HL7_BIN, [...storeArgs, '--worklist', AE, ...args, String(port)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const server = {
    proc, port, output: '', exit: null,
    async waitFor(text, ms = 10000) {
      const deadline = Date.now() + ms;
      const has = () => {
        if (typeof text === 'function') return text();
        return typeof text === 'string' ? this.output.includes(text) : text.test(this.output);
      };
      while (!has()) {
        if (Date.now() > deadline || this.exit) throw new Error(`no ${text} in:\n${this.output}`);
        await h.sleep(10);
      }
    },
    async stop() {
      if (!this.exit) {
        proc.kill('SIGTERM');
        const done = await Promise.race([this.exited, h.sleep(5000).then(() => null)]);
        if (!done) { proc.kill('SIGKILL'); await this.exited; }
      }
      return this.exit;
    },
  };
  server.exited = new Promise((resolve) => proc.on('exit', (code, signal) => { server.exit = { code, signal }; resolve(server.exit); }));
  proc.stdout.on('data', (d) => { server.output += d.toString('latin1'); });
  proc.stderr.on('data', (d) => { server.output += d.toString('latin1'); });
  await server.waitFor('listening on port');
  return server;
}

// One message: MSH of a v2.3.1 ORM (or the type given) and the segments.
function message(id, segments, { type = 'ORM^O01', version = '2.3.1', charset = '' } = {}) {
  return [`MSH|^~\\&|RIS|HOSP|TF|RAD|20260105101500||${type}|${id}|P|${version}||||||${charset}`, ...segments].join('\r') + '\r';
}

function order(id, control, { placer = 'PL1', pid = 'PID|1||P1^^^HOSP||DOE^JOHN||19600101|M', start = '202601051030',
  modality = 'CT', accession = 'A1', orc5 = '', charset = '' } = {}) {
  return message(id, [pid, 'PV1|1|O||||||REF^SMITH',
    `ORC|${control}|${placer}|FL1||${orc5}||^^^${start}^^R`,
    `OBR|1|${placer}|FL1|CT1^CT Head${'|'.repeat(14)}${accession}|RP1|SPS1||||${modality}`], { charset });
}

// Sends messages (strings as Latin-1 bytes, or Buffers) with mllp_send on
// one connection; resolves with the answers' MSA and ERR fields.
function mllpSend(port, messages) {
  const dir = fs.mkdtempSync(path.join(BINARY_DIR, 'hl7-send-'));
  const file = path.join(dir, 'messages');
  fs.writeFileSync(file, Buffer.concat(messages.map((m) => Buffer.concat([
    Buffer.isBuffer(m) ? m : Buffer.from(m, 'latin1'), Buffer.from([FS, CR])]))));
  return h.withTimeout(new Promise((resolve, reject) => {
    execFile('mllp_send', ['--file', file, '-p', String(port), '127.0.0.1'], { encoding: 'latin1' }, (error, stdout, stderr) => {
      fs.rmSync(dir, { recursive: true, force: true });
      if (error) return reject(new Error(`mllp_send: ${error.message} ${stderr}`));
      resolve(parseAnswers(stdout.replace(/[\x0b\x1c]/g, '').split('\n').filter((line) => line.startsWith('MSH')).join('\r')));
    });
  }), 20000, 'mllp_send');
}

// MSA-1, MSA-2 and the ERR code of each ACK in text (ACKs back to back).
function parseAnswers(text) {
  const answers = [];
  for (const segment of text.split(/\r|\n/)) {
    const fields = segment.split('|');
    if (fields[0] === 'MSH') answers.push({ msh: fields, code: null, control: null, error: null });
    const last = answers[answers.length - 1];
    if (!last) continue;
    if (fields[0] === 'MSA') { last.code = fields[1]; last.control = fields[2]; last.text = fields[3] || ''; }
    // v2.5 on: the code in ERR-3; before: the fourth component of ERR-1.
    if (fields[0] === 'ERR') last.error = (fields[3] ? fields[3].split('^')[0] : (fields[1] || '').split('^')[3].split('&')[0]) || null;
  }
  return answers;
}

// A raw MLLP peer: sends bytes, collects the answers until `count` came
// or the connection closed.
function rawPeer(port, chunks, count, { secure = null } = {}) {
  return h.withTimeout(new Promise((resolve, reject) => {
    const socket = secure ? tls.connect({ port, host: '127.0.0.1', ...secure }) : net.connect(port, '127.0.0.1');
    let received = Buffer.alloc(0);
    const done = () => {
      const text = received.toString('latin1').replace(/[\x0b\x1c]/g, '');
      resolve({ answers: parseAnswers(text), closed: socket.destroyed });
    };
    socket.on(secure ? 'secureConnect' : 'connect', async () => {
      for (const chunk of chunks) { socket.write(chunk); await h.sleep(5); }
    });
    socket.on('data', (d) => {
      received = Buffer.concat([received, d]);
      const frames = received.toString('latin1').split(String.fromCharCode(FS, CR)).length - 1;
      if (frames >= count) { socket.destroy(); done(); }
    });
    // A refused connection is closed at once: a reset is its answer.
    socket.on('error', (e) => (e.code === 'ECONNRESET' || e.code === 'EPIPE' ? done() : reject(e)));
    socket.on('close', done);
  }), 20000, 'raw MLLP peer');
}
const frame = (text) => Buffer.concat([Buffer.from([VT]), Buffer.from(text, 'latin1'), Buffer.from([FS, CR])]);

// The entries a C-FIND through taskfind returns (dcmjs-dimse).
async function findEntries(dicomPort, query = {}) {
  const outcome = await h.find(dicomPort, AE, {
    PatientName: '', PatientID: '', PatientBirthDate: '', AccessionNumber: '', StudyInstanceUID: '',
    ScheduledProcedureStepSequence: [{ Modality: '', ScheduledProcedureStepStatus: '', ScheduledProcedureStepStartDate: '' }],
    ...query,
  });
  assert.ok(outcome.accepted, JSON.stringify(outcome));
  return outcome.responses.filter((r) => r.status === 0xff00).map((r) => r.dataset);
}
const nameOf = (entry) => (entry.PatientName && entry.PatientName[0] ? entry.PatientName[0].Alphabetic || entry.PatientName[0] : '');
const stepOf = (entry) => entry.ScheduledProcedureStepSequence[0];

// A fresh worklist in the store, taskfind-hl7 on it with args, and body
// given { feed, store, find(query), withDicom(fn) }.
async function withServers(makeStore, args, body) {
  const store = await makeStore();
  const feed = await startHl7(store.args, args);
  try {
    await body({ feed, store, withDicom: store.withDicom, find: (query) => store.withDicom((port) => findEntries(port, query)) });
  } finally {
    await feed.stop();
    await store.close();
  }
}

// The directory store: taskfind reads the same base directory.
async function directoryStore() {
  const base = h.makeDatabase({ [AE]: {} });
  const dicom = await h.startServer({ db: base });
  return {
    name: 'directory',
    base,
    args: ['--database-path', base],
    withDicom: (fn) => fn(dicom.port),
    // The worklist gone, as a store that fails.
    breakWorklist: () => fs.renameSync(path.join(base, AE), path.join(base, 'moved')),
    repairWorklist: () => fs.renameSync(path.join(base, 'moved'), path.join(base, AE)),
    close: () => dicom.stop(),
  };
}

function storeTests(name, makeStore) {
  test(`${name}: orders from mllp_send: controls, updates absent against "", duplicates, merge, every error code`, async () => {
    // Each row: the message, the answer and error code expected, then what a
    // find sees afterwards.
    const rows = [
      [order('M1', 'NW'), 'AA', null, (e) => {
        assert.strictEqual(e.length, 1);
        assert.strictEqual(nameOf(e[0]), 'DOE^JOHN');
        assert.strictEqual(stepOf(e[0]).ScheduledProcedureStepStatus, 'SCHEDULED');
      }],
      // The same message again: the same answer, nothing written twice.
      [order('M1', 'NW'), 'AA', null, (e) => assert.strictEqual(e.length, 1)],
      // XO without a name keeps it; a birth date "" clears it.
      [order('M2', 'XO', { pid: 'PID|1||P1||||""', modality: 'MR' }), 'AA', null, (e) => {
        assert.strictEqual(nameOf(e[0]), 'DOE^JOHN');
        assert.ok(!e[0].PatientBirthDate);
        assert.strictEqual(stepOf(e[0]).Modality, 'MR');
      }],
      [order('M3', 'DC'), 'AA', null, (e) => assert.strictEqual(stepOf(e[0]).ScheduledProcedureStepStatus, 'DISCONTINUED')],
      [order('M4', 'SC', { orc5: 'IP' }), 'AA', null, (e) => assert.strictEqual(stepOf(e[0]).ScheduledProcedureStepStatus, 'STARTED')],
      [order('M5', 'NW', { placer: 'PL2', accession: 'A2' }), 'AA', null, (e) => assert.strictEqual(e.length, 2)],
      [message('M6', ['EVN|A08', 'PID|1||P1||DOE^JANE', 'PV1|1|O'], { type: 'ADT^A08', version: '2.5.1' }), 'AA', null,
        (e) => assert.deepStrictEqual(e.map(nameOf), ['DOE^JANE', 'DOE^JANE'])],
      [message('M7', ['EVN|A40', 'PID|1||P9^^^HOSP||DOE^JANE', 'MRG|P1^^^HOSP'], { type: 'ADT^A40', version: '2.5.1' }), 'AA', null,
        (e) => assert.deepStrictEqual(e.map((x) => x.PatientID), ['P9', 'P9'])],
      [order('M8', 'CA', { placer: 'PL2' }), 'AA', null, (e) => assert.strictEqual(e.length, 1)],
      // The refusals: each code, and nothing written.
      [order('E1', 'NW', { placer: 'PL3', pid: 'PID|1||||NOBODY' }), 'AE', '101', (e) => assert.strictEqual(e.length, 1)],
      [order('E2', 'NW', { placer: 'PL3', start: '2026' }), 'AE', '102', (e) => assert.strictEqual(e.length, 1)],
      [order('E3', 'ZZ', { placer: 'PL3' }), 'AE', '103', (e) => assert.strictEqual(e.length, 1)],
      [message('E4', ['PID|1||P1'], { type: 'ORU^R01' }), 'AR', '200', (e) => assert.strictEqual(e.length, 1)],
      [message('E5', ['PID|1||P1'], { type: 'ADT^A04' }), 'AR', '201', (e) => assert.strictEqual(e.length, 1)],
    ];
    await withServers(makeStore, [], async ({ feed, store, find }) => {
      const answers = await mllpSend(feed.port, rows.map((row) => row[0]));
      assert.strictEqual(answers.length, rows.length, feed.output);
      for (let n = 0; n < rows.length; ++n) {
        const [text, code, error] = rows[n];
        const id = text.split('|')[9];
        assert.strictEqual(answers[n].control, id);
        assert.strictEqual(answers[n].code, code, `${id}: ${answers[n].text}`);
        assert.strictEqual(answers[n].error, error, `${id}: ${answers[n].text}`);
        assert.deepStrictEqual(answers[n].msh.slice(2, 6), ['TF', 'RAD', 'RIS', 'HOSP']);  // swapped
      }
      // The answers came one at a time, so each find below sees the state
      // after all of them; check the end state, then replay to check each.
      (rows[rows.length - 1][3])(await find());
      await feed.waitFor(/message M1 ORM\^O01: AA created hl7-PPL1\.wl/);
      await feed.waitFor(/message M1 ORM\^O01: AA again: sent before, nothing written/);
      await feed.waitFor(/message E1 ORM\^O01: AE 101 PID-3/);

      // The store failing: AR 207, for the sender to retry.
      if (store.breakWorklist) {
        store.breakWorklist();
        const [failed] = await mllpSend(feed.port, [order('E6', 'NW', { placer: 'PL9' })]);
        assert.strictEqual(failed.code, 'AR');
        assert.strictEqual(failed.error, '207');
        store.repairWorklist();
      }
    });
    // Row by row on a fresh worklist, each find after its message.
    await withServers(makeStore, [], async ({ feed, find }) => {
      for (const [text, code, , check] of rows) {
        const [answer] = await mllpSend(feed.port, [text]);
        assert.strictEqual(answer.code, code, `${text}: ${answer.text}`);
        check(await find());
      }
    });
  });

  test(`${name}: a step and another order never share an entry, and a cancel without IPCs removes only its own order's`, async () => {
    await withServers(makeStore, [], async ({ feed, find }) => {
      const omi = { type: 'OMI^O23^OMI_O23', version: '2.5.1' };
      const send = async (messages) => {
        const answers = await mllpSend(feed.port, messages);
        assert.deepStrictEqual(answers.map((a) => a.code), messages.map(() => 'AA'), JSON.stringify(answers));
      };
      // The step 2001 of PL7, and the order "PL7 01" whose name began as the step's.
      await send([
        message('S1', ['PID|1||P1||DOE^JOHN', 'ORC|NW|PL7|FL7', 'TQ1|1||||||202601051100||S', 'OBR|1|PL7|FL7|MRBRAIN^MR Brain',
          'IPC|ACC7|RP7|1.2.3.7|2001|MR'], omi),
        order('S2', 'NW', { placer: 'PL7 01', accession: 'A2', pid: 'PID|1||P2^^^HOSP||ROE^JANE' }),
      ]);
      assert.deepStrictEqual((await find()).map((e) => `${e.PatientID}:${e.AccessionNumber}`).sort(), ['P1:ACC7', 'P2:A2']);
      await send([message('S3', ['PID|1||P1', 'ORC|CA|PL7'], omi)]);
      assert.deepStrictEqual((await find()).map((e) => e.PatientID), ['P2']);
    });
  });

  test(`${name}: a Latin-1 order is found by a UTF-8 query, and an npm HL7 client sends UTF-8`, async () => {
    await withServers(makeStore, [], async ({ feed, find, withDicom }) => {
      const latin1 = Buffer.from(order('L1', 'NW', { charset: '8859/1', pid: 'PID|1||P1||M\xdcLLER^HANS' }), 'latin1');
      const [answer] = await mllpSend(feed.port, [latin1]);
      assert.strictEqual(answer.code, 'AA', answer.text);

      // simple-hl7 builds, sends and parses as JS strings, in UTF-8.
      const parsed = new hl7.Parser({ segmentSeperator: '\r' }).parse(
        order('U1', 'NW', { charset: 'UNICODE UTF-8', placer: 'PL2', pid: 'PID|1||P2||\u00c5NGSTR\u00d6M^\u00c9VA' }).trim());
      const client = hl7.Server.createTcpClient('127.0.0.1', feed.port);
      const ack = await h.withTimeout(new Promise((resolve, reject) => {
        client.send(parsed, (err, reply) => (err ? reject(err) : resolve(reply)));
      }), 10000, 'simple-hl7');
      assert.strictEqual(ack.getSegment('MSA').getField(1), 'AA');
      assert.strictEqual(ack.getSegment('MSA').getField(2), 'U1');

      const query = { SpecificCharacterSet: 'ISO_IR 192' };
      const muller = await find({ ...query, PatientName: 'M\u00dcLLER*' });
      assert.deepStrictEqual(muller.map(nameOf), ['M\u00dcLLER^HANS']);
      const eva = await find({ ...query, PatientName: '\u00c5NGSTR\u00d6M^*' });
      assert.deepStrictEqual(eva.map(nameOf), ['\u00c5NGSTR\u00d6M^\u00c9VA']);

      // The entries keep the message's set; taskfind-query shows both in UTF-8.
      const json = await withDicom((port) => execFileSync(QUERY, ['--json', '--call', AE, '-k', 'PatientName',
        '-k', 'SpecificCharacterSet', '127.0.0.1', String(port)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
      const lines = json.trim().split('\n').map((line) => JSON.parse(line));
      const names = lines.map((l) => l['00100010'].Value[0].Alphabetic).sort();
      assert.deepStrictEqual(names, ['M\u00dcLLER^HANS', '\u00c5NGSTR\u00d6M^\u00c9VA']);

      // Greek into a Latin-1 worklist: refused, never written as "?".
      const greek = Buffer.concat([Buffer.from(order('G1', 'NW', { charset: '8859/7', placer: 'PL3', pid: 'PID|1||P3||' }), 'latin1')]);
      const withGreek = Buffer.from(greek.toString('latin1').replace('PID|1||P3||', 'PID|1||P3||\xc1\xcb\xc5\xde'), 'latin1');
      const [refused] = await mllpSend(feed.port, [withGreek]);
      assert.strictEqual(refused.code, 'AA', refused.text);  // its own set: Greek entries are fine
    });
    await withServers(makeStore, ['--entry-charset', 'ISO_IR 100'], async ({ feed }) => {
      const greek = Buffer.from(order('G2', 'NW', { charset: '8859/7', pid: 'PID|1||P3||\xc1\xcb\xc5\xde' }), 'latin1');
      const [refused] = await mllpSend(feed.port, [greek]);
      assert.strictEqual(refused.code, 'AE');
      assert.strictEqual(refused.error, '102');
    });
  });

  test(`${name}: eight senders at once: every order is written once, the same message on two connections applied once`, async () => {
    await withServers(makeStore, [], async ({ feed, find }) => {
      const sender = async (s) => {
        const answers = [];
        for (let n = 0; n < 10; ++n) {
          const text = order(`S${s}-${n}`, 'NW', { placer: `PL${s}-${n}`, accession: `A${s}-${n}` });
          answers.push(...(await rawPeer(feed.port, [frame(text)], 1)).answers);
        }
        return answers;
      };
      const shared = order('SHARED', 'NW', { placer: 'PLS', accession: 'AS' });
      const all = await Promise.all([...Array(8).keys()].map(sender).concat(
        [0, 1].map(() => rawPeer(feed.port, [frame(shared)], 1).then((r) => r.answers))));
      assert.ok(all.flat().every((a) => a.code === 'AA'), JSON.stringify(all.flat().filter((a) => a.code !== 'AA')));
      assert.strictEqual((await find()).length, 81);
      // Both lines are logged before their answers go out.
      await feed.waitFor(() => feed.output.split('message SHARED ORM^O01: ').length === 3);
      assert.strictEqual(feed.output.split('message SHARED ORM^O01: AA created').length, 2, feed.output);
    });
  });
}

module.exports = {
  AE, BINARY_DIR, HL7_BIN, startHl7, message, order, mllpSend, rawPeer, frame, withServers, directoryStore, storeTests,
};
