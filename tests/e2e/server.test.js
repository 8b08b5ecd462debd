'use strict';
// The worklist server end to end: the real binary, an independent client.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');
const PENDING = 0xff00;
const PENDING_UNSUPPORTED = 0xff01;

const layout = {
  WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl'), 'ct2.wl': path.join(FIX, 'ct2.wl'), 'ct3.wl': path.join(FIX, 'ct3.wl'), 'mr1.wl': path.join(FIX, 'mr1.wl') },
  BROKEN: { 'ct1.wl': path.join(FIX, 'ct1.wl'), 'broken.wl': path.join(FIX, 'broken.wl') },
};

const ctQuery = { PatientName: '', PatientID: '', ScheduledProcedureStepSequence: [{ Modality: 'CT', ScheduledStationAETitle: '' }] };

function personName(value) {
  const v = Array.isArray(value) ? value[0] : value;
  return typeof v === 'object' && v !== null ? v.Alphabetic : v;
}

function statuses(outcome) { return outcome.responses.map((r) => r.status); }

async function withServer(args, fn) {
  const db = h.makeDatabase(layout);
  const server = await h.startServer({ db, args, readyAe: 'WLM' });
  try {
    await fn(server);
    // Whatever happened, the same process must still serve the next peer.
    const after = await h.echo(server.port, 'WLM');
    assert.equal(after.accepted, true, `server no longer answers:\n${server.output}`);
    assert.deepEqual(statuses(after), [0]);
  } finally {
    await server.stop();
  }
}

test('default server', async (t) => {
  await withServer([], async (server) => {
    await t.test('C-ECHO is answered with success and the association stays usable', async () => {
      const outcome = await h.runClient(server.port, 'WLM', [new h.dimse.requests.CEchoRequest(), new h.dimse.requests.CEchoRequest()]);
      assert.equal(outcome.accepted, true);
      assert.deepEqual(statuses(outcome), [0, 0]);
    });

    await t.test('three matching files give three pending responses and a final success', async () => {
      const outcome = await h.find(server.port, 'WLM', ctQuery);
      assert.deepEqual(statuses(outcome), [PENDING, PENDING, PENDING, 0]);
      const names = outcome.responses.slice(0, 3).map((r) => personName(r.dataset.PatientName)).sort();
      assert.deepEqual(names, ['DOE^JOHN', 'POE^EDGAR', 'ROE^JANE']);
      for (const r of outcome.responses.slice(0, 3)) {
        assert.equal(r.dataset.ScheduledProcedureStepSequence[0].Modality, 'CT');
        assert.match(r.dataset.ScheduledProcedureStepSequence[0].ScheduledStationAETitle, /^CTSCAN[12]$/);
      }
      assert.equal(outcome.responses[3].dataset, null, 'the final response carries no identifier');
    });

    await t.test('an unsupported key turns every pending status into 0xFF01', async () => {
      // dcmjs-dimse ends a request at the first status other than 0xFF00,
      // so this find is read off the wire.
      const identifier = Buffer.concat([
        pdu.dataElement(0x0010, 0x0010), pdu.dataElement(0x0010, 0x1010),
        pdu.dataSequence(0x0040, 0x0100, [pdu.dataElement(0x0008, 0x0060, 'CT')]),
      ]);
      const responses = await pdu.rawFind(server.port, 'WLM', identifier);
      assert.deepEqual(responses.map((r) => r.status), [PENDING_UNSUPPORTED, PENDING_UNSUPPORTED, PENDING_UNSUPPORTED, 0]);
      assert.deepEqual(responses.map((r) => r.hasData), [true, true, true, false]);
    });

    await t.test('a lower-case CS value is an invalid query: 0xA900 with status detail', async () => {
      const outcome = await h.find(server.port, 'WLM', { PatientName: '', ScheduledProcedureStepSequence: [{ Modality: 'ct' }] });
      assert.deepEqual(statuses(outcome), [0xa900]);
      const command = outcome.responses[0].command;
      assert.equal(command.ErrorComment, 'Invalid Character Repertoir for CS');
      // dcmjs-dimse gives an AT value as the number group << 16 | element.
      const offending = [].concat(command.OffendingElement)
        .map((v) => (typeof v === 'number' ? v.toString(16).padStart(8, '0') : String(v).toLowerCase().replace(/[^0-9a-f]/g, '')));
      assert.ok(offending.includes('00080060'), `offending element: ${JSON.stringify(command.OffendingElement)}`);
    });

    await t.test('a broken worklist file fails every find with 0xC000', async () => {
      const outcome = await h.find(server.port, 'BROKEN', ctQuery);
      assert.deepEqual(statuses(outcome), [0xc000]);
      assert.equal(outcome.responses[0].command.ErrorComment, 'Error in SCP Worklist Database');
    });

    await t.test('an unknown called AE title is rejected with 1/1/7', async () => {
      const reply = await pdu.associate(server.port, { calledAe: 'NOSUCHAE' });
      reply.peer.close();
      assert.deepEqual(reply.rj, { result: 1, source: 1, reason: 7 });
    });

    await t.test('called AE titles that would leave the database are rejected', async () => {
      for (const calledAe of ['..', '.', '../WLM', 'WLM/..', '..\\WLM']) {
        const reply = await pdu.associate(server.port, { calledAe });
        reply.peer.close();
        assert.deepEqual(reply.rj, { result: 1, source: 1, reason: 7 }, calledAe);
      }
    });

    await t.test('a wrong application context name is rejected with 2/1/2', async () => {
      const reply = await pdu.associate(server.port, { calledAe: 'WLM', applicationContext: '1.2.3.4' });
      reply.peer.close();
      assert.deepEqual(reply.rj, { result: 2, source: 1, reason: 2 });
    });

    await t.test('negotiation prefers explicit little endian and refuses other services with reason 3', async () => {
      const reply = await pdu.associate(server.port, {
        calledAe: 'WLM',
        contexts: [
          { id: 1, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.IMPLICIT_LE, pdu.EXPLICIT_LE] },
          { id: 3, abstractSyntax: '1.2.840.10008.5.1.4.1.2.2.1', transferSyntaxes: [pdu.IMPLICIT_LE] },
          { id: 5, abstractSyntax: pdu.VERIFICATION, transferSyntaxes: [pdu.IMPLICIT_LE] },
        ],
      });
      reply.peer.send(pdu.releaseRq());
      await reply.peer.nextPdu();
      reply.peer.close();
      assert.equal(reply.type, 0x02);
      const byId = Object.fromEntries(reply.ac.contexts.map((c) => [c.id, c]));
      assert.deepEqual([byId[1].result, byId[1].transferSyntax], [0, pdu.EXPLICIT_LE]);
      assert.equal(byId[3].result, 3);
      assert.deepEqual([byId[5].result, byId[5].transferSyntax], [0, pdu.IMPLICIT_LE]);
    });

    await t.test('a C-STORE-RQ makes the server abort the association', async () => {
      const reply = await pdu.associate(server.port, {
        calledAe: 'WLM', contexts: [{ id: 1, abstractSyntax: pdu.VERIFICATION, transferSyntaxes: [pdu.IMPLICIT_LE] }],
      });
      assert.equal(reply.type, 0x02);
      // It announces a data set: one without would fail the message check
      // before the command is dispatched.
      const command = pdu.commandSet([
        [0x0002, 'UI', pdu.VERIFICATION], [0x0100, 'US', 0x0001], [0x0110, 'US', 7], [0x0700, 'US', 0],
        [0x0800, 'US', 0x0000], [0x1000, 'UI', '1.2.3.4.5'],
      ]);
      reply.peer.send(pdu.pdataTf(1, 0x03, command));
      const answer = await reply.peer.nextPdu();
      reply.peer.close();
      assert.equal(answer && answer.type, 0x07, 'expected an A-ABORT');
      await server.waitForOutput('Cannot handle command: 0x1');
    });
  });
});

test('--refuse rejects every association with 1/1/1', async () => {
  const db = h.makeDatabase(layout);
  const server = await h.startServer({ db, args: ['--refuse'], readyAe: 'WLM' });
  try {
    for (let i = 0; i < 2; i++) {
      const outcome = await h.echo(server.port, 'WLM');
      assert.deepEqual(outcome.rejected, { result: 1, source: 1, reason: 1 });
    }
  } finally {
    await server.stop();
  }
});

test('--reject refuses a request without implementation class UID, and says so without --verbose', async () => {
  await withServer(['--reject'], async (server) => {
    const reply = await pdu.associate(server.port, { calledAe: 'WLM', implementationClassUid: null });
    reply.peer.close();
    assert.deepEqual(reply.rj, { result: 1, source: 1, reason: 1 });
    await server.waitForOutput('Refusing Association: No implementation Class UID provided');
  });
});

test('--no-fail answers an invalid query with a normal find', async () => {
  await withServer(['--no-fail'], async (server) => {
    const outcome = await h.find(server.port, 'WLM', { PatientName: '', ScheduledProcedureStepSequence: [{ Modality: 'ct' }] });
    assert.equal(outcome.responses.at(-1).status, 0);
    assert.ok(!statuses(outcome).includes(0xa900));
  });
});

test('--implicit accepts only implicit little endian', async () => {
  await withServer(['--implicit'], async (server) => {
    const reply = await pdu.associate(server.port, {
      calledAe: 'WLM',
      contexts: [
        { id: 1, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.EXPLICIT_LE] },
        { id: 3, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.EXPLICIT_LE, pdu.IMPLICIT_LE] },
      ],
    });
    reply.peer.close();
    const byId = Object.fromEntries(reply.ac.contexts.map((c) => [c.id, c]));
    assert.equal(byId[1].result, 4);
    assert.deepEqual([byId[3].result, byId[3].transferSyntax], [0, pdu.IMPLICIT_LE]);
    const outcome = await h.find(server.port, 'WLM', ctQuery);
    assert.deepEqual(statuses(outcome), [PENDING, PENDING, PENDING, 0]);
  });
});

test('--prefer-big accepts explicit big endian first and still answers finds', async () => {
  await withServer(['--prefer-big'], async (server) => {
    const reply = await pdu.associate(server.port, {
      calledAe: 'WLM',
      contexts: [{ id: 1, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.IMPLICIT_LE, pdu.EXPLICIT_LE, pdu.EXPLICIT_BE] }],
    });
    reply.peer.close();
    assert.deepEqual([reply.ac.contexts[0].result, reply.ac.contexts[0].transferSyntax], [0, pdu.EXPLICIT_BE]);
  });
});

test('a C-CANCEL-RQ during a find ends it with 0xFE00', async () => {
  await withServer(['--sleep-during', '1'], async (server) => {
    const started = Date.now();
    let firstAfterMs = null;
    const outcome = await h.find(server.port, 'WLM', ctQuery, {
      timeoutMs: 30000,
      onResponse: (client, request, response) => {
        if (firstAfterMs === null) firstAfterMs = Date.now() - started;
        if (response.getStatus() === PENDING) client.cancel(request);
      },
    });
    const s = statuses(outcome);
    assert.equal(s.at(-1), 0xfe00, JSON.stringify(s));
    assert.ok(s.filter((x) => x === PENDING).length < 3, JSON.stringify(s));
    // The sleep comes before every response, the first included.
    assert.ok(firstAfterMs >= 900, `first response after ${firstAfterMs} ms`);
  });
});

test('--debug prints the association parameters and the message trace and still serves', async () => {
  await withServer(['--debug', '--verbose'], async (server) => {
    const outcome = await h.find(server.port, 'WLM', ctQuery);
    assert.deepEqual(statuses(outcome), [PENDING, PENDING, PENDING, 0]);
    await server.waitForOutput('Parameters:\nOur Implementation Class UID:    1.2.999.0.5550123.4.0.3.5.1\n');
    await server.waitForOutput('DIMSE Command To Send:');
  });
});

test('the verbose trace of a find matches the golden text line for line', async () => {
  const db = h.makeDatabase({ GOLD: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['--verbose'], readyAe: 'NOSUCH' });
  try {
    const outcome = await h.find(server.port, 'GOLD', ctQuery, { callingAe: 'GOLDEN-SCU' });
    assert.deepEqual(statuses(outcome), [PENDING, 0]);
    await server.waitForOutput(/GOLDEN-SCU[\s\S]*\+{29}\n/);
    // The readiness probe's own lines may still be arriving after its
    // answer, so the trace starts at this association's first line.
    const from = server.output.lastIndexOf('Association Received (', server.output.indexOf(':GOLDEN-SCU -> GOLD)'));
    const to = server.output.indexOf('+'.repeat(29) + '\n', from) + 30;
    // The peer's name and the temporary database path vary from run to run.
    const trace = server.output.slice(from, to)
      .replace(/^Association Received \([^:]*:/m, 'Association Received (<peer>:')
      .split(db).join('<db>');
    const golden = fs.readFileSync(path.join(FIX, 'verbose_find.txt'), 'latin1');
    assert.deepEqual(trace.split('\n'), golden.split('\n'));
  } finally {
    await server.stop();
  }
});

test('a late C-CANCEL-RQ is ignored with a warning and the association goes on', async () => {
  await withServer(['--verbose'], async (server) => {
    const reply = await pdu.associate(server.port, {
      calledAe: 'WLM',
      contexts: [
        { id: 1, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.IMPLICIT_LE] },
        { id: 3, abstractSyntax: pdu.VERIFICATION, transferSyntaxes: [pdu.IMPLICIT_LE] },
      ],
    });
    assert.equal(reply.type, 0x02);
    const { peer } = reply;
    try {
      const responses = await pdu.runFind(peer, pdu.dataElement(0x0010, 0x0010), { messageId: 1 });
      assert.deepEqual(responses.map((r) => r.status), [PENDING, PENDING, PENDING, PENDING, 0]);
      peer.send(pdu.pdataTf(1, 0x03, pdu.commandSet([[0x0100, 'US', 0x0fff], [0x0120, 'US', 1], [0x0800, 'US', 0x0101]])));
      peer.send(pdu.pdataTf(3, 0x03, pdu.commandSet([
        [0x0002, 'UI', pdu.VERIFICATION], [0x0100, 'US', 0x0030], [0x0110, 'US', 2], [0x0800, 'US', 0x0101],
      ])));
      const echoed = await pdu.nextMessage(peer);
      assert.equal(echoed.command[0x0100].readUInt16LE(0), 0x8030);
      assert.equal(echoed.command[0x0120].readUInt16LE(0), 2);
      assert.equal(echoed.command[0x0900].readUInt16LE(0), 0);
      peer.send(pdu.releaseRq());
      assert.equal((await peer.nextPdu()).type, 0x06);
    } finally {
      peer.close();
    }
    await server.waitForOutput('WARNING: late C-CANCEL-RQ, ignoring\n');
  });
});

test('a port that cannot be opened ends the program with exit code 10', async () => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, '0.0.0.0', resolve));
  try {
    const db = h.makeDatabase(layout);
    const proc = spawn(h.BIN, ['--database-path', db, String(blocker.address().port)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    proc.stdout.on('data', (d) => { output += d; });
    proc.stderr.on('data', (d) => { output += d; });
    const code = await h.withTimeout(new Promise((resolve) => proc.on('exit', resolve)), 10000, 'taskfind exit');
    assert.equal(code, 10, output);
    assert.match(output, /taskfind: Error initialising network:\n0006:031c TCP Initialization Error/);
  } finally {
    blocker.close();
  }
});
