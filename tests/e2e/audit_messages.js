'use strict';
// Reading the audit trail's messages in tests: a syslog frame taken apart,
// and every message checked against the committed schema with jing.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SOURCE_DIR = process.env.TASKFIND_SOURCE_DIR || path.join(__dirname, '../..');
const SCHEMA = path.join(SOURCE_DIR, 'schema/audit_message.rnc');

// A syslog frame with the fields the audit trail writes; the XML after the BOM.
function parseFrame(frame) {
  const m = /^<(\d+)>1 (\S+) (\S+) (\S+) (\S+) (\S+) - \ufeff(<\?xml.*)$/s.exec(frame);
  assert.ok(m, `not an audit syslog frame: ${frame.slice(0, 200)}`);
  const xml = m[7];
  const attr = (element, name, n = 0) => {
    const all = [...xml.matchAll(new RegExp(`<${element} [^>]*`, 'g'))];
    if (!all[n]) return undefined;
    const a = new RegExp(` ${name}="([^"]*)"`).exec(all[n][0]);
    return a ? a[1] : undefined;
  };
  return {
    pri: Number(m[1]), time: m[2], host: m[3], app: m[4], procId: m[5], msgId: m[6], xml, attr,
    event: /<EventID csd-code="(\d+)"/.exec(xml)[1],
    type: (/<EventTypeCode csd-code="(\d+)"/.exec(xml) || [])[1],
    outcome: attr('EventIdentification', 'EventOutcomeIndicator'),
    action: attr('EventIdentification', 'EventActionCode'),
    text: (element) => ((new RegExp(`<${element}>([^<]*)</${element}>`).exec(xml)) || [])[1],
  };
}

const EVENT = { activity: '110100', procedure: '110111', query: '110112', alert: '110113' };

// Every message validates against the schema: one jing run for all.
function validate(frames) {
  assert.ok(frames.length > 0);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-audit-'));
  try {
    const files = frames.map((f, i) => {
      const file = path.join(dir, `m${i}.xml`);
      fs.writeFileSync(file, f.xml);
      return file;
    });
    const run = spawnSync('jing', ['-c', SCHEMA, ...files], { encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, `jing: ${run.stdout}\n${frames.map((f) => f.xml).join('\n')}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { parseFrame, validate, EVENT };
