#!/usr/bin/python3
"""Writes the corpus of malformed upper-layer PDUs used by the PDU reader
tests and as the seed corpus of the PDU fuzz target.

Usage: /usr/bin/python3 tools/make_malformed_pdus.py [output directory]
(default: tests/net/fixtures/malformed_pdus next to this script's parent).

Every file is one whole PDU (6-byte header and body); except for the
header-only cases, the header's length field equals the body length, so a
reader sees exactly what a peer sent. `expected.txt` lists, per file, the
condition code (hex) and text the readers must end with. Only mutations
whose outcome is certain are generated: a length that runs past its parent,
a parent left with 1..3 bytes that cannot hold an item header, a UID longer
than 64 characters, a length field that disagrees with its neighbour.

The output is deterministic: the random choices come from a fixed seed, and
running the script again rewrites the same bytes.
"""

import copy
import os
import random
import struct
import sys

SEED = 20261220
MAX_RECEIVE_PDU = 16384  # the maximum receive PDU size the corpus test uses

ILL_FORMED = ("0307", "DUL Illegal or ill-formed PDU")


class Item:
    """An item or sub-item; its length is computed unless overridden."""

    def __init__(self, item_type, parts, length=None):
        self.type = item_type
        self.parts = parts  # bytes and Items, in order
        self.length = length

    def content(self):
        return b"".join(p.encode() if isinstance(p, Item) else p for p in self.parts)

    def encode(self):
        content = self.content()
        length = len(content) if self.length is None else self.length
        return struct.pack(">BBH", self.type, 0, length) + content


def uid(item_type, text):
    return Item(item_type, [text.encode("ascii")])


def pc_rq(context_id, abstract, syntaxes):
    return Item(0x20, [bytes([context_id, 0, 0, 0]), uid(0x30, abstract)] + [uid(0x40, s) for s in syntaxes])


def pc_ac(context_id, result, syntax):
    return Item(0x21, [bytes([context_id, 0, result, 0]), uid(0x40, syntax)])


def role(sop_class, scu, scp, uid_length=None):
    raw = sop_class.encode("ascii")
    n = len(raw) if uid_length is None else uid_length
    return Item(0x54, [struct.pack(">H", n) + raw + bytes([scu, scp])])


def ext_neg(sop_class, info, uid_length=None):
    raw = sop_class.encode("ascii")
    n = len(raw) if uid_length is None else uid_length
    return Item(0x56, [struct.pack(">H", n) + raw + info])


def user_info(max_pdu=16384, class_uid="1.2.826.0.1.3680043.2.1143.107", version="PEER_SCU_1"):
    return Item(
        0x50,
        [
            Item(0x51, [struct.pack(">I", max_pdu)]),
            uid(0x52, class_uid),
            uid(0x55, version),
            Item(0x53, [struct.pack(">HH", 1, 1)]),
            role("1.2.840.10008.5.1.4.31", 1, 0),
            ext_neg("1.2.840.10008.5.1.4.31", b"\x01\x00"),
        ],
    )


VERIFICATION = "1.2.840.10008.1.1"
WORKLIST_FIND = "1.2.840.10008.5.1.4.31"
IMPLICIT = "1.2.840.10008.1.2"
EXPLICIT = "1.2.840.10008.1.2.1"
APP_CONTEXT = "1.2.840.10008.3.1.1.1"


def request_items():
    return [
        uid(0x10, APP_CONTEXT),
        pc_rq(1, VERIFICATION, [IMPLICIT]),
        pc_rq(3, WORKLIST_FIND, [EXPLICIT, IMPLICIT]),
        user_info(),
    ]


def accept_items():
    return [uid(0x10, APP_CONTEXT), pc_ac(1, 0, EXPLICIT), pc_ac(3, 0, IMPLICIT), user_info()]


def associate(pdu_type, items, version=1, called=b"TASKFIND", calling=b"MODALITY1", trailing=b""):
    body = struct.pack(">H", version) + b"\0\0" + called.ljust(16) + calling.ljust(16) + bytes(32)
    body += b"".join(i.encode() for i in items) + trailing
    return struct.pack(">BBI", pdu_type, 0, len(body)) + body


def walk(parts, path=()):
    """Every Item below `parts` with its path of indices."""
    for index, part in enumerate(parts):
        if isinstance(part, Item):
            yield path + (index,), part
            yield from walk(part.parts, path + (index,))


def locate(items, path):
    """The list holding the item at path, and its index there."""
    parts = items
    for index in path[:-1]:
        parts = parts[index].parts
    return parts, path[-1]


def bytes_after(parts, index):
    return sum(len(p.encode() if isinstance(p, Item) else p) for p in parts[index + 1:])


def parsed(path, items):
    """False for sub-items a reader skips unread (inside refused AC contexts)."""
    parts = items
    for index in path[:-1]:
        node = parts[index]
        if node.type == 0x21 and node.parts[0][2] != 0:
            return False
        parts = node.parts
    return True


class Corpus:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.entries = []

    def add(self, name, data, expected):
        file_name = "%03d_%s.pdu" % (len(self.entries) + 1, name)
        with open(os.path.join(self.out_dir, file_name), "wb") as f:
            f.write(data)
        self.entries.append((file_name, expected))

    def write_manifest(self):
        with open(os.path.join(self.out_dir, "expected.txt"), "w") as f:
            f.write("# file<TAB>condition code<TAB>condition text; written by tools/make_malformed_pdus.py\n")
            for file_name, (code, text) in self.entries:
                f.write("%s\t%s\t%s\n" % (file_name, code, text))


def header_cases(corpus):
    for pdu_type in (0x00, 0x08, 0x20, 0xFF):
        corpus.add("type_%02x" % pdu_type, struct.pack(">BBI", pdu_type, 0, 4) + bytes(4),
                   ("0321", "Unrecognized PDU type: %2x" % pdu_type))
    for length in (MAX_RECEIVE_PDU + 1, 0xFFFFFFFF):
        # Header only: the reader refuses it before any body is read.
        corpus.add("pdata_length_%x" % length, struct.pack(">BBI", 4, 0, length),
                   ("0308", "DUL Illegal PDU Length %d.  Max expected %d" % (length, MAX_RECEIVE_PDU)))


def fixed_part_cases(corpus, rng):
    for version in (0x0000, 0x0002, 0x0100, 0xFFFE):
        corpus.add("version_%04x" % version, associate(1, request_items(), version=version),
                   ("0322", "DUL Unsupported peer protocol %04x; expected 0001 in parseAssociate" % version))
    for length in (0, 1, 4, 36, 67):
        body = (struct.pack(">H", 1) + bytes(66))[:length]
        corpus.add("fixed_part_%d_bytes" % length, struct.pack(">BBI", 1, 0, length) + body, ILL_FORMED)
    corpus.add("trailing_%d_bytes" % 1, associate(1, request_items(), trailing=b"\x50"), ILL_FORMED)
    corpus.add("trailing_%d_bytes" % 3, associate(2, accept_items(), trailing=bytes([rng.randrange(256)] * 3)),
               ILL_FORMED)


def structural_cases(corpus, rng):
    for pdu_type, make_items in ((1, request_items), (2, accept_items)):
        kind = "rq" if pdu_type == 1 else "ac"
        baseline = make_items()
        for path, item in list(walk(baseline)):
            if not parsed(path, baseline):
                continue
            where = "%s_%02x_at_%s" % (kind, item.type, "_".join(map(str, path)))
            # Runs past its parent by a random number of bytes.
            items = copy.deepcopy(baseline)
            parts, index = locate(items, path)
            target = parts[index]
            needed = len(target.content()) + bytes_after(parts, index) + 1
            target.length = rng.randrange(needed, 0x10000)
            corpus.add("overrun_" + where, associate(pdu_type, items), ILL_FORMED)
            # The last child of a parent cut short leaves 1..3 stray bytes.
            if index == len(parts) - 1 and len(target.content()) >= 3:
                items = copy.deepcopy(baseline)
                parts, index = locate(items, path)
                parts[index].length = len(parts[index].content()) - rng.randrange(1, 4)
                corpus.add("short_last_" + where, associate(pdu_type, items), ILL_FORMED)


def uid_cases(corpus, rng):
    def long_uid():
        return "1." + "".join(rng.choice("0123456789.") for _ in range(rng.randrange(63, 200)))

    cases = [
        ("application_context", lambda items: items.__setitem__(0, uid(0x10, long_uid()))),
        ("abstract_syntax", lambda items: items[1].parts.__setitem__(1, uid(0x30, long_uid()))),
        ("transfer_syntax", lambda items: items[2].parts.__setitem__(2, uid(0x40, long_uid()))),
        ("implementation_class", lambda items: items[3].parts.__setitem__(1, uid(0x52, long_uid()))),
        ("version_name", lambda items: items[3].parts.__setitem__(2, uid(0x55, long_uid()))),
        ("role_sop_class", lambda items: items[3].parts.__setitem__(4, role(long_uid(), 1, 0))),
        ("ext_neg_sop_class", lambda items: items[3].parts.__setitem__(5, ext_neg(long_uid(), b"\x01"))),
    ]
    for name, change in cases:
        items = request_items()
        change(items)
        corpus.add("uid_too_long_" + name, associate(1, items), ILL_FORMED)
    # 65 characters exactly: one past the limit.
    items = request_items()
    items[0] = uid(0x10, "1" * 65)
    corpus.add("uid_65_characters", associate(1, items), ILL_FORMED)


def sub_item_field_cases(corpus, rng):
    for delta in (-1, 1, rng.randrange(2, 60)):
        items = request_items()
        items[3].parts[4] = role(WORKLIST_FIND, 1, 0, uid_length=len(WORKLIST_FIND) + delta)
        corpus.add("role_uid_length_%+d" % delta, associate(1, items), ILL_FORMED)
    for excess in (1, rng.randrange(2, 0x10000 - 30)):
        items = request_items()
        info = b"\x01\x00"
        items[3].parts[5] = ext_neg(WORKLIST_FIND, info, uid_length=len(WORKLIST_FIND) + len(info) + excess)
        corpus.add("ext_neg_uid_length_past_item_%d" % excess, associate(1, items), ILL_FORMED)
    for length in (0, 3, 5, 8):
        items = request_items()
        items[3].parts[0] = Item(0x51, [bytes(range(length))])
        corpus.add("max_length_item_%d_bytes" % length, associate(1, items), ILL_FORMED)
    for length in (0, 1, 3):
        items = request_items()
        items[1] = Item(0x20, [bytes([1, 0, 0, 0])[:length]])
        corpus.add("presentation_context_%d_bytes" % length, associate(1, items), ILL_FORMED)
    # A role or negotiation sub-item too short for its own UID length field.
    for sub_type in (0x54, 0x56):
        items = request_items()
        items[3].parts[4] = Item(sub_type, [b"\x00"])
        corpus.add("sub_item_%02x_1_byte" % sub_type, associate(1, items), ILL_FORMED)


def pdata(body):
    return struct.pack(">BBI", 4, 0, len(body)) + body


def pdv(context_id, control, data, length=None):
    n = len(data) + 2 if length is None else length
    return struct.pack(">IBB", n, context_id, control) + data


def pdata_cases(corpus, rng):
    add_up = ("0307", "PDV lengths don't add up correctly: %d PDVs. This probably indicates a malformed "
                      "P-DATA PDU. PDU type is 04.")
    corpus.add("pdata_empty", pdata(b""),
               ("0307", "PDU without any PDVs encountered. In DT_2_IndicatePData.  This probably indicates a  "
                        "malformed P DATA PDU."))
    corpus.add("pdata_overstated_by_one", pdata(pdv(1, 3, b"\x08\x00", length=5)), (add_up[0], add_up[1] % 1))
    data = bytes(rng.randrange(256) for _ in range(40))
    corpus.add("pdata_second_overstated",
               pdata(pdv(1, 1, data) + pdv(1, 3, data[:7], length=rng.randrange(10, 0xFFFFFFFF))),
               (add_up[0], add_up[1] % 2))
    for length in (0, 1):
        corpus.add("pdata_item_length_%d" % length, pdata(pdv(1, 3, b"", length=length)), ILL_FORMED)
    for tail in range(1, 6):
        corpus.add("pdata_tail_%d_bytes" % tail, pdata(pdv(1, 2, data[:4]) + bytes(tail)), ILL_FORMED)


def short_cases(corpus):
    for pdu_type in (3, 5, 6, 7):
        for length in (0, 2, 3):
            corpus.add("short_%02x_body_%d" % (pdu_type, length),
                       struct.pack(">BBI", pdu_type, 0, length) + bytes([0, 1, 2])[:length], ILL_FORMED)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "tests", "net", "fixtures", "malformed_pdus")
    out_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default)
    os.makedirs(out_dir, exist_ok=True)
    for old in os.listdir(out_dir):
        if old.endswith(".pdu"):
            os.remove(os.path.join(out_dir, old))

    rng = random.Random(SEED)
    corpus = Corpus(out_dir)
    header_cases(corpus)
    fixed_part_cases(corpus, rng)
    structural_cases(corpus, rng)
    uid_cases(corpus, rng)
    sub_item_field_cases(corpus, rng)
    pdata_cases(corpus, rng)
    short_cases(corpus)
    corpus.write_manifest()
    print("wrote %d PDUs to %s" % (len(corpus.entries), out_dir))


if __name__ == "__main__":
    main()
