#!/usr/bin/python3
"""Writes the worklist files used by the end-to-end tests.

The files are made by an independent writer (pydicom), so the server is
tested against data it did not produce itself. Run from the repository root:
    /usr/bin/python3 tools/make_e2e_fixtures.py
"""
import os

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "e2e", "fixtures")

PATIENTS = [
    # file, name, id, birth, sex, accession, modality, station, date, time, physician, description
    ("ct1.wl", "DOE^JOHN", "P1001", "19600101", "M", "A1001", "CT", "CTSCAN1", "20261220", "080000", "SMITH^ANNA", "CT HEAD"),
    ("ct2.wl", "ROE^JANE", "P1002", "19751231", "F", "A1002", "CT", "CTSCAN1", "20261220", "093000", "SMITH^ANNA", "CT CHEST"),
    ("ct3.wl", "POE^EDGAR", "P1003", "19480704", "M", "A1003", "CT", "CTSCAN2", "20261221", "140000", "JONES^MARK", "CT ABDOMEN"),
    ("mr1.wl", "MOE^MARY", "P1004", "19900315", "F", "A1004", "MR", "MRSCAN1", "20261220", "110000", "JONES^MARK", "MR KNEE"),
]


def worklist_file(path, name, pid, birth, sex, accession, modality, station, date, time, physician, description):
    ds = Dataset()
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.AccessionNumber = accession
    ds.ReferringPhysicianName = "WELBY^MARCUS"
    ds.PatientName = name
    ds.PatientID = pid
    ds.PatientBirthDate = birth
    ds.PatientSex = sex
    ds.MedicalAlerts = ""
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.10.1001.%s" % pid[1:]
    ds.RequestingPhysician = physician
    ds.RequestedProcedureDescription = description
    step = Dataset()
    step.Modality = modality
    step.ScheduledStationAETitle = station
    step.ScheduledProcedureStepStartDate = date
    step.ScheduledProcedureStepStartTime = time
    step.ScheduledPerformingPhysicianName = physician
    step.ScheduledProcedureStepDescription = description
    step.ScheduledProcedureStepID = "S" + pid[1:]
    step.ScheduledStationName = station
    step.ScheduledProcedureStepLocation = "ROOM 1"
    ds.ScheduledProcedureStepSequence = [step]
    ds.RequestedProcedureID = "R" + pid[1:]
    ds.RequestedProcedurePriority = "ROUTINE"

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.31"
    meta.MediaStorageSOPInstanceUID = ds.StudyInstanceUID + ".1"
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.ImplementationClassUID = "1.2.826.0.1.3680043.10.1001.99"
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)


def main():
    os.makedirs(OUT, exist_ok=True)
    for row in PATIENTS:
        worklist_file(os.path.join(OUT, row[0]), *row[1:])
    # Garbage where a worklist file should be: the database must report it.
    with open(os.path.join(OUT, "broken.wl"), "wb") as f:
        f.write(b"\x00" * 128 + b"DICM" + b"\x02\x00\x10\x00UI\xff\xff" + b"garbage")


if __name__ == "__main__":
    main()
