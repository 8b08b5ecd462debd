// The add form: the fields a modality needs, sent as a DICOM JSON entry;
// the API's refusal is shown beside the field it names.
const FIELDS = {
  PatientName: { tag: '00100010', vr: 'PN', input: 'add-name' },
  PatientID: { tag: '00100020', vr: 'LO', input: 'add-id' },
  PatientBirthDate: { tag: '00100030', vr: 'DA', input: 'add-birth' },
  PatientSex: { tag: '00100040', vr: 'CS', input: 'add-sex' },
  AccessionNumber: { tag: '00080050', vr: 'SH', input: 'add-accession' },
  RequestedProcedureDescription: { tag: '00321060', vr: 'LO', input: 'add-procedure' },
  Modality: { tag: '00080060', vr: 'CS', input: 'add-modality', step: true },
  ScheduledStationAETitle: { tag: '00400001', vr: 'AE', input: 'add-station', step: true },
  ScheduledProcedureStepStartDate: { tag: '00400002', vr: 'DA', input: 'add-date', step: true },
  ScheduledProcedureStepStartTime: { tag: '00400003', vr: 'TM', input: 'add-time', step: true },
};

// The form's text as DICOM values: dates without dashes, times without
// colons, person names as typed.
function dicomValue(vr, value) {
  if (vr === 'DA') return value.replace(/-/g, '');
  if (vr === 'TM') return value.replace(/:/g, '');
  return value.trim();
}

export function entryFromForm(form) {
  const dataset = { '00080005': { vr: 'CS', Value: ['ISO_IR 192'] } };
  const step = {};
  for (const [keyword, field] of Object.entries(FIELDS)) {
    const raw = form.elements[keyword].value;
    const value = dicomValue(field.vr, raw);
    const element = value === '' ? { vr: field.vr }
      : { vr: field.vr, Value: [field.vr === 'PN' ? { Alphabetic: value } : value] };
    (field.step ? step : dataset)[field.tag] = element;
  }
  step['00400020'] = { vr: 'CS', Value: ['SCHEDULED'] };
  dataset['00400100'] = { vr: 'SQ', Value: [step] };
  return dataset;
}

export function clearErrors(form) {
  for (const field of Object.values(FIELDS)) {
    const input = form.querySelector(`#${field.input}`);
    input.removeAttribute('aria-invalid');
    input.removeAttribute('aria-describedby');
    form.querySelector(`#${field.input}-error`).textContent = '';
  }
  form.querySelector('#add-error').textContent = '';
}

// Puts the API's message beside the field its attribute names, or below
// the form when it names none of them.
export function showError(form, error) {
  const attribute = String(error.attribute || '');
  const match = Object.entries(FIELDS).find(([keyword, field]) =>
    attribute.includes(keyword) || attribute.toUpperCase().includes(`(${field.tag.slice(0, 4)},${field.tag.slice(4)})`));
  if (match) {
    const input = form.querySelector(`#${match[1].input}`);
    const note = form.querySelector(`#${match[1].input}-error`);
    note.textContent = error.message;
    input.setAttribute('aria-invalid', 'true');
    input.setAttribute('aria-describedby', note.id);
    input.focus();
  } else {
    form.querySelector('#add-error').textContent = error.message;
  }
}

// What the browser itself can tell before anything is sent.
export function checkRequired(form) {
  for (const field of Object.values(FIELDS)) {
    const input = form.querySelector(`#${field.input}`);
    if (input.required && input.value.trim() === '') {
      showError(form, { attribute: Object.keys(FIELDS).find((k) => FIELDS[k] === field), message: 'required' });
      return false;
    }
  }
  return true;
}
