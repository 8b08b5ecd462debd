// Reading DICOM JSON datasets (tags as eight hex digits, each with its VR
// and Value list) for display. Nothing here builds markup.

// Keywords of the attributes a worklist entry holds; others show their tag.
export const KEYWORDS = {
  '00080005': 'SpecificCharacterSet',
  '00080050': 'AccessionNumber',
  '00080060': 'Modality',
  '00080080': 'InstitutionName',
  '00080090': 'ReferringPhysicianName',
  '00081110': 'ReferencedStudySequence',
  '00081120': 'ReferencedPatientSequence',
  '00081150': 'ReferencedSOPClassUID',
  '00081155': 'ReferencedSOPInstanceUID',
  '00080100': 'CodeValue',
  '00080102': 'CodingSchemeDesignator',
  '00080104': 'CodeMeaning',
  '00100010': 'PatientName',
  '00100020': 'PatientID',
  '00100021': 'IssuerOfPatientID',
  '00100030': 'PatientBirthDate',
  '00100040': 'PatientSex',
  '00101000': 'OtherPatientIDs',
  '00101030': 'PatientWeight',
  '00102000': 'MedicalAlerts',
  '00102110': 'Allergies',
  '001021C0': 'PregnancyStatus',
  '00104000': 'PatientComments',
  '0020000D': 'StudyInstanceUID',
  '00321032': 'RequestingPhysician',
  '00321060': 'RequestedProcedureDescription',
  '00321064': 'RequestedProcedureCodeSequence',
  '00380010': 'AdmissionID',
  '00380050': 'SpecialNeeds',
  '00380300': 'CurrentPatientLocation',
  '00380500': 'PatientState',
  '00400001': 'ScheduledStationAETitle',
  '00400002': 'ScheduledProcedureStepStartDate',
  '00400003': 'ScheduledProcedureStepStartTime',
  '00400004': 'ScheduledProcedureStepEndDate',
  '00400005': 'ScheduledProcedureStepEndTime',
  '00400006': 'ScheduledPerformingPhysicianName',
  '00400007': 'ScheduledProcedureStepDescription',
  '00400008': 'ScheduledProtocolCodeSequence',
  '00400009': 'ScheduledProcedureStepID',
  '00400010': 'ScheduledStationName',
  '00400011': 'ScheduledProcedureStepLocation',
  '00400012': 'PreMedication',
  '00400020': 'ScheduledProcedureStepStatus',
  '00400100': 'ScheduledProcedureStepSequence',
  '00400270': 'ScheduledStepAttributesSequence',
  '00400400': 'CommentsOnTheScheduledProcedureStep',
  '00401001': 'RequestedProcedureID',
  '00401003': 'RequestedProcedurePriority',
  '00401004': 'PatientTransportArrangements',
  '00402016': 'PlacerOrderNumberImagingServiceRequest',
  '00402017': 'FillerOrderNumberImagingServiceRequest',
  '00403001': 'ConfidentialityConstraintOnPatientDataDescription',
  '00400241': 'PerformedStationAETitle',
  '00400244': 'PerformedProcedureStepStartDate',
  '00400245': 'PerformedProcedureStepStartTime',
  '00400250': 'PerformedProcedureStepEndDate',
  '00400251': 'PerformedProcedureStepEndTime',
  '00400252': 'PerformedProcedureStepStatus',
  '00400253': 'PerformedProcedureStepID',
  '00400254': 'PerformedProcedureStepDescription',
  '00400340': 'PerformedSeriesSequence',
};

export const TAG = {
  PatientName: '00100010',
  PatientID: '00100020',
  PatientBirthDate: '00100030',
  PatientSex: '00100040',
  AccessionNumber: '00080050',
  RequestedProcedureDescription: '00321060',
  StepSequence: '00400100',
  Modality: '00080060',
  Station: '00400001',
  StartDate: '00400002',
  StartTime: '00400003',
  Status: '00400020',
};

export function keywordOf(tag) {
  return KEYWORDS[tag.toUpperCase()] || '';
}

export function tagText(tag) {
  const t = tag.toUpperCase();
  return `(${t.slice(0, 4)},${t.slice(4)})`;
}

// One value as text: person names by their alphabetic group, the rest as
// they come.
export function valueText(element, value) {
  if (value === null || value === undefined) return '';
  if (element && element.vr === 'PN' && typeof value === 'object') {
    return [value.Alphabetic, value.Ideographic, value.Phonetic].filter((g) => g).join('=');
  }
  return String(value);
}

export function text(dataset, tag) {
  const element = dataset && dataset[tag];
  if (!element || !Array.isArray(element.Value)) return '';
  return element.Value.map((v) => valueText(element, v)).join('\\');
}

export function items(dataset, tag) {
  const element = dataset && dataset[tag];
  return element && Array.isArray(element.Value) ? element.Value : [];
}

// A person name for people: "Family, Given" from "Family^Given^...".
export function personName(value) {
  const alphabetic = String(value || '').split('=')[0];
  const [family = '', given = '', middle = '', prefix = '', suffix = ''] = alphabetic.split('^');
  const first = [prefix, given, middle].filter((p) => p).join(' ');
  const name = [family, first].filter((p) => p).join(', ');
  return suffix ? `${name} ${suffix}` : name;
}

// "YYYYMMDD" as "YYYY-MM-DD"; anything else as it is.
export function dateText(value) {
  const v = String(value || '').trim();
  return /^\d{8}$/.test(v) ? `${v.slice(0, 4)}-${v.slice(4, 6)}-${v.slice(6, 8)}` : v;
}

// "HHMMSS.FFFFFF" (or shorter) as "HH:MM".
export function timeText(value) {
  const v = String(value || '').trim().replace(/:/g, '');
  if (!/^\d{2,}/.test(v)) return v;
  return v.length >= 4 ? `${v.slice(0, 2)}:${v.slice(2, 4)}` : `${v.slice(0, 2)}:00`;
}

// The fields of the table for one entry: from its first step item.
export function summary(dataset) {
  const step = items(dataset, TAG.StepSequence)[0] || {};
  const date = text(step, TAG.StartDate);
  const time = text(step, TAG.StartTime);
  return {
    patientName: personName(text(dataset, TAG.PatientName)),
    patientId: text(dataset, TAG.PatientID),
    birthDate: dateText(text(dataset, TAG.PatientBirthDate)),
    sex: text(dataset, TAG.PatientSex),
    accession: text(dataset, TAG.AccessionNumber),
    procedure: text(dataset, TAG.RequestedProcedureDescription),
    modality: text(step, TAG.Modality),
    station: text(step, TAG.Station),
    start: [dateText(date), timeText(time)].filter((p) => p).join(' '),
    sortKey: `${date.trim()}${time.trim().replace(/:/g, '')}`,
    status: text(step, TAG.Status).trim() || 'SCHEDULED',
  };
}
