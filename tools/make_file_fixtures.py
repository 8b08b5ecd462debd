#!/usr/bin/python3
"""Writes the DICOM file fixtures of tests/data/fixtures/files with pydicom.

The files come from an independent writer so that the reader is tested
against someone else's idea of the file format.  The broken variants are the
same files with a few bytes patched; each patch is explained where it is
made.  Run with the Debian interpreter that has pydicom:

    /usr/bin/python3 tools/make_file_fixtures.py

The output is deterministic (fixed UIDs, no dates), so rerunning it leaves
the committed files unchanged.
"""

import os
import struct
import sys
import warnings

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.sequence import Sequence

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                   "tests", "data", "fixtures", "files")

IMPLICIT_LE = "1.2.840.10008.1.2"
EXPLICIT_LE = "1.2.840.10008.1.2.1"
EXPLICIT_BE = "1.2.840.10008.1.2.2"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"

SOP_CLASS = "1.2.840.10008.5.1.4.31"
SOP_INSTANCE = "1.2.826.0.1.3680043.2.1143.1"


def worklist_dataset():
    """A small worklist-like dataset: strings, a UI, a US and a sequence."""
    ds = Dataset()
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.SOPClassUID = SOP_CLASS
    ds.SOPInstanceUID = SOP_INSTANCE
    ds.AccessionNumber = "ACC0001"
    ds.PatientName = "DOE^JOHN"
    ds.PatientID = "12345"
    ds.PatientBirthDate = "19700101"
    ds.PatientSex = "M"
    ds.add_new(0x00280010, "US", 512)  # a binary value shows byte swapping
    step = Dataset()
    step.Modality = "MR"
    step.ScheduledStationAETitle = "STATION1"
    step.ScheduledProcedureStepStartDate = "20260101"
    step.ScheduledProcedureStepStartTime = "0800"
    ds.ScheduledProcedureStepSequence = Sequence([step])
    ds.RequestedProcedureID = "RP001"
    return ds


def file_meta(transfer_syntax):
    meta = FileMetaDataset()
    meta.FileMetaInformationVersion = b"\x00\x01"
    meta.MediaStorageSOPClassUID = SOP_CLASS
    meta.MediaStorageSOPInstanceUID = SOP_INSTANCE
    meta.TransferSyntaxUID = transfer_syntax
    meta.ImplementationClassUID = "1.2.826.0.1.3680043.8.498.1"
    meta.ImplementationVersionName = "PYDICOM 2.3"
    return meta


def encoding_of(transfer_syntax):
    """(little endian, implicit VR) for the dataset part."""
    return {
        IMPLICIT_LE: (True, True),
        EXPLICIT_LE: (True, False),
        EXPLICIT_BE: (False, False),
        JPEG_BASELINE: (True, False),
    }[transfer_syntax]


def write_file(name, ds, transfer_syntax):
    """A complete file: preamble, "DICM", group 0002 and the dataset."""
    ds.file_meta = file_meta(transfer_syntax)
    ds.preamble = b"\x00" * 128
    ds.is_little_endian, ds.is_implicit_VR = encoding_of(transfer_syntax)
    path = os.path.join(OUT, name)
    ds.save_as(path, write_like_original=False)
    return path


def write_bare(name, ds, little_endian, implicit_vr):
    """A dataset alone: no preamble, no "DICM", no group 0002."""
    ds.is_little_endian, ds.is_implicit_VR = little_endian, implicit_vr
    path = os.path.join(OUT, name)
    ds.save_as(path, write_like_original=True)
    return path


def read(path):
    with open(path, "rb") as f:
        return bytearray(f.read())


def store(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes(data))


def meta_element_offset(data, element):
    """Offset of element (0002,element) in an explicit VR little endian meta."""
    pos = 132
    while pos < len(data):
        group, elem = struct.unpack_from("<HH", data, pos)
        if group != 0x0002:
            break
        vr = bytes(data[pos + 4:pos + 6])
        if vr in (b"OB", b"OW", b"SQ", b"UN", b"UT"):
            length = struct.unpack_from("<I", data, pos + 8)[0]
            header = 12
        else:
            length = struct.unpack_from("<H", data, pos + 6)[0]
            header = 8
        if elem == element:
            return pos, header, length
        pos += header + length
    raise ValueError("meta element (0002,%04x) not found" % element)


def main():
    warnings.simplefilter("ignore")
    os.makedirs(OUT, exist_ok=True)

    # One complete file per uncompressed transfer syntax.
    write_file("meta_implicit_le.dcm", worklist_dataset(), IMPLICIT_LE)
    explicit = write_file("meta_explicit_le.dcm", worklist_dataset(), EXPLICIT_LE)
    write_file("meta_explicit_be.dcm", worklist_dataset(), EXPLICIT_BE)

    # Datasets without any file header.
    write_bare("bare_explicit_le.dcm", worklist_dataset(), True, False)
    short = Dataset()
    short.PatientName = "DOE^JANE"
    short.PatientID = "777"
    path = write_bare("short_implicit_le.dcm", short, True, True)
    assert os.path.getsize(path) < 132, "the short file must stay below 132 bytes"

    # Values beyond the 4096-byte read limit: a long text and 64x64 16-bit pixels.
    big = worklist_dataset()
    big.RequestedProcedureComments = ("deferred text " * 400)[:5000]
    big.Rows = 64
    big.Columns = 64
    big.BitsAllocated = 16
    big.BitsStored = 16
    big.HighBit = 15
    big.PixelRepresentation = 0
    big.SamplesPerPixel = 1
    big.PhotometricInterpretation = "MONOCHROME2"
    big.PixelData = bytes((i * 7) & 0xFF for i in range(64 * 64 * 2))
    big["PixelData"].VR = "OW"
    big_path = write_file("big_values_explicit_le.dcm", big, EXPLICIT_LE)

    # Encapsulated pixel data: an empty offset table and two fragments.
    enc = worklist_dataset()
    enc.Rows = 2
    enc.Columns = 2
    enc.BitsAllocated = 8
    enc.SamplesPerPixel = 1
    enc.PhotometricInterpretation = "MONOCHROME2"
    frame = b"\xff\xd8\x01\x02\x03\x04\x05\x06\x07\x08\xff\xd9"
    enc.PixelData = encapsulate([frame], fragments_per_frame=2, has_bot=False)
    enc["PixelData"].VR = "OB"
    enc["PixelData"].is_undefined_length = True
    write_file("encapsulated_jpeg_baseline.dcm", enc, JPEG_BASELINE)

    base = read(explicit)
    gl_pos, gl_header, _ = meta_element_offset(base, 0x0000)
    group_length = struct.unpack_from("<I", base, gl_pos + gl_header)[0]

    # Group length 10 bytes too large: the first dataset element is counted
    # into the meta header and the reader warns.
    data = bytearray(base)
    struct.pack_into("<I", data, gl_pos + gl_header, group_length + 10)
    store("meta_group_length_plus10.dcm", data)

    # A meta header that claims far more bytes than the file holds.
    data = bytearray(base)
    struct.pack_into("<I", data, gl_pos + gl_header, 0x7ffffff0)
    store("meta_group_length_past_end.dcm", data)

    # File meta information version 00 02.
    data = bytearray(base)
    pos, header, _ = meta_element_offset(data, 0x0001)
    data[pos + header:pos + header + 2] = b"\x00\x02"
    store("meta_version_0002.dcm", data)

    # Group 0002 without its group length element.
    data = bytearray(base)
    del data[gl_pos:gl_pos + gl_header + 4]
    store("meta_without_group_length.dcm", data)

    # The last value declares more bytes than remain in the file: once for a
    # small value read at once, once for a big one left in the file.
    store("truncated_small_value.dcm", base[:-3])
    store("truncated_deferred_value.dcm", read(big_path)[:-1000])


if __name__ == "__main__":
    sys.exit(main())
