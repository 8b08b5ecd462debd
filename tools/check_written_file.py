#!/usr/bin/python3
"""Checks a DICOM file written by taskfind with an independent reader (pydicom).

    /usr/bin/python3 tools/check_written_file.py FILE [PATH=VALUE ...]

Checks the file header (128-byte preamble, "DICM", the group length of
group 0002 against the bytes that follow it, the version bytes 00 01, the
implementation identification and the media storage UIDs against the
dataset's SOP UIDs), then every PATH=VALUE pair: PATH is a pydicom keyword,
optionally below sequence items, e.g. ScheduledProcedureStepSequence[0].Modality.
Multiple values compare as their backslash-joined text, bytes as lower-case hex.

Exit status: 0 all checks pass, 1 a check failed (each failure is printed),
2 bad usage, 77 pydicom is not available (callers report the test skipped).
"""

import re
import struct
import sys
import warnings

try:
    import pydicom
    from pydicom.multival import MultiValue
except ImportError:
    print("pydicom is not installed for this interpreter")
    sys.exit(77)

IMPLEMENTATION_CLASS_UID = "1.2.999.0.5550123.4.0.3.5.1"
IMPLEMENTATION_VERSION_NAME = "NORVA_ZARIN_351"
LONG_LENGTH_VRS = (b"OB", b"OW", b"OF", b"SQ", b"UN", b"UT", b"UC", b"UR")


def meta_group_sizes(data):
    """(declared group length, bytes of the other group 0002 elements)."""
    pos = 132
    declared = None
    counted = 0
    while pos + 8 <= len(data):
        group, element = struct.unpack_from("<HH", data, pos)
        if group != 0x0002:
            break
        vr = data[pos + 4:pos + 6]
        if vr in LONG_LENGTH_VRS:
            length = struct.unpack_from("<I", data, pos + 8)[0]
            header = 12
        else:
            length = struct.unpack_from("<H", data, pos + 6)[0]
            header = 8
        if element == 0x0000:
            declared = struct.unpack_from("<I", data, pos + header)[0]
        else:
            counted += header + length
        pos += header + length
    return declared, counted


def text_of(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, MultiValue):
        return "\\".join(str(v) for v in value)
    return str(value)


def lookup(ds, path):
    node = ds
    for part in path.split("."):
        match = re.fullmatch(r"(\w+)(?:\[(\d+)\])?", part)
        if not match:
            raise KeyError(path)
        keyword, index = match.group(1), match.group(2)
        if keyword not in node:
            raise KeyError(path)
        node = node[keyword].value
        if index is not None:
            node = node[int(index)]
    return node


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    name = argv[1]
    warnings.simplefilter("ignore")
    failures = []
    with open(name, "rb") as f:
        data = f.read()
    if len(data) < 132 or data[128:132] != b"DICM":
        failures.append('no "DICM" after a 128-byte preamble')
    else:
        declared, counted = meta_group_sizes(data)
        if declared != counted:
            failures.append("group length of group 0002 is %r, the elements take %d bytes"
                            % (declared, counted))
    try:
        ds = pydicom.dcmread(name)
    except Exception as error:  # the reader's own verdict is the result
        print("pydicom cannot read %s: %s" % (name, error))
        return 1
    meta = ds.file_meta
    expected_meta = {
        "FileMetaInformationVersion": b"\x00\x01",
        "ImplementationClassUID": IMPLEMENTATION_CLASS_UID,
        "ImplementationVersionName": IMPLEMENTATION_VERSION_NAME,
    }
    if "SOPClassUID" in ds:
        expected_meta["MediaStorageSOPClassUID"] = ds.SOPClassUID
    if "SOPInstanceUID" in ds:
        expected_meta["MediaStorageSOPInstanceUID"] = ds.SOPInstanceUID
    for keyword, expected in expected_meta.items():
        found = meta[keyword].value if keyword in meta else None
        if found != expected:
            failures.append("meta %s is %r, expected %r" % (keyword, found, expected))
    if "TransferSyntaxUID" not in meta:
        failures.append("meta TransferSyntaxUID is missing")
    for pair in argv[2:]:
        path, _, expected = pair.partition("=")
        try:
            found = text_of(lookup(meta if path.split(".")[0] in meta else ds, path))
        except (KeyError, IndexError):
            failures.append("%s is missing" % path)
            continue
        if found != expected:
            failures.append("%s is %r, expected %r" % (path, found, expected))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
