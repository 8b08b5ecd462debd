#!/usr/bin/python3
"""Generates the built-in data dictionary and the tag key constants.

Source: the published standard's data dictionary as Debian's python3-pydicom
ships it (pydicom._dicom_dict: DicomDictionary and RepeatersDictionary).
Run from anywhere with /usr/bin/python3; writes
    src/data/dictionary/dictionary_builtin.cpp   the built-in table
    src/data/dictionary/tag_keys.h               one DCM_<Name> per ordinary entry
    src/data/dictionary/keyword_table.cpp        the standard keyword of each tag
Only needed when regenerating; the outputs are committed.

Rules:
  * Name: the attribute's name, each whitespace-separated word capitalised,
    every character that is not an ASCII letter or digit removed.
  * VR: "US or SS" -> xs; any alternative with OB/OW -> ox; item and
    delimitation tags -> na; directory record offsets (group 0004, UL,
    "Offset") -> up; VRs this toolkit has no class for: UC, UR -> UT,
    OD, OF, OL, OV, SV, UV -> UN (kept intact, written as UN).
  * Repeating groups (ggxx) become ranges over the even groups; element
    ranges (eexx) ranges over even elements, (xxxx) unrestricted. Masks
    that no range can express (x in the low nibble) are left out.
  * Standard version: "DICOM" for current attributes, "RETIRED" for
    retired ones; rows whose texts this system fixes (OVERRIDES below and
    the range families) keep those texts.
"""

import os
import re
import sys

from pydicom import __version__ as pydicom_version
from pydicom._dicom_dict import DicomDictionary, RepeatersDictionary

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

U, O, E = "U", "O", "E"

# Entries whose name (and where given VR, VM and version) this system fixes.
# key: (group, element) -> dict of fields to force.
OVERRIDES = {
    # command set
    (0x0000, 0x0000): dict(name="CommandGroupLength"),
    (0x0000, 0x0002): dict(name="AffectedSOPClassUID"),
    (0x0000, 0x0003): dict(name="RequestedSOPClassUID"),
    (0x0000, 0x0100): dict(name="CommandField"),
    (0x0000, 0x0110): dict(name="MessageID"),
    (0x0000, 0x0120): dict(name="MessageIDBeingRespondedTo"),
    (0x0000, 0x0600): dict(name="MoveDestination"),
    (0x0000, 0x0700): dict(name="Priority"),
    (0x0000, 0x0800): dict(name="DataSetType"),
    (0x0000, 0x0900): dict(name="Status"),
    (0x0000, 0x0901): dict(name="OffendingElement"),
    (0x0000, 0x0902): dict(name="ErrorComment"),
    (0x0000, 0x1000): dict(name="AffectedSOPInstanceUID"),
    (0x0000, 0x1001): dict(name="RequestedSOPInstanceUID"),
    (0x0000, 0x1002): dict(name="EventTypeID"),
    (0x0000, 0x1005): dict(name="AttributeIdentifierList"),
    (0x0000, 0x1008): dict(name="ActionTypeID"),
    (0x0000, 0x1020): dict(name="NumberOfRemainingSuboperations"),
    (0x0000, 0x1021): dict(name="NumberOfCompletedSuboperations"),
    (0x0000, 0x1022): dict(name="NumberOfFailedSuboperations"),
    (0x0000, 0x1023): dict(name="NumberOfWarningSuboperations"),
    (0x0000, 0x1030): dict(name="MoveOriginatorApplicationEntityTitle"),
    (0x0000, 0x1031): dict(name="MoveOriginatorMessageID"),
    # worklist keys
    (0x0008, 0x0005): dict(name="SpecificCharacterSet"),
    (0x0008, 0x0050): dict(name="AccessionNumber"),
    (0x0008, 0x0060): dict(name="Modality"),
    (0x0008, 0x0090): dict(name="ReferringPhysiciansName"),
    (0x0010, 0x0010): dict(name="PatientsName", vr="PN", vm="1", version="dicom98"),
    (0x0010, 0x0020): dict(name="PatientID"),
    (0x0010, 0x0030): dict(name="PatientsBirthDate"),
    (0x0010, 0x0040): dict(name="PatientsSex"),
    (0x0010, 0x1030): dict(name="PatientsWeight"),
    (0x0010, 0x2000): dict(name="MedicalAlerts"),
    (0x0010, 0x2110): dict(name="ContrastAllergies"),
    (0x0010, 0x21C0): dict(name="PregnancyStatus"),
    (0x0020, 0x000D): dict(name="StudyInstanceUID"),
    (0x0032, 0x1032): dict(name="RequestingPhysician"),
    (0x0032, 0x1060): dict(name="RequestedProcedureDescription"),
    (0x0032, 0x1070): dict(name="RequestedContrastAgent"),
    (0x0038, 0x0010): dict(name="AdmissionID"),
    (0x0038, 0x0050): dict(name="SpecialNeeds"),
    (0x0038, 0x0300): dict(name="CurrentPatientLocation"),
    (0x0038, 0x0500): dict(name="PatientState"),
    (0x0040, 0x0001): dict(name="ScheduledStationAETitle"),
    (0x0040, 0x0002): dict(name="ScheduledProcedureStepStartDate"),
    (0x0040, 0x0003): dict(name="ScheduledProcedureStepStartTime"),
    (0x0040, 0x0006): dict(name="ScheduledPerformingPhysiciansName"),
    (0x0040, 0x0007): dict(name="ScheduledProcedureStepDescription"),
    (0x0040, 0x0009): dict(name="ScheduledProcedureStepID"),
    (0x0040, 0x0010): dict(name="ScheduledStationName"),
    (0x0040, 0x0011): dict(name="ScheduledProcedureStepLocation"),
    (0x0040, 0x0012): dict(name="PreMedication"),
    (0x0040, 0x0100): dict(name="ScheduledProcedureStepSequence"),
    (0x0040, 0x0400): dict(name="CommentsOnTheScheduledProcedureStep"),
    (0x0040, 0x1001): dict(name="RequestedProcedureID"),
    (0x0040, 0x1003): dict(name="RequestedProcedurePriority"),
    (0x0040, 0x1004): dict(name="PatientTransportArrangements"),
    (0x0040, 0x3001): dict(name="ConfidentialityConstraintOnPatientDataDescription"),
    # rows the dictionary itself fixes
    (0x0004, 0x1400): dict(name="OffsetOfTheNextDirectoryRecord", vr="up", vm="1", version="dicom98"),
    (0x0028, 0x0106): dict(name="SmallestImagePixelValue", vr="xs", vm="1", version="dicom98"),
    (0x7FE0, 0x0010): dict(name="PixelData", vr="ox", vm="1", version="dicom98"),
    (0xFFFC, 0xFFFC): dict(name="DataSetTrailingPadding", vr="OB", vm="1", version="dicom98"),
    (0xFFFE, 0xE000): dict(name="Item", vr="na", vm="1", version="dicom98"),
    (0xFFFE, 0xE00D): dict(name="ItemDelimitationItem", vr="na", vm="1", version="dicom98"),
    (0xFFFE, 0xE0DD): dict(name="SequenceDelimitationItem", vr="na", vm="1", version="dicom98"),
    (0x0040, 0xA301): dict(name="NumberQualifierCodeSequence", vr="SQ", vm="1", version="cp14"),
}

# Entries the source lacks. (lower, upper, vr, name, vm, version, group
# restriction, element restriction)
EXTRA = [
    ((0x0000, 0x0000), (0xFFFF, 0x0000), "UL", "GenericGroupLength", "1", "GENERIC", U, U),
    ((0x0000, 0x0001), (0xFFFF, 0x0001), "UL", "GenericGroupLengthToEnd", "1", "GENERIC", U, U),
    ((0x0009, 0x0000), (0xFFFF, 0x0000), "UL", "PrivateGroupLength", "1", "PRIVATE", O, U),
    ((0x0009, 0x0001), (0xFFFF, 0x0001), "UL", "PrivateGroupLengthToEnd", "1", "PRIVATE", O, U),
    ((0x0009, 0x0010), (0xFFFF, 0x00FF), "LO", "PrivateCreator", "1", "PRIVATE", O, U),
    ((0x0001, 0x0000), (0x0007, 0x0000), "UL", "IllegalGroupLength", "1", "ILLEGAL", O, U),
    ((0x0001, 0x0001), (0x0007, 0x0001), "UL", "IllegalGroupLengthToEnd", "1", "ILLEGAL", O, U),
    ((0x0001, 0x0010), (0x0007, 0x00FF), "LO", "IllegalPrivateCreator", "1", "ILLEGAL", O, U),
    ((0x5000, 0x0000), (0x50FF, 0x0000), "UL", "CurveGroupLength", "1", "dicom98", E, U),
    ((0x6000, 0x0000), (0x60FF, 0x0000), "UL", "OverlayGroupLength", "1", "DICOM", E, U),
    ((0x7F00, 0x0000), (0x7FFF, 0x0000), "UL", "VariablePixelDataGroupLength", "1", "ACR/NEMA2C", E, U),
    ((0x0010, 0x0000), (0x0010, 0x0000), "UL", "PatientGroupLength", "1", "DICOM", U, U),
]

# Range entries whose texts this system fixes, keyed by the source mask.
RANGE_OVERRIDES = {
    "002031xx": dict(name="SourceImageID", version="ACR/NEMA2"),
    "60xx3000": dict(name="OverlayData", vr="ox", version="dicom2000"),
    "50xx3000": dict(name="CurveData", vr="ox"),
    "7Fxx0010": dict(name="VariablePixelData", vr="ox"),
}
# Versions of whole range families.
FAMILY_VERSIONS = {"50": "dicom98", "7F": "ACR/NEMA2C"}

OUR_VRS = set("AE AS AT CS DA DS DT FL FD IS LO LT OB OW PN SH SL SQ SS ST TM UI UL US UN UT".split())
VR_SUBSTITUTES = {"UC": "UT", "UR": "UT", "OD": "UN", "OF": "UN", "OL": "UN", "OV": "UN", "SV": "UN", "UV": "UN"}


def make_name(text, keyword):
    words = text.split() if text else []
    name = "".join(w[:1].upper() + w[1:] for w in words)
    name = "".join(c for c in name if c.isascii() and c.isalnum())
    return name or keyword


def map_vr(vr, group, name):
    if vr == "NONE":
        return "na"
    if " or " in vr:
        parts = vr.split(" or ")
        if "OB" in parts or "OW" in parts:
            return "ox"
        return "xs"
    if group == 0x0004 and vr == "UL" and "Offset" in name:
        return "up"
    if vr in VR_SUBSTITUTES:
        return VR_SUBSTITUTES[vr]
    if vr not in OUR_VRS:
        sys.exit("unmapped VR %s" % vr)
    return vr


def parse_vm(vm):
    m = re.fullmatch(r"(\d+)-(\d+)n", vm)
    if m:
        return int(m.group(1)), -1
    m = re.fullmatch(r"(\d+)-(\d+)", vm)
    if m:
        return int(m.group(1)), int(m.group(2))
    m = re.fullmatch(r"(\d+)-?n", vm)
    if m:
        return int(m.group(1)), -1
    if vm == "n":
        return 1, -1
    m = re.fullmatch(r"(\d+)", vm)
    if m:
        return int(vm), int(vm)
    sys.exit("unparsable VM %s" % vm)


def version_of(retired):
    return "RETIRED" if retired else "DICOM"


def main():
    rows = []  # (lower, upper, vr, name, vm, version, gr, er, retired)
    for tag, (vr, vm, text, retired, keyword) in DicomDictionary.items():
        group, element = tag >> 16, tag & 0xFFFF
        name = make_name(text, keyword)
        row = dict(name=name, vr=map_vr(vr, group, name), vm=vm, version=version_of(retired))
        row.update(OVERRIDES.get((group, element), {}))
        rows.append(((group, element), (group, element), row["vr"], row["name"], row["vm"], row["version"],
                     U, U, bool(retired)))
    seen = {(r[0], r[1]) for r in rows}
    for key in OVERRIDES:
        if (key, key) not in seen:
            sys.exit("override for a tag the source lacks: (%04x,%04x)" % key)

    skipped = []
    for mask, (vr, vm, text, retired, keyword) in RepeatersDictionary.items():
        g, e = mask[:4], mask[4:]
        if re.fullmatch(r"[0-9A-Fa-f]{2}xx", g) and re.fullmatch(r"[0-9A-Fa-f]{4}", e):
            lower = (int(g[:2] + "00", 16), int(e, 16))
            upper = (int(g[:2] + "FF", 16), int(e, 16))
            gr, er = E, U
        elif re.fullmatch(r"[0-9A-Fa-f]{4}", g) and re.fullmatch(r"[0-9A-Fa-f]{2}xx", e):
            lower = (int(g, 16), int(e[:2] + "00", 16))
            upper = (int(g, 16), int(e[:2] + "FF", 16))
            gr, er = U, E
        elif re.fullmatch(r"[0-9A-Fa-f]{4}", g) and e == "xxxx":
            lower, upper = (int(g, 16), 0x0000), (int(g, 16), 0xFFFF)
            gr, er = U, U
        else:
            skipped.append(mask)
            continue
        name = make_name(text, keyword)
        row = dict(name=name, vr=map_vr(vr, lower[0], name), vm=vm, version=version_of(retired))
        if g[2:] == "xx" and g[:2].upper() in FAMILY_VERSIONS:
            row["version"] = FAMILY_VERSIONS[g[:2].upper()]
        row.update(RANGE_OVERRIDES.get(mask, {}))
        rows.append((lower, upper, row["vr"], row["name"], row["vm"], row["version"], gr, er, bool(retired)))

    for lower, upper, vr, name, vm, version, gr, er in EXTRA:
        rows.append((lower, upper, vr, name, vm, version, gr, er, False))

    # Ordinary entries in key order; then the ranges of EXTRA in their listed
    # order (generic, private, illegal: the range list's insertion rule then
    # puts the most specific first), then the other ranges in key order.
    extra_order = {(e[0], e[1]): i for i, e in enumerate(EXTRA) if e[0] != e[1]}
    rows.sort(key=lambda r: (r[0] != r[1], extra_order.get((r[0], r[1]), len(EXTRA)), r[0], r[1]))
    write_table(rows, skipped)
    write_keys(rows)
    write_keywords()


HEADER = "// Generated by tools/generate_dictionary.py from the data dictionary of\n" \
         "// python3-pydicom %s. Do not edit; regenerate instead.\n" % pydicom_version


def write_table(rows, skipped):
    restriction = {U: "U", O: "O", E: "E"}
    out = [HEADER]
    if skipped:
        out.append("// Left out (repeating masks no range can express): %s\n" % ", ".join(sorted(skipped)))
    out.append('#include "data/dictionary/dictionary.h"\n\n')
    out.append("namespace {\nconstexpr RangeRestriction U = RangeRestriction::Unrestricted;\n"
               "constexpr RangeRestriction O = RangeRestriction::Odd;\n"
               "constexpr RangeRestriction E = RangeRestriction::Even;\n}  // namespace\n\n")
    out.append("// Constant data: no entry is built at run time.\nconstexpr DcmDictionaryEntry dcmBuiltinDictionary[] = {\n")
    for lower, upper, vr, name, vm, version, gr, er, _ in rows:
        vm_min, vm_max = parse_vm(vm)
        out.append('    {0x%04x, 0x%04x, 0x%04x, 0x%04x, EVR_%s, "%s", %d, %d, "%s", %s, %s},\n' % (
            lower[0], lower[1], upper[0], upper[1], vr, name, vm_min, vm_max, version,
            restriction[gr], restriction[er]))
    out.append("};\n\nconst size_t dcmBuiltinDictionaryCount = sizeof(dcmBuiltinDictionary) / "
               "sizeof(dcmBuiltinDictionary[0]);\n")
    with open(os.path.join(ROOT, "src/data/dictionary/dictionary_builtin.cpp"), "w") as f:
        f.write("".join(out))


def write_keys(rows):
    ordinary = [r for r in rows if r[0] == r[1] and r[3]]
    # A name shared by several tags: the current attribute (else the lowest
    # tag) keeps it, the others get the tag appended.
    winner = {}
    for r in sorted(ordinary, key=lambda r: (r[8], r[0])):
        winner.setdefault(r[3], r[0])
    out = [HEADER, "//\n// One constant per ordinary dictionary entry, named after it.\n"
           "#pragma once\n\n#include \"data/dictionary/tag.h\"\n\n"]
    for r in ordinary:
        name = r[3] if winner[r[3]] == r[0] else "%s_%04x_%04x" % (r[3], r[0][0], r[0][1])
        out.append("constexpr DcmTagId DCM_%s{0x%04x, 0x%04x};\n" % (name, r[0][0], r[0][1]))
    with open(os.path.join(ROOT, "src/data/dictionary/tag_keys.h"), "w") as f:
        f.write("".join(out))


def write_keywords():
    # The standard's keywords of the ordinary entries; our names (derived
    # from the attribute's text) differ from them where the text has an
    # apostrophe or other punctuation, so both are looked up.
    entries = sorted((keyword, tag >> 16, tag & 0xFFFF)
                     for tag, (_, _, _, _, keyword) in DicomDictionary.items() if keyword)
    keywords = [e[0] for e in entries]
    if len(set(keywords)) != len(keywords):
        sys.exit("duplicate keyword in the source")
    by_tag = sorted(range(len(entries)), key=lambda i: (entries[i][1], entries[i][2]))
    out = [HEADER, '#include "data/dictionary/keyword.h"\n\n']
    out.append("// Sorted by keyword (byte order), for binary search.\n")
    out.append("constexpr DcmKeywordEntry dcmKeywordTable[] = {\n")
    for keyword, group, element in entries:
        out.append('    {"%s", 0x%04x, 0x%04x},\n' % (keyword, group, element))
    out.append("};\n\nconst size_t dcmKeywordTableCount = sizeof(dcmKeywordTable) / sizeof(dcmKeywordTable[0]);\n\n")
    out.append("// Indexes into dcmKeywordTable in tag order.\nconstexpr uint16_t dcmKeywordTagOrder[] = {")
    for n, i in enumerate(by_tag):
        out.append(("\n    " if n % 12 == 0 else " ") + "%d," % i)
    out.append("\n};\n")
    with open(os.path.join(ROOT, "src/data/dictionary/keyword_table.cpp"), "w") as f:
        f.write("".join(out))


if __name__ == "__main__":
    main()
