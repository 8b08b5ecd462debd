'use strict';
// Our association control and DIMSE layers, as the small test SCP, against
// the independent dcmjs-dimse client: association, C-ECHO, and C-FIND with
// identifiers in both directions, including one far larger than a PDU.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');

const { echo, find, sleep } = require('../e2e/harness');

const SCP = process.env.TEST_SCP_BIN || path.join(__dirname, '../../build/tests/interop/test_scp');

// Starts the SCP on a free port and resolves once it listens.
function startScp(args = []) {
  return new Promise((resolve, reject) => {
    const proc = spawn(SCP, [...args, '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const scp = { proc, output: '', port: 0, exited: new Promise((r) => proc.on('exit', (code) => r(code))) };
    const timer = setTimeout(() => reject(new Error(`test_scp did not start:\n${scp.output}`)), 10000);
    const collect = (d) => {
      scp.output += d.toString('latin1');
      const m = /LISTENING (\d+)/.exec(scp.output);
      if (m && !scp.port) {
        scp.port = Number(m[1]);
        clearTimeout(timer);
        resolve(scp);
      }
    };
    proc.stdout.on('data', collect);
    proc.stderr.on('data', collect);
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

async function stopScp(scp) {
  scp.proc.kill('SIGTERM');
  await Promise.race([scp.exited, sleep(5000)]);
}

// Waits until the SCP's output holds text.
async function waitFor(scp, text) {
  const deadline = Date.now() + 10000;
  while (!scp.output.includes(text)) {
    if (Date.now() > deadline) throw new Error(`timeout waiting for ${text}:\n${scp.output}`);
    await sleep(20);
  }
}

test('association and C-ECHO', async () => {
  const scp = await startScp();
  try {
    const outcome = await echo(scp.port, 'INTEROP-SCP', { callingAe: 'INTEROP-SCU' });
    assert.strictEqual(outcome.error, null);
    assert.ok(outcome.accepted);
    assert.strictEqual(outcome.responses.length, 1);
    assert.strictEqual(outcome.responses[0].status, 0x0000);
    await waitFor(scp, 'RELEASE');
    assert.match(scp.output, /ASSOCIATION INTEROP-SCU -> INTEROP-SCP/);
    assert.match(scp.output, /ECHO \d+/);
  } finally {
    await stopScp(scp);
  }
});

const query = {
  PatientName: 'DOE*',
  PatientID: '',
  ScheduledProcedureStepSequence: [{ Modality: 'CT', ScheduledStationAETitle: '' }],
};

for (const [label, args] of [['explicit little endian', []], ['implicit little endian', ['--implicit']]]) {
  test(`C-FIND with an identifier (${label})`, async () => {
    const scp = await startScp(args);
    try {
      const outcome = await find(scp.port, 'INTEROP-SCP', query);
      assert.strictEqual(outcome.error, null);
      assert.ok(outcome.accepted);
      const statuses = outcome.responses.map((r) => r.status);
      assert.deepStrictEqual(statuses, [0xff00, 0xff00, 0xff00, 0x0000]);
      outcome.responses.slice(0, 3).forEach((r, i) => {
        assert.strictEqual(r.dataset.PatientName[0].Alphabetic, `MATCH^${i + 1}`);
        assert.strictEqual(r.dataset.ScheduledProcedureStepSequence[0].Modality, 'CT');
      });
      assert.strictEqual(outcome.responses[3].dataset, null);
      await waitFor(scp, 'FIND DONE ok');
      // The SCP decoded the query the client sent, sequence item included.
      assert.match(scp.output, /QUERY \(0010,0010\) \[DOE\*\]/);
      assert.match(scp.output, /QUERY \(0040,0100\) SQ\nQUERY   \(0008,0060\) \[CT\]/);
    } finally {
      await stopScp(scp);
    }
  });
}

test('C-FIND responses larger than the client\'s PDU are split and reassembled', async () => {
  const scp = await startScp(['--matches', '2', '--big', '40000']);
  try {
    const outcome = await find(scp.port, 'INTEROP-SCP', query);
    assert.strictEqual(outcome.error, null);
    assert.deepStrictEqual(outcome.responses.map((r) => r.status), [0xff00, 0xff00, 0x0000]);
    for (const r of outcome.responses.slice(0, 2)) assert.strictEqual(r.dataset.PatientComments.length, 40000);
  } finally {
    await stopScp(scp);
  }
});
