#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from the repository root when the inputs of a target change; the seeds
are committed. They are built from the committed test fixtures (files made
by pydicom, hand-laid PDUs) and a few hand-laid command sets, in the input
layout each target documents at its top.
"""
import glob
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus")

VERIFICATION = b"1.2.840.10008.1.1"
WORKLIST_FIND = b"1.2.840.10008.5.1.4.31"
IMPLICIT_LE = b"1.2.840.10008.1.2"
EXPLICIT_LE = b"1.2.840.10008.1.2.1"
EXPLICIT_BE = b"1.2.840.10008.1.2.2"


def read(path):
    with open(os.path.join(ROOT, path), "rb") as f:
        return f.read()


def write(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def even(value):
    return value + (b"\0" if len(value) % 2 else b"")


def command_set(elements):
    """Implicit VR little endian group 0000 with its group length;
    elements: [(element, bytes)] in ascending order."""
    body = b"".join(struct.pack("<HHI", 0, e, len(even(v))) + even(v) for e, v in elements)
    return struct.pack("<HHII", 0, 0, 4, len(body)) + body


def us(v):
    return struct.pack("<H", v)


ECHO_RQ = command_set([(0x0002, VERIFICATION), (0x0100, us(0x30)), (0x0110, us(1)), (0x0800, us(0x0101))])
FIND_RQ = command_set([(0x0002, WORKLIST_FIND), (0x0100, us(0x20)), (0x0110, us(7)), (0x0700, us(0)),
                       (0x0800, us(0))])
CANCEL_RQ = command_set([(0x0100, us(0x0fff)), (0x0120, us(7)), (0x0800, us(0x0101))])

# Patient's Name "*" and a step sequence asking for modality and date.
QUERY = (struct.pack("<HHI", 0x10, 0x10, 2) + b"* " + struct.pack("<HHI", 0x10, 0x20, 0) +
         struct.pack("<HHI", 0x40, 0x100, 0xffffffff) + struct.pack("<HHI", 0xfffe, 0xe000, 0xffffffff) +
         struct.pack("<HHI", 0x08, 0x60, 2) + b"CT" + struct.pack("<HHI", 0x40, 0x02, 0) +
         struct.pack("<HHI", 0xfffe, 0xe00d, 0) + struct.pack("<HHI", 0xfffe, 0xe0dd, 0))


def item(kind, body):
    return struct.pack(">BBH", kind, 0, len(body)) + body


def pdu(kind, body):
    return struct.pack(">BBI", kind, 0, len(body)) + body


def associate_rq(called=b"WLM", contexts=((1, WORKLIST_FIND, (EXPLICIT_LE, IMPLICIT_LE)),), roles=()):
    parts = [item(0x10, b"1.2.840.10008.3.1.1.1")]
    for context_id, abstract, syntaxes in contexts:
        body = bytes([context_id, 0, 0, 0]) + item(0x30, abstract) + b"".join(item(0x40, s) for s in syntaxes)
        parts.append(item(0x20, body))
    user = item(0x51, struct.pack(">I", 16384)) + item(0x52, b"1.2.826.0.1.3680043.10.1001") + item(0x55, b"SEED")
    for uid, scu, scp in roles:
        user += item(0x54, struct.pack(">H", len(uid)) + uid + bytes([scu, scp]))
    parts.append(item(0x50, user))
    body = struct.pack(">HH", 1, 0) + called.ljust(16) + b"SEED-SCU".ljust(16) + bytes(32) + b"".join(parts)
    return pdu(0x01, body)


def pdata(context_id, control, payload):
    return pdu(0x04, struct.pack(">I", len(payload) + 2) + bytes([context_id, control]) + payload)


REQUESTS = {
    "worklist": associate_rq(),
    "echo": associate_rq(contexts=((1, VERIFICATION, (IMPLICIT_LE,)),)),
    "three": associate_rq(contexts=((1, VERIFICATION, (IMPLICIT_LE,)), (3, WORKLIST_FIND, (EXPLICIT_BE, EXPLICIT_LE)),
                                    (5, b"1.2.840.10008.5.1.4.1.1.2", (IMPLICIT_LE,))),
                          roles=((VERIFICATION, 1, 0), (WORKLIST_FIND, 1, 1), (VERIFICATION, 0, 1))),
}


def pdu_seeds():
    for name, rq in REQUESTS.items():
        write("fuzz_pdu", f"rq_{name}", rq)
    write("fuzz_pdu", "pdata_echo", pdata(1, 3, ECHO_RQ))
    write("fuzz_pdu", "release", pdu(0x05, bytes(4)))
    write("fuzz_pdu", "abort", pdu(0x07, bytes([0, 0, 2, 1])))
    write("fuzz_pdu", "reject", pdu(0x03, bytes([0, 1, 2, 2])))


def acceptor_seeds():
    # fuzz_negotiation: the body of an A-ASSOCIATE-RQ.
    for name, rq in REQUESTS.items():
        write("fuzz_negotiation", name, rq[6:])
    # fuzz_association: a whole conversation.
    worklist, echo = REQUESTS["worklist"], REQUESTS["echo"]
    release = pdu(0x05, bytes(4))
    write("fuzz_association", "echo_release", echo + pdata(1, 3, ECHO_RQ) + release)
    write("fuzz_association", "find_release", worklist + pdata(1, 3, FIND_RQ) + pdata(1, 2, QUERY) + release)
    write("fuzz_association", "find_split", worklist + pdata(1, 1, FIND_RQ[:20]) + pdata(1, 3, FIND_RQ[20:]) +
          pdata(1, 0, QUERY[:16]) + pdata(1, 2, QUERY[16:]) + pdata(1, 3, CANCEL_RQ) + release)
    write("fuzz_association", "echo_abort", echo + pdata(1, 3, ECHO_RQ) + pdu(0x07, bytes(4)))
    write("fuzz_association", "three_echo", REQUESTS["three"] + pdata(1, 3, ECHO_RQ) + release)


MPPS = b"1.2.840.10008.3.1.2.3.3"


def associate_ac(contexts):
    """An A-ASSOCIATE-AC from WLM to taskfind-query; contexts: [(id, result,
    transfer syntax)]."""
    parts = [item(0x10, b"1.2.840.10008.3.1.1.1")]
    for context_id, result, syntax in contexts:
        parts.append(item(0x21, bytes([context_id, 0, result, 0]) + item(0x40, syntax)))
    parts.append(item(0x50, item(0x51, struct.pack(">I", 16384)) + item(0x52, b"1.2.826.0.1.3680043.10.1001")))
    body = struct.pack(">HH", 1, 0) + b"WLM".ljust(16) + b"TASKFIND-SCU".ljust(16) + bytes(32) + b"".join(parts)
    return pdu(0x02, body)


def response(command, sop_class, status, data=False, extra=()):
    """A response command set to message 1 (the first of an association)."""
    return command_set(sorted([(0x0002, sop_class), (0x0100, us(command)), (0x0120, us(1)),
                               (0x0800, us(0 if data else 0x0101)), (0x0900, us(status))] + list(extra)))


def query_response_seeds():
    # fuzz_query_response: a selector byte (the run), then what the server
    # sends: the acceptance, the responses, the release reply.
    find_ac = associate_ac([(1, 0, IMPLICIT_LE), (3, 0, IMPLICIT_LE)])
    release_rp = pdu(0x06, bytes(4))
    match = read("tests/worklist/fixtures/bare_implicit_cr.wl")
    pending = pdata(3, 3, response(0x8020, WORKLIST_FIND, 0xff00, True))
    final = pdata(3, 3, response(0x8020, WORKLIST_FIND, 0))
    write("fuzz_query_response", "find_two", bytes([0x00]) + find_ac + pending + pdata(3, 2, match) + pending +
          pdata(3, 0, match[:64]) + pdata(3, 2, match[64:]) + final + release_rp)
    write("fuzz_query_response", "find_json_cancel", bytes([0x28]) + find_ac + pending + pdata(3, 2, match) +
          pdata(3, 3, response(0x8020, WORKLIST_FIND, 0xfe00)) + release_rp)
    write("fuzz_query_response", "find_failed", bytes([0x40]) + find_ac + pdata(3, 3, response(
        0x8020, WORKLIST_FIND, 0xc000, extra=[(0x0902, b"Error in SCP Worklist Database")])) + release_rp)
    write("fuzz_query_response", "echo", bytes([0x02]) + find_ac + pdata(1, 3, response(0x8030, VERIFICATION, 0)) +
          release_rp)
    write("fuzz_query_response", "rejected", bytes([0x00]) + pdu(0x03, bytes([0, 1, 1, 7])))
    write("fuzz_query_response", "aborted", bytes([0x00]) + find_ac + pdu(0x07, bytes([0, 0, 2, 0])))
    step_ac = associate_ac([(1, 0, EXPLICIT_LE), (3, 0, EXPLICIT_LE), (5, 0, EXPLICIT_LE)])
    write("fuzz_query_response", "step_create", bytes([0x03]) + step_ac + pdata(5, 3, response(
        0x8140, MPPS, 0, extra=[(0x1000, b"1.2.3.4")])) + release_rp)
    write("fuzz_query_response", "step_set_missing", bytes([0x07]) + step_ac + pdata(5, 3, response(
        0x8120, MPPS, 0x0120, extra=[(0x0902, b"missing"), (0x1000, b"1.2.3.4"),
                                     (0x1005, struct.pack("<HHHH", 0x10, 0x10, 0x40, 0x270))])) + release_rp)


def dimse_seeds():
    # selector: low nibble syntax (0 implicit, 1 explicit LE, 2 explicit BE),
    # high nibble fragment size.
    datasets = {
        0: read("tests/data/fixtures/codec/worklist_implicit_le.dcm"),
        1: read("tests/data/fixtures/codec/worklist_explicit_le.dcm"),
        2: read("tests/data/fixtures/codec/worklist_explicit_be.dcm"),
    }
    for syntax, dataset in datasets.items():
        for nibble in (0, 3, 15):
            selector = (nibble << 4) | syntax
            write("fuzz_dimse", f"find_{syntax}_{nibble}", bytes([selector]) + us(len(FIND_RQ)) + FIND_RQ + dataset)
    write("fuzz_dimse", "echo", bytes([0x20]) + us(len(ECHO_RQ)) + ECHO_RQ)
    write("fuzz_dimse", "cancel", bytes([0x10]) + us(len(CANCEL_RQ)) + CANCEL_RQ)
    write("fuzz_dimse", "query", bytes([0x40]) + us(len(FIND_RQ)) + FIND_RQ + QUERY)
    write("fuzz_dimse", "undefined_lengths", bytes([0x51]) + us(0) +
          read("tests/data/fixtures/codec/worklist_undefined_explicit_le.dcm"))


def worklist_seeds():
    # flags bit 0: the fixed query; then the query's length and bytes, then the file.
    files = sorted(glob.glob(os.path.join(ROOT, "tests/worklist/fixtures/*.wl")))
    files += sorted(glob.glob(os.path.join(ROOT, "example/database/*/*.wl")))
    for path in files:
        data = read(path)
        if len(data) > 4096:
            continue
        name = os.path.splitext(os.path.basename(path))[0]
        write("fuzz_worklist", name, bytes([1]) + us(0) + data)
    write("fuzz_worklist", "query_ct", bytes([0]) + us(len(QUERY)) + QUERY +
          read("example/database/WLMSCP1/ct_chest_smith.wl"))


def dictionary_seeds():
    for path in glob.glob(os.path.join(ROOT, "tests/data/fixtures/dictionary/*.dic")):
        write("fuzz_dictionary", os.path.basename(path), read(path))


def command_line_seeds():
    lines = [
        [b"11112"],
        [b"--help"],
        [b"-v", b"-d", b"--database-path", b"/tmp/db", b"104"],
        [b"--prefer-big", b"--implicit", b"+xe", b"-pdu", b"4096", b"11112"],
        [b"--max-pdu", b"131073", b"11112"],
        [b"--sleep-after", b"-1", b"--sleep-during", b"x", b"1"],
        [b"--max-query-bytes", b"1024", b"--group-length-create", b"-e", b"-u", b"11112"],
        [b"+g=", b"-g", b"+e", b"+u", b"--refuse", b"--reject", b"--no-fail", b"-dhl", b"70000"],
    ]
    for number, arguments in enumerate(lines):
        write("fuzz_command_line", f"line_{number}", b"\0".join(arguments))


def json_seeds():
    # Both spellings, every kind of value, and keys one per line.
    write("fuzz_json", "standard.json",
          b'{"00080005":{"vr":"CS","Value":["ISO_IR 100"]},'
          b'"00100010":{"vr":"PN","Value":[{"Alphabetic":"DOE^JOHN","Ideographic":"D^J"}]},'
          b'"00101030":{"vr":"DS","Value":[70.5]},"00201206":{"vr":"IS","Value":["12"]},'
          b'"00091001":{"vr":"OB","InlineBinary":"AAEC/w=="},"00209165":{"vr":"AT","Value":["00100010"]},'
          b'"00400100":{"vr":"SQ","Value":[{"00080060":{"vr":"CS","Value":["MR",null]}}]}}\n')
    write("fuzz_json", "keywords.json",
          b'{"PatientName": "DOE^JOHN", "PatientID": ["A", "B"], "PregnancyStatus": 4, '
          b'"ScheduledProcedureStepSequence": [{"Modality": "MR", "ScheduledStationAETitle": "MR1"}]}\n')
    write("fuzz_json", "keys.txt",
          b"PatientName=DOE*\nScheduledProcedureStepSequence[0].Modality=MR\n(0010,0020)\n0040,0100[1]\n")


if __name__ == "__main__":
    pdu_seeds()
    acceptor_seeds()
    dimse_seeds()
    worklist_seeds()
    dictionary_seeds()
    command_line_seeds()
    json_seeds()
    query_response_seeds()
