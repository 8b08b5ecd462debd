'use strict';
// taskfind-hl7 end to end on the directory store (hl7_cases.js), and what
// does not depend on the store: framing, connections, TLS and the stop.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const h = require('./harness');
const { AE, BINARY_DIR, HL7_BIN, startHl7, order, mllpSend, rawPeer, frame, directoryStore, storeTests } = require('./hl7_cases');

storeTests('directory', directoryStore);

// A connection that sends one message and stays open once answered;
// resolves with the socket and MSA-1.
function heldPeer(port, bytes) {
  return h.withTimeout(new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(bytes));
    let received = '';
    socket.on('data', (d) => {
      received += d.toString('latin1');
      const msa = received.match(/\rMSA\|(\w\w)\|/);
      if (msa && received.endsWith('\x1c\r')) resolve({ socket, answer: msa[1] });
    });
    socket.on('error', reject);
  }), 10000, 'held MLLP peer');
}

test('framing and connections: the limit, idle, the cap, bytes outside frames, a malformed message, TLS, SIGTERM', async () => {
  const base = h.makeDatabase({ [AE]: {} });
  const certs = path.join(BINARY_DIR, 'tls-test-certificates');
  execFileSync('sh', [path.join(h.SOURCE_DIR, 'tools/make_test_certificates.sh'), certs]);
  const feed = await startHl7(['--database-path', base], ['--max-message-bytes', '2048', '--idle-timeout', '1', '--max-connections', '2']);
  try {
    // Two connections served and held open; a third at once is refused.
    // Idle, the two are closed.
    const held = await Promise.all(['H1', 'H2'].map((id, n) => heldPeer(feed.port, frame(order(id, 'NW', { placer: `PLH${n}` })))));
    assert.deepStrictEqual(held.map((p) => p.answer), ['AA', 'AA']);
    const third = await rawPeer(feed.port, [frame(order('B3', 'NW'))], 1);
    assert.strictEqual(third.answers.length, 0);
    await feed.waitFor('2 connections are open already');
    await feed.waitFor(() => feed.output.split('closed after 1 seconds without a message').length === 3, 5000);
    held.forEach((p) => p.socket.destroy());

    const big = order('B1', 'NW', { placer: 'PL5' }) + `NTE|1||${'x'.repeat(3000)}\r`;
    const got = await rawPeer(feed.port, [Buffer.from('noise'), frame(big), frame('not a message'),
      frame(order('B2', 'NW', { placer: 'PL6' }))], 3);
    assert.deepStrictEqual(got.answers.map((a) => [a.control, a.code]), [['B1', 'AR'], ['', 'AR'], ['B2', 'AA']]);
    await feed.waitFor('bytes outside an MLLP frame were discarded');
    assert.strictEqual(feed.output.split('outside an MLLP frame').length, 2, 'one warning');
  } finally {
    await feed.stop();
  }

  const secure = await startHl7(['--database-path', base], ['--verbose', '--tls-key', path.join(certs, 'server.key'),
    '--tls-cert', path.join(certs, 'server.pem')]);
  try {
    const got = await rawPeer(secure.port, [frame(order('T1', 'NW', { placer: 'PL7' }))], 1,
      { secure: { ca: fs.readFileSync(path.join(certs, 'ca.pem')), servername: 'localhost' } });
    assert.strictEqual(got.answers[0].code, 'AA', secure.output);
    // Verbose: the whole message and answer, segment ends shown.
    await secure.waitFor(/127\.0\.0\.1: received\nMSH\|\^~\\&\|RIS\|HOSP\|.*\|T1\|P\|2\.3\.1\|+<CR>\nPID\|/);
    await secure.waitFor(/127\.0\.0\.1: answered\nMSH\|\^~\\&\|TF\|RAD\|RIS\|HOSP\|.*<CR>\nMSA\|AA\|T1<CR>/);
    // SIGTERM: the stop is clean, with 0.
    const exit = await secure.stop();
    assert.deepStrictEqual(exit, { code: 0, signal: null }, secure.output);
    assert.match(secure.output, /taskfind-hl7: stopped/);
  } finally {
    await secure.stop();
  }
});

test('bad option values are command line errors in the one form', () => {
  const cases = [
    [['--worklist', 'SEVENTEEN-LETTERS'], 'Invalid value for option --worklist (SEVENTEEN-LETTERS)'],
    // It names the answer file beside its folder: no way out of the base.
    [['--worklist', '../x'], 'Invalid value for option --worklist (../x)'],
    [['--worklist', AE, '--entry-charset', 'ISO_IR 999'],
      'Invalid value for option --entry-charset (ISO_IR 999): no character set an entry can be written in'],
    [['--worklist', AE, '--missing-start', 'later'], 'Invalid value for option --missing-start (later)'],
    [['--worklist', AE, '--max-connections', '0'], 'Invalid value for option --max-connections (underflow: 0)'],
  ];
  for (const [args, message] of cases) {
    let failure = null;
    try {
      execFileSync(HL7_BIN, ['--database-path', '/tmp', ...args, '2575'], { stdio: 'pipe', encoding: 'latin1' });
    } catch (e) {
      failure = e;
    }
    assert.ok(failure, `${args.join(' ')} was accepted`);
    assert.strictEqual(failure.status, 1, args.join(' '));
    const lines = (failure.stdout + failure.stderr).split('\n').filter(Boolean);
    assert.strictEqual(lines[lines.length - 1], `error: ${message}`, args.join(' '));
  }
});

test('with auditing: a Procedure Record for every entry an order creates, updates or removes, by its sender', async () => {
  const { parseFrame, validate, EVENT } = require('./audit_messages');
  const base = h.makeDatabase({ [AE]: {} });
  const auditFile = path.join(base, 'audit.log');
  const feed = await startHl7(['--database-path', base], ['--audit-file', auditFile]);
  try {
    const answers = await mllpSend(feed.port, [order('M1', 'NW'), order('M2', 'XO', { modality: 'MR' }), order('M3', 'CA')]);
    assert.deepStrictEqual(answers.map((a) => a.code), ['AA', 'AA', 'AA']);
  } finally {
    await feed.stop();
  }
  const frames = fs.readFileSync(auditFile, 'utf8').split('\n').filter(Boolean).map(parseFrame);
  validate(frames);
  assert.deepStrictEqual(frames.map((f) => [f.app, f.event, f.type || f.action]), [
    ['taskfind-hl7', EVENT.activity, '110120'], ['taskfind-hl7', EVENT.procedure, 'C'],
    ['taskfind-hl7', EVENT.procedure, 'U'], ['taskfind-hl7', EVENT.procedure, 'D'],
    ['taskfind-hl7', EVENT.activity, '110121']]);
  for (const f of frames.slice(1, 4)) {
    assert.strictEqual(f.attr('ActiveParticipant', 'UserID', 0), 'RIS@HOSP');
    assert.strictEqual(f.attr('ActiveParticipant', 'NetworkAccessPointID', 0), '127.0.0.1');
    assert.strictEqual(f.attr('Accession', 'Number'), 'A1');
    assert.match(f.text('ParticipantObjectName'), new RegExp(`^${AE}/hl7-.*\\.wl$`));
    assert.strictEqual(f.attr('ParticipantObjectIdentification', 'ParticipantObjectID', 1), 'P1');
    assert.match(f.xml, /<ParticipantObjectName>DOE\^JOHN<\/ParticipantObjectName>/);
  }
});

test('an order of more than 100 steps is refused as every writer refuses it, and nothing is written', async () => {
  const base = h.makeDatabase({ [AE]: {} });
  const mapping = path.join(base, 'mapping.json');
  fs.writeFileSync(mapping, JSON.stringify({ procedures: 'steps' }));
  const omi = (id, placer, steps) => [
    `MSH|^~\\&|RIS|HOSP|TF|RAD|20260105101500||OMI^O23^OMI_O23|${id}|P|2.5.1`, 'PID|1||P1||DOE^JOHN',
    `ORC|NW|${placer}|FL1`, 'TQ1|1||||||202601051100', `OBR|1|${placer}|FL1|MRBRAIN^MR Brain`,
    ...Array.from({ length: steps }, (_, n) => `IPC|ACC-${placer}|RP1|1.2.3.4|SPS${n}|MR`)].join('\r') + '\r';
  const feed = await startHl7(['--database-path', base], ['--mapping', mapping]);
  try {
    const [refused, taken] = await mllpSend(feed.port, [omi('S1', 'PL101', 101), omi('S2', 'PL100', 100)]);
    assert.strictEqual(refused.code, 'AE', refused.text);
    assert.strictEqual(refused.error, '207');
    assert.match(feed.output, /has 101 items, more than the limit of 100/);
    assert.strictEqual(taken.code, 'AA', taken.text);
    assert.deepStrictEqual(fs.readdirSync(path.join(base, AE)).filter((n) => n.endsWith('.wl')), ['hl7-PPL100.wl']);
  } finally {
    await feed.stop();
  }
});
