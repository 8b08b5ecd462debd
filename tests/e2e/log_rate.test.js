'use strict';
// --log-rate: a flood of malformed associations writes the error blocks of
// at most n associations a second per peer address, each block whole, and
// a line a period counts the others. Without the option the same flood
// writes every block as before. TASKFIND_LOG_RATE_PERIOD_MS shortens the
// period from a minute to a second here.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');
const FLOOD = 30;
// A P-DATA whose PDV length does not add up: the association fails with a
// block of error lines.
const GARBAGE = Buffer.from([0x04, 0, 0, 0, 0, 10, 0, 0, 0, 99, 1, 3, 1, 2, 3, 4]);
const BLOCK = [
  'taskfind: DIMSE Failure (aborting association):',
  '',
  '0006:020d DIMSE Failed to receive message',
  '0006:020c DIMSE Read PDV failed',
  "0006:0307 PDV lengths don't add up correctly: 1 PDVs. This probably indicates a malformed P-DATA PDU. PDU type is 04.",
  '',
].join('\n');
const REPORT = /^taskfind: --log-rate: left out the error lines of (\d+) failed associations in 1 s \(most from 127\.0\.0\.1: \d+\)$/;

function connectFrom(localAddress, port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress });
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('connect timeout')); }, 5000);
    socket.once('connect', () => { clearTimeout(timer); resolve(new pdu.RawPeer(socket)); });
    socket.once('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

// One malformed association from localAddress, to its end.
async function malformed(port, localAddress) {
  const peer = await connectFrom(localAddress, port);
  peer.send(pdu.associateRq({ calledAe: 'WLM' }));
  const reply = await peer.nextPdu();
  assert.equal(reply && reply.type, 0x02);
  peer.send(GARBAGE);
  const abort = await peer.nextPdu(5000);
  peer.close();
  assert.equal(abort && abort.type, 0x07, 'the malformed association was not aborted');
}

async function flood(server, count, localAddress) {
  const start = Date.now();
  for (let i = 0; i < count; i++) await malformed(server.port, localAddress);
  return Date.now() - start;
}

const db = () => h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });

test('without --log-rate every error block of a flood is written, as before', async () => {
  const server = await h.startServer({ db: db(), readyAe: 'WLM' });
  try {
    await flood(server, FLOOD, '127.0.0.1');
    await server.waitForOutput(() => server.output.slice(server.probeOutputLength) === BLOCK.repeat(FLOOD));
  } finally {
    await server.stop();
  }
});

test('--log-rate 2: whole blocks within the rate per address, and a line counts the others', async () => {
  for (const args of [['--log-rate', '2'], ['--log-rate', '2', '--max-associations', '8']]) {
    const server = await h.startServer({ db: db(), args, readyAe: 'WLM', env: { TASKFIND_LOG_RATE_PERIOD_MS: '1000' } });
    try {
      const ms = await flood(server, FLOOD, '127.0.0.1');
      // Another address has its own budget, whatever the first one spent.
      await flood(server, 2, '127.0.0.2');
      // One period later the count of the left out blocks is written.
      await server.waitForOutput(/left out the error lines/, 5000);
      await server.stop();
      assert.equal(server.exit.code, 0);

      const text = server.output.slice(server.probeOutputLength);
      const lines = text.split('\n');
      // Blocks are written whole: without the report lines, the log is
      // whole blocks and nothing else.
      const reports = lines.filter((l) => l.includes('--log-rate'));
      // (With several associations at once, each line carries its number.)
      const rest = lines.filter((l) => !l.includes('--log-rate')).map((l) => l.replace(/^\[\d+\] /, '')).join('\n');
      const blocks = rest.split(BLOCK.split('\n')[0]).length - 1;
      assert.equal(rest, BLOCK.repeat(blocks), `${args}: not whole blocks:\n${text}`);
      const fromFirst = blocks - 2;
      const allowed = 2 * (Math.ceil(ms / 1000) + 1);
      assert.ok(fromFirst >= 2 && fromFirst <= allowed, `${args}: ${fromFirst} blocks from 127.0.0.1 in ${ms} ms`);
      for (const line of reports) assert.match(line, REPORT);
      const leftOut = reports.reduce((sum, line) => sum + Number(REPORT.exec(line)[1]), 0);
      assert.equal(leftOut, FLOOD - fromFirst, `${args}: the reports do not count every block left out:\n${reports.join('\n')}`);
    } finally {
      await server.stop();
    }
  }
});

test('--log-rate out of range is a command line error', async () => {
  const { spawnSync } = require('node:child_process');
  for (const value of ['0', '10001', 'x']) {
    const run = spawnSync(h.BIN, ['--log-rate', value, '104'], { encoding: 'latin1' });
    assert.equal(run.status, 1, value);
    assert.match(run.stdout, /error: .*--log-rate/, value);
  }
});
