#!/usr/bin/python3
"""Writes the worklist test fixtures and the bundled example database.

The files are written by pydicom (Debian's python3-pydicom), a DICOM
implementation independent of ours, so that the reader is tested against
files it did not write itself. Run from anywhere:

    /usr/bin/python3 tools/make_worklist_fixtures.py

Outputs (both committed; rerunning gives identical bytes):
  tests/worklist/fixtures/*.wl   one file per case the worklist tests need,
                                 copied by the tests into scratch databases
  example/database/<AE>/         the database `make run` serves: one
                                 directory per called AE title with a few
                                 worklist files and an empty "lockfile"
"""

import os
import sys
import uuid
import warnings

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.filewriter import dcmwrite
from pydicom.sequence import Sequence
from pydicom.uid import (ExplicitVRBigEndian, ExplicitVRLittleEndian,
                         ImplicitVRLittleEndian)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "worklist", "fixtures")
EXAMPLE = os.path.join(ROOT, "example", "database")

# Modality Worklist Information Model - FIND.
WORKLIST_FIND_SOP_CLASS = "1.2.840.10008.5.1.4.31"


def stable_uid(name):
    """A UID under 2.25 derived from a name, so reruns write the same bytes."""
    return "2.25.%d" % uuid.uuid5(uuid.NAMESPACE_URL, "taskfind-worklist:" + name).int


def step(modality, station_ae, date, time, physician="", description="",
         step_id="", station_name="", location="", comments=None, extra=None):
    item = Dataset()
    item.Modality = modality
    item.ScheduledStationAETitle = station_ae
    item.ScheduledProcedureStepStartDate = date
    item.ScheduledProcedureStepStartTime = time
    item.ScheduledPerformingPhysicianName = physician
    item.ScheduledProcedureStepDescription = description
    item.ScheduledProcedureStepID = step_id
    if station_name:
        item.ScheduledStationName = station_name
    if location:
        item.ScheduledProcedureStepLocation = location
    if comments is not None:
        item.CommentsOnTheScheduledProcedureStep = comments
    for keyword, value in (extra or {}).items():
        setattr(item, keyword, value)
    return item


def procedure(name, patient_id, steps, accession="", birth_date="", sex="",
              requested_id="", requested_description="", referring="",
              priority="", extra=None, undefined_lengths=False, charset="ISO_IR 100"):
    ds = Dataset()
    if charset is not None:
        ds.SpecificCharacterSet = charset
    ds.AccessionNumber = accession
    ds.ReferringPhysicianName = referring
    if name is not None:
        ds.PatientName = name
    ds.PatientID = patient_id
    ds.PatientBirthDate = birth_date
    ds.PatientSex = sex
    ds.StudyInstanceUID = stable_uid("study:" + patient_id + ":" + requested_id)
    ds.RequestedProcedureDescription = requested_description
    ds.RequestedProcedureID = requested_id
    ds.RequestedProcedurePriority = priority
    ds.ScheduledProcedureStepSequence = Sequence(steps)
    if undefined_lengths:
        ds["ScheduledProcedureStepSequence"].is_undefined_length = True
        for item in steps:
            item.is_undefined_length_sequence_item = True
    for keyword, value in (extra or {}).items():
        setattr(ds, keyword, value)
    return ds


def write(path, ds, syntax=ExplicitVRLittleEndian, meta=True):
    """Writes ds with preamble and meta header, or as a bare dataset."""
    ds.is_little_endian = syntax != ExplicitVRBigEndian
    ds.is_implicit_VR = syntax == ImplicitVRLittleEndian
    if meta:
        ds.file_meta = FileMetaDataset()
        ds.file_meta.MediaStorageSOPClassUID = WORKLIST_FIND_SOP_CLASS
        ds.file_meta.MediaStorageSOPInstanceUID = stable_uid("file:" + os.path.basename(path))
        ds.file_meta.TransferSyntaxUID = syntax
        ds.file_meta.ImplementationClassUID = stable_uid("fixture-writer")
        ds.file_meta.ImplementationVersionName = "WL_FIXTURES"
        ds.preamble = b"\0" * 128
        dcmwrite(path, ds, write_like_original=False)
    else:
        dcmwrite(path, ds, write_like_original=True)


def fixtures():
    os.makedirs(FIXTURES, exist_ok=True)
    out = lambda name: os.path.join(FIXTURES, name)

    # A single MR step on two stations, with a pregnancy status (US).
    write(out("doe_john_mr.wl"), procedure(
        "Doe^John", "1001",
        [step("MR", "MR2\\MR1", "20011221", "1230", "Kovacs^Ilona", "Knee MR",
              "SPS1001", station_name="MRSTATION\\MRBACKUP", location="Room 3",
              comments="Bring old films")],
        accession="ACC1001", birth_date="19600315", sex="M", requested_id="RP1001",
        requested_description="MR Knee left", referring="Weber^Paul", priority="HIGH",
        extra={"PregnancyStatus": 4, "MedicalAlerts": "None known"}))

    # Three CT steps across the turn of the year and around 13:00; written
    # with undefined sequence and item lengths.
    write(out("smith_anna_ct_steps.wl"), procedure(
        "Smith^Anna", "1002",
        [step("CT", "CT1", "20011130", "1200", "Olsen^Kari", "Chest CT", "SPS1002A"),
         step("CT", "CT1", "20011215", "12:30", "Olsen^Kari", "Chest CT follow-up", "SPS1002B"),
         step("CT", "CT1", "20020105", "130001", "Olsen^Kari", "Chest CT late", "SPS1002C")],
        accession="ACC1002", birth_date="19751102", sex="F", requested_id="RP1002",
        requested_description="CT Chest", undefined_lengths=True))

    # A patient without a name (the attribute is absent), implicit VR with
    # meta header.
    write(out("no_name_us.wl"), procedure(
        None, "1003",
        [step("US", "US1", "20011221", "13:00:00", "Ngata^Hemi", "Abdomen US", "SPS1003")],
        accession="ACC1003", requested_id="RP1003"), syntax=ImplicitVRLittleEndian)

    # Explicit VR big endian.
    write(out("big_endian_mr.wl"), procedure(
        "Doe^Jane", "1004",
        [step("MR", "MR1", "20011222", "0800", "Kovacs^Ilona", "Head MR", "SPS1004")],
        accession="ACC1004", sex="F", requested_id="RP1004"), syntax=ExplicitVRBigEndian)

    # A bare implicit VR dataset: no preamble, no meta header.
    write(out("bare_implicit_cr.wl"), procedure(
        "Lee^Min", "1005",
        [step("CR", "CR1", "20011221", "0915", "Ruiz^Ana", "Chest X-ray", "SPS1005")],
        accession="ACC1005", requested_id="RP1005"),
        syntax=ImplicitVRLittleEndian, meta=False)

    # A comment longer than the 4096-byte read limit: left in the file at
    # load time, fetched when a response needs it.
    write(out("long_comment.wl"), procedure(
        "Long^Comment", "1006",
        [step("MR", "MR1", "20011221", "1100", comments=("0123456789" * 500))],
        requested_id="RP1006"))

    # A typical worklist file of about 1.5 KB; the find benchmark copies it
    # ten thousand times.
    write(out("typical_1500.wl"), procedure(
        "Fernandez-Oyelaran^Maria Isabel^^Dr.^", "1007",
        [step("MR", "MR1\\MR2", "20011221", "0930", "Kovacs^Ilona^^^MD", "MR Knee left without contrast",
              "SPS1007A", station_name="MRSTATION1", location="MR Suite A L2",
              comments="Patient claustrophobic; offer sedation before positioning. Needs ear protection.",
              extra={"PreMedication": "Lorazepam 1 mg oral", "RequestedContrastAgent": "None"}),
         step("MR", "MR1\\MR2", "20011221", "1015", "Kovacs^Ilona^^^MD", "MR Knee right without contrast",
              "SPS1007B", station_name="MRSTATION1", location="MR Suite A L2",
              comments="Second knee in the same session; keep the same coil and positioning aids.")],
        accession="ACC1007", birth_date="19590704", sex="F", requested_id="RP1007",
        requested_description="MR both knees, suspected meniscal tear after skiing injury", referring="Weber^Paul^^^MD",
        priority="ROUTINE",
        extra={"MedicalAlerts": "Pacemaker: none; metal implants: none",
               "Allergies": "Iodinated contrast (mild rash)",
               "PatientWeight": "72.5", "PregnancyStatus": 4,
               "AdmissionID": "ADM-2001-12-0042", "CurrentPatientLocation": "Ward 7, bed 12",
               "PatientTransportArrangements": "Wheelchair", "SpecialNeeds": "Interpreter: Spanish",
               "RequestingPhysician": "Brandt^Eva^^^MD", "PatientState": "Fasting since midnight",
               "ConfidentialityConstraintOnPatientDataDescription": "Staff only, no teaching use"}))

    # Names outside ASCII, each in the character set its file names: pydicom
    # encodes the values accordingly. The Latin-1 and the UTF-8 file share
    # the family name; the physicians' names have letters whose case folds
    # outside ASCII (Latin-1, Cyrillic).
    write(out("latin1_mueller.wl"), procedure(
        "Müller^Jürgen", "1101",
        [step("MR", "MR1", "20011221", "1400", "Ösel^Åsa", "Knee MR", "SPS1101", station_name="MRSTATION",
              location="Raum 2")],
        accession="ACC1101", requested_id="RP1101"))
    write(out("utf8_mueller.wl"), procedure(
        "Müller^Anna", "1102",
        [step("CT", "CT1", "20011221", "1500", "Дмитриев^Иван", "Chest CT", "SPS1102",
              location="Кабинет 5")],
        accession="ACC1102", requested_id="RP1102", charset="ISO_IR 192"))
    # Only ASCII and no character set at all: the default repertoire.
    write(out("ascii_no_charset.wl"), procedure(
        "Plain^Ascii", "1103",
        [step("CR", "CR1", "20011221", "1600", "Ruiz^Ana", "Chest X-ray", "SPS1103")],
        accession="ACC1103", requested_id="RP1103", charset=None))

    # Structurally broken files.
    no_steps = procedure("Broken^NoSteps", "2001", [], requested_id="RP2001")
    del no_steps.ScheduledProcedureStepSequence
    write(out("missing_steps.wl"), no_steps)

    write(out("level1_key_on_top.wl"), procedure(
        "Broken^TopLevel", "2002",
        [step("MR", "MR1", "20011221", "1230")],
        extra={"ScheduledProcedureStepDescription": "out of place"}))

    write(out("level0_key_in_step.wl"), procedure(
        "Broken^InStep", "2003",
        [step("MR", "MR1", "20011221", "1230", extra={"AccessionNumber": "ACC2003"})]))

    # Bytes that are no worklist file: empty, cut short, random.
    open(out("empty.wl"), "wb").close()
    with open(out("doe_john_mr.wl"), "rb") as source:
        whole = source.read()
    with open(out("truncated.wl"), "wb") as target:
        target.write(whole[: len(whole) * 2 // 3])
    with open(out("garbage.wl"), "wb") as target:
        # A fixed linear congruential sequence: reproducible noise.
        state, noise = 12345, bytearray()
        for _ in range(700):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            noise.append((state >> 16) & 0xFF)
        target.write(bytes(noise))


def example_database():
    databases = {
        "WLMSCP1": [
            ("mr_knee_doe.wl", procedure(
                "Doe^John", "PAT-1001",
                [step("MR", "MR1", "20240611", "0830", "Kovacs^Ilona", "MR Knee left", "SPS-1001",
                      station_name="MRSTATION1", location="MR Suite A")],
                accession="A10001", birth_date="19600315", sex="M", requested_id="RP-1001",
                requested_description="MR Knee left without contrast", referring="Weber^Paul",
                priority="ROUTINE")),
            ("ct_chest_smith.wl", procedure(
                "Smith^Anna", "PAT-1002",
                [step("CT", "CT1", "20240611", "1015", "Olsen^Kari", "CT Chest with contrast", "SPS-1002",
                      station_name="CTSTATION1", location="CT Room 1",
                      extra={"PreMedication": "None", "RequestedContrastAgent": "Iohexol 350"})],
                accession="A10002", birth_date="19751102", sex="F", requested_id="RP-1002",
                requested_description="CT Chest", referring="Weber^Paul", priority="HIGH",
                extra={"Allergies": "None known", "PatientWeight": "68"})),
            ("us_abdomen_nguyen.wl", procedure(
                "Nguyen^Thi", "PAT-1003",
                [step("US", "US1", "20240612", "0900", "Ngata^Hemi", "US Abdomen", "SPS-1003A",
                      station_name="USSTATION1", location="Ultrasound 2"),
                 step("US", "US1", "20240619", "0900", "Ngata^Hemi", "US Abdomen follow-up", "SPS-1003B",
                      station_name="USSTATION1", location="Ultrasound 2")],
                accession="A10003", birth_date="19880720", sex="F", requested_id="RP-1003",
                requested_description="US Abdomen, two sessions", referring="Brandt^Eva",
                extra={"PregnancyStatus": 2})),
        ],
        "MODALITY2": [
            ("mr_head_lee.wl", procedure(
                "Lee^Min", "PAT-2001",
                [step("MR", "MODALITY2", "20240611", "1400", "Kovacs^Ilona", "MR Head", "SPS-2001",
                      station_name="MRSTATION2", location="MR Suite B")],
                accession="A20001", birth_date="19920105", sex="M", requested_id="RP-2001",
                requested_description="MR Head with and without contrast", referring="Ruiz^Ana",
                priority="ROUTINE", extra={"MedicalAlerts": "Pacemaker check done"})),
            ("mr_spine_garcia.wl", procedure(
                "Garcia^Luis", "PAT-2002",
                [step("MR", "MODALITY2", "20240611", "1530", "Kovacs^Ilona", "MR Lumbar spine", "SPS-2002",
                      station_name="MRSTATION2", location="MR Suite B")],
                accession="A20002", birth_date="19700930", sex="M", requested_id="RP-2002",
                requested_description="MR Lumbar spine", referring="Ruiz^Ana")),
        ],
        "CTSCANNER": [
            ("ct_head_brown.wl", procedure(
                "Brown^Oliver", "PAT-3001",
                [step("CT", "CTSCANNER", "20240611", "0745", "Olsen^Kari", "CT Head", "SPS-3001",
                      station_name="CTSTATION2", location="Emergency CT")],
                accession="A30001", birth_date="19551212", sex="M", requested_id="RP-3001",
                requested_description="CT Head non-contrast", referring="Brandt^Eva",
                priority="STAT")),
        ],
    }
    for title, files in databases.items():
        directory = os.path.join(EXAMPLE, title)
        os.makedirs(directory, exist_ok=True)
        open(os.path.join(directory, "lockfile"), "wb").close()
        for name, ds in files:
            write(os.path.join(directory, name), ds)


def main():
    # Some times are written in the older HH:MM form on purpose, as real
    # worklist files may hold them; pydicom warns about each.
    warnings.filterwarnings("ignore", message="Invalid value for VR TM")
    fixtures()
    example_database()
    return 0


if __name__ == "__main__":
    sys.exit(main())
