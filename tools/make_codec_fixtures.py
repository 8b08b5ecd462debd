#!/usr/bin/python3
"""Writes the codec test fixtures with pydicom, an independent encoder.

Each fixture is a raw dataset (no preamble, no meta header) in one transfer
syntax, plus a text file listing what a decoder must find in it, one line per
element in depth-first order:

    <path> <VR> <length> <value>

where <path> is the chain of keys and item numbers, e.g.
(0040,0100)/0/(0040,0001); <value> is the text with trailing padding removed
for string VRs, the decimal numbers joined by backslashes for US and UL, and
"-" for sequences.

Run with /usr/bin/python3 (Debian's python3-pydicom) from the repository
root: /usr/bin/python3 tools/make_codec_fixtures.py
"""
import os

from pydicom.dataset import Dataset
from pydicom.filebase import DicomBytesIO
from pydicom.filewriter import write_dataset
from pydicom.sequence import Sequence

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "fixtures", "codec")


def step(station, start_time, protocol_codes):
    item = Dataset()
    item.Modality = "MR"
    item.ScheduledStationAETitle = station
    item.ScheduledProcedureStepStartDate = "20260105"
    item.ScheduledProcedureStepStartTime = start_time
    item.ScheduledPerformingPhysicianName = "SMITH^ANNA"
    item.ScheduledProcedureStepDescription = "HEAD WITHOUT CONTRAST"
    item.ScheduledProcedureStepID = "SPS" + start_time[:4]
    codes = Sequence()
    for value, meaning in protocol_codes:
        code = Dataset()
        code.CodeValue = value
        code.CodingSchemeDesignator = "99LOCAL"
        code.CodeMeaning = meaning
        codes.append(code)
    item.ScheduledProtocolCodeSequence = codes
    return item


def worklist():
    ds = Dataset()
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.AccessionNumber = "ACC00042"
    ds.ReferringPhysicianName = "JONES^MARK^^DR"
    ds.PatientName = "DOE^JOHN"
    ds.PatientID = "PID-0001"
    ds.PatientBirthDate = "19700101"
    ds.PatientSex = "M"
    ds.PatientWeight = "81.5"
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.8.498.1"
    ds.RequestedProcedureDescription = "MRI BRAIN"
    ds.RequestedProcedureID = "RP77"
    ds.Rows = 512
    ds.Columns = 256
    ds.add_new(0x00280100, "US", [16, 12])  # Bits Allocated, two values
    ds.add_new(0x00081161, "UL", 123456)  # Simple Frame List
    ds.ScheduledProcedureStepSequence = Sequence([
        step("STATION1", "083000", [("P1", "T1 AXIAL"), ("P2", "FLAIR")]),
        step("STATION2", "101500", [("P3", "DWI")]),
    ])
    empty = Dataset()
    ds.ReferencedStudySequence = Sequence([empty])
    ds.ReferencedPatientSequence = Sequence()
    return ds


def mark_undefined(ds):
    for elem in ds:
        if elem.VR == "SQ":
            elem.is_undefined_length = True
            for item in elem.value:
                item.is_undefined_length_sequence_item = True
                mark_undefined(item)


def expected_lines(ds, prefix=""):
    lines = []
    for elem in ds:
        key = "(%04x,%04x)" % (elem.tag.group, elem.tag.element)
        path = prefix + key
        if elem.VR == "SQ":
            lines.append("%s SQ - -" % path)
            for number, item in enumerate(elem.value):
                lines.extend(expected_lines(item, "%s/%d/" % (path, number)))
            continue
        if elem.VR in ("US", "UL"):
            values = elem.value if isinstance(elem.value, (list, tuple)) or hasattr(elem.value, "__iter__") else [elem.value]
            width = 2 if elem.VR == "US" else 4
            text = "\\".join(str(v) for v in values)
            lines.append("%s %s %d %s" % (path, elem.VR, width * len(values), text))
            continue
        raw = str(elem.value)
        length = len(raw) + (len(raw) % 2)
        lines.append("%s %s %d %s" % (path, elem.VR, length, raw.rstrip(" \0") or "-"))
    return lines


def write(name, ds, little_endian, implicit_vr):
    stream = DicomBytesIO()
    stream.is_little_endian = little_endian
    stream.is_implicit_VR = implicit_vr
    write_dataset(stream, ds)
    with open(os.path.join(OUT, name + ".dcm"), "wb") as f:
        f.write(stream.getvalue())
    with open(os.path.join(OUT, name + ".txt"), "w") as f:
        f.write("\n".join(expected_lines(ds)) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    write("worklist_implicit_le", worklist(), True, True)
    write("worklist_explicit_le", worklist(), True, False)
    write("worklist_explicit_be", worklist(), False, False)
    undefined = worklist()
    mark_undefined(undefined)
    write("worklist_undefined_explicit_le", undefined, True, False)
    undefined_implicit = worklist()
    mark_undefined(undefined_implicit)
    write("worklist_undefined_implicit_le", undefined_implicit, True, True)


if __name__ == "__main__":
    main()
