'use strict';
// Hand-built upper layer PDUs and a raw socket peer, for the tests that need
// exact control over what the server receives (rejections, negotiation,
// malformed input) or that must read the server's answer byte by byte.
const net = require('node:net');

const APPLICATION_CONTEXT = '1.2.840.10008.3.1.1.1';
const VERIFICATION = '1.2.840.10008.1.1';
const WORKLIST_FIND = '1.2.840.10008.5.1.4.31';
const IMPLICIT_LE = '1.2.840.10008.1.2';
const EXPLICIT_LE = '1.2.840.10008.1.2.1';
const EXPLICIT_BE = '1.2.840.10008.1.2.2';

function u16(v) { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; }
function u32(v) { const b = Buffer.alloc(4); b.writeUInt32BE(v >>> 0); return b; }
function padAe(title) { return Buffer.from(title.padEnd(16, ' ').slice(0, 16), 'latin1'); }
function item(type, body) { return Buffer.concat([Buffer.from([type, 0]), u16(body.length), body]); }
function uidItem(type, uid) { return item(type, Buffer.from(uid, 'latin1')); }

// contexts: [{ id, abstractSyntax, transferSyntaxes: [...] }]
function associateRq({
  calledAe = 'ANY-SCP', callingAe = 'E2E-SCU', applicationContext = APPLICATION_CONTEXT,
  contexts = [{ id: 1, abstractSyntax: VERIFICATION, transferSyntaxes: [IMPLICIT_LE] }],
  maxPdu = 16384, implementationClassUid = '1.2.826.0.1.3680043.10.1001', implementationVersion = 'E2E',
  protocolVersion = 1,
} = {}) {
  const parts = [uidItem(0x10, applicationContext)];
  for (const pc of contexts) {
    const sub = [uidItem(0x30, pc.abstractSyntax), ...pc.transferSyntaxes.map((ts) => uidItem(0x40, ts))];
    parts.push(item(0x20, Buffer.concat([Buffer.from([pc.id, 0, 0, 0]), ...sub])));
  }
  const user = [item(0x51, u32(maxPdu))];
  if (implementationClassUid !== null) user.push(uidItem(0x52, implementationClassUid));
  if (implementationVersion !== null) user.push(uidItem(0x55, implementationVersion));
  parts.push(item(0x50, Buffer.concat(user)));
  const body = Buffer.concat([u16(protocolVersion), u16(0), padAe(calledAe), padAe(callingAe), Buffer.alloc(32), ...parts]);
  return Buffer.concat([Buffer.from([0x01, 0]), u32(body.length), body]);
}

function pdu(type, body) { return Buffer.concat([Buffer.from([type, 0]), u32(body.length), body]); }
const releaseRq = () => pdu(0x05, Buffer.alloc(4));
const abort = (source = 0, reason = 0) => pdu(0x07, Buffer.from([0, 0, source, reason]));

// One P-DATA-TF with a single PDV. control: bit 0 command, bit 1 last.
function pdataTf(contextId, control, payload) {
  const pdv = Buffer.concat([u32(payload.length + 2), Buffer.from([contextId, control]), payload]);
  return pdu(0x04, pdv);
}

// A command set in implicit VR little endian with its group length.
// elements: [[element, vr, value]] in ascending order; vr 'UI' | 'US' | 'UL'.
function commandSet(elements) {
  const encoded = elements.map(([element, vr, value]) => {
    let v;
    if (vr === 'US') { v = Buffer.alloc(2); v.writeUInt16LE(value); }
    else if (vr === 'UL') { v = Buffer.alloc(4); v.writeUInt32LE(value); }
    else { v = Buffer.from(value, 'latin1'); if (v.length % 2) v = Buffer.concat([v, Buffer.from([0])]); }
    const head = Buffer.alloc(8);
    head.writeUInt16LE(0x0000, 0); head.writeUInt16LE(element, 2); head.writeUInt32LE(v.length, 4);
    return Buffer.concat([head, v]);
  });
  const body = Buffer.concat(encoded);
  const groupLength = Buffer.alloc(12);
  groupLength.writeUInt16LE(0, 0); groupLength.writeUInt16LE(0, 2); groupLength.writeUInt32LE(4, 4);
  groupLength.writeUInt32LE(body.length, 8);
  return Buffer.concat([groupLength, body]);
}

// Data set elements in implicit VR little endian, for identifiers sent by
// hand. A string value is padded to even length with a space.
function dataElement(group, element, value = '') {
  let v = Buffer.isBuffer(value) ? value : Buffer.from(value, 'latin1');
  if (v.length % 2) v = Buffer.concat([v, Buffer.from(' ')]);
  const head = Buffer.alloc(8);
  head.writeUInt16LE(group, 0); head.writeUInt16LE(element, 2); head.writeUInt32LE(v.length, 4);
  return Buffer.concat([head, v]);
}

// A sequence of undefined length; items: [Buffer of encoded elements].
function dataSequence(group, element, items) {
  const tag = (g, e, len) => { const b = Buffer.alloc(8); b.writeUInt16LE(g, 0); b.writeUInt16LE(e, 2); b.writeUInt32LE(len >>> 0, 4); return b; };
  const parts = [tag(group, element, 0xffffffff)];
  for (const body of items) parts.push(tag(0xfffe, 0xe000, 0xffffffff), body, tag(0xfffe, 0xe00d, 0));
  parts.push(tag(0xfffe, 0xe0dd, 0));
  return Buffer.concat(parts);
}

// The PDVs of a P-DATA-TF body: [{ contextId, command, last, data }].
function parsePdvs(body) {
  const pdvs = [];
  let pos = 0;
  while (pos + 6 <= body.length) {
    const length = body.readUInt32BE(pos);
    if (length < 2 || pos + 4 + length > body.length) throw new Error(`bad PDV length ${length}`);
    const control = body[pos + 5];
    pdvs.push({ contextId: body[pos + 4], command: (control & 1) !== 0, last: (control & 2) !== 0, data: body.subarray(pos + 6, pos + 4 + length) });
    pos += 4 + length;
  }
  return pdvs;
}

// The elements of a group 0000 command set (implicit VR little endian) as
// { element: Buffer }.
function parseCommandSet(bytes) {
  const elements = {};
  let pos = 0;
  while (pos + 8 <= bytes.length) {
    const element = bytes.readUInt16LE(pos + 2);
    const length = bytes.readUInt32LE(pos + 4);
    elements[element] = bytes.subarray(pos + 8, pos + 8 + length);
    pos += 8 + length;
  }
  return elements;
}

// Parses an A-ASSOCIATE-AC body into its presentation context results.
function parseAssociateAc(body) {
  const result = { contexts: [], maxPdu: null, implementationClassUid: null, calledAe: '', callingAe: '' };
  result.calledAe = body.subarray(4, 20).toString('latin1').trim();
  result.callingAe = body.subarray(20, 36).toString('latin1').trim();
  let pos = 68;
  while (pos + 4 <= body.length) {
    const type = body[pos];
    const len = body.readUInt16BE(pos + 2);
    const content = body.subarray(pos + 4, pos + 4 + len);
    if (type === 0x21) {
      const ctx = { id: content[0], result: content[2], transferSyntax: null };
      if (content.length >= 8) ctx.transferSyntax = content.subarray(8, 8 + content.readUInt16BE(6)).toString('latin1');
      result.contexts.push(ctx);
    } else if (type === 0x50) {
      let p = 0;
      while (p + 4 <= content.length) {
        const t = content[p];
        const l = content.readUInt16BE(p + 2);
        const v = content.subarray(p + 4, p + 4 + l);
        if (t === 0x51) result.maxPdu = v.readUInt32BE(0);
        if (t === 0x52) result.implementationClassUid = v.toString('latin1');
        p += 4 + l;
      }
    }
    pos += 4 + len;
  }
  return result;
}

// A raw TCP peer that collects PDUs as they arrive. Every wait is bounded.
class RawPeer {
  static connect(port, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const socket = net.connect({ host: '127.0.0.1', port });
      const timer = setTimeout(() => { socket.destroy(); reject(new Error('connect timeout')); }, timeoutMs);
      socket.once('connect', () => { clearTimeout(timer); resolve(new RawPeer(socket)); });
      socket.once('error', (e) => { clearTimeout(timer); reject(e); });
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.closed = false;
    this.waiters = [];
    socket.on('data', (d) => { this.buffer = Buffer.concat([this.buffer, d]); this.wake(); });
    socket.on('close', () => { this.closed = true; this.wake(); });
    socket.on('error', () => { this.closed = true; this.wake(); });
  }

  wake() { const w = this.waiters; this.waiters = []; w.forEach((f) => f()); }

  send(bytes) { if (!this.closed) this.socket.write(bytes); }

  // Resolves with { type, body } of the next whole PDU, or null when the
  // connection closed first; rejects after timeoutMs.
  nextPdu(timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const deadline = setTimeout(() => reject(new Error('timeout waiting for a PDU')), timeoutMs);
      const check = () => {
        if (this.buffer.length >= 6) {
          const len = this.buffer.readUInt32BE(2);
          if (this.buffer.length >= 6 + len) {
            const type = this.buffer[0];
            const body = this.buffer.subarray(6, 6 + len);
            this.buffer = this.buffer.subarray(6 + len);
            clearTimeout(deadline);
            resolve({ type, body });
            return;
          }
        }
        if (this.closed) { clearTimeout(deadline); resolve(null); return; }
        this.waiters.push(check);
      };
      check();
    });
  }

  // Resolves true once the server has closed the connection.
  waitClosed(timeoutMs = 10000) {
    return new Promise((resolve) => {
      const deadline = setTimeout(() => resolve(false), timeoutMs);
      const check = () => { if (this.closed) { clearTimeout(deadline); resolve(true); } else this.waiters.push(check); };
      check();
    });
  }

  close() { this.socket.destroy(); }
}

// Associates with the given request and returns { type, ac, rj, peer }.
async function associate(port, options) {
  const peer = await RawPeer.connect(port);
  peer.send(associateRq(options));
  const reply = await peer.nextPdu();
  if (!reply) return { type: null, peer };
  if (reply.type === 0x02) return { type: 0x02, ac: parseAssociateAc(reply.body), peer };
  if (reply.type === 0x03) {
    return { type: 0x03, rj: { result: reply.body[1], source: reply.body[2], reason: reply.body[3] }, peer };
  }
  return { type: reply.type, body: reply.body, peer };
}

// Reads DIMSE messages from a peer: resolves with { command, data } once a
// command (and the data set it announces) is complete, null when the
// connection closed or aborted first.
// One P-DATA-TF may carry the end of one message and the start of the
// next: PDVs past a whole message wait on the peer for the next call.
async function nextMessage(peer, timeoutMs = 10000) {
  let command = null;
  let commandBytes = [];
  let dataBytes = [];
  if (!peer.heldPdvs) peer.heldPdvs = [];
  for (;;) {
    if (peer.heldPdvs.length === 0) {
      const p = await peer.nextPdu(timeoutMs);
      if (!p || p.type !== 0x04) return p ? { pdu: p } : null;
      peer.heldPdvs = parsePdvs(p.body);
    }
    while (peer.heldPdvs.length > 0) {
      const pdv = peer.heldPdvs.shift();
      if (pdv.command) {
        commandBytes.push(pdv.data);
        if (pdv.last) {
          command = parseCommandSet(Buffer.concat(commandBytes));
          const hasData = command[0x0800] && command[0x0800].readUInt16LE(0) !== 0x0101;
          if (!hasData) return { command, data: null };
        }
      } else {
        dataBytes.push(pdv.data);
        if (pdv.last) return { command, data: Buffer.concat(dataBytes) };
      }
    }
  }
}

// A C-FIND-RQ command set for the worklist model.
function findRq(messageId = 1) {
  return commandSet([
    [0x0002, 'UI', WORKLIST_FIND], [0x0100, 'US', 0x0020], [0x0110, 'US', messageId], [0x0700, 'US', 0], [0x0800, 'US', 0x0000],
  ]);
}

// Sends a C-FIND-RQ with a hand-encoded identifier on an established
// association and reads every response: [{ status, hasData, command }].
async function runFind(peer, identifier, { contextId = 1, messageId = 1 } = {}) {
  peer.send(pdataTf(contextId, 0x03, findRq(messageId)));
  peer.send(pdataTf(contextId, 0x02, identifier));
  const responses = [];
  for (;;) {
    const m = await nextMessage(peer);
    if (!m || !m.command) throw new Error('association ended in the middle of the find');
    const status = m.command[0x0900].readUInt16LE(0);
    responses.push({ status, hasData: m.data !== null, command: m.command });
    if ((status & 0xff00) !== 0xff00) return responses;
  }
}

// Runs one C-FIND over its own association (implicit little endian) and
// releases it.
async function rawFind(port, calledAe, identifier) {
  const reply = await associate(port, {
    calledAe, contexts: [{ id: 1, abstractSyntax: WORKLIST_FIND, transferSyntaxes: [IMPLICIT_LE] }],
  });
  if (reply.type !== 0x02) { reply.peer.close(); throw new Error(`association not accepted: ${reply.type}`); }
  const { peer } = reply;
  let responses;
  try { responses = await runFind(peer, identifier); } catch (e) { peer.close(); throw e; }
  peer.send(releaseRq());
  await peer.nextPdu();
  peer.close();
  return responses;
}

module.exports = {
  dataElement, dataSequence, parsePdvs, parseCommandSet, nextMessage, findRq, runFind, rawFind,
  APPLICATION_CONTEXT, VERIFICATION, WORKLIST_FIND, IMPLICIT_LE, EXPLICIT_LE, EXPLICIT_BE,
  associateRq, releaseRq, abort, pdataTf, pdu, commandSet, parseAssociateAc, RawPeer, associate,
};
