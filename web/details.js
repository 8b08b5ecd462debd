// The details of one entry: all its attributes as a tree (keyword, tag, VR,
// value), its performed steps, where it lives, and, with a write token,
// setting its status and removing it.
import { dateText, keywordOf, tagText, timeText, valueText } from './dicom.js';

// A dataset as a table of its elements; sequences open as nested items.
export function datasetTree(dataset) {
  const table = document.createElement('table');
  const head = table.createTHead().insertRow();
  for (const title of ['Keyword', 'Tag', 'VR', 'Value']) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = title;
    head.append(th);
  }
  const body = table.createTBody();
  for (const tag of Object.keys(dataset || {}).sort()) {
    const element = dataset[tag] || {};
    const row = body.insertRow();
    const cells = [keywordOf(tag) || '(unknown)', tagText(tag), element.vr || ''];
    cells.forEach((value, i) => {
      const td = row.insertCell();
      td.textContent = value;
      if (i === 1) td.className = 'tag';
      if (i === 2) td.className = 'vr';
    });
    const valueCell = row.insertCell();
    const values = Array.isArray(element.Value) ? element.Value : [];
    if (element.vr === 'SQ') {
      values.forEach((item, index) => {
        const details = document.createElement('details');
        details.open = true;
        const summary = document.createElement('summary');
        summary.textContent = `Item ${index + 1}`;
        details.append(summary, datasetTree(item));
        valueCell.append(details);
      });
      if (values.length === 0) valueCell.textContent = '(no items)';
    } else if (element.InlineBinary !== undefined) {
      valueCell.textContent = `(${element.InlineBinary.length} base64 characters)`;
    } else {
      valueCell.textContent = values.map((v) => valueText(element, v)).join('\\');
    }
  }
  return table;
}

// The performed steps (MPPS) of an entry, one row each.
function performedTable(steps) {
  const table = document.createElement('table');
  const head = table.createTHead().insertRow();
  for (const title of ['SOP Instance UID', 'Status', 'Station', 'Started', 'Ended']) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = title;
    head.append(th);
  }
  const body = table.createTBody();
  for (const step of steps) {
    const row = body.insertRow();
    const cells = [step.uid, step.status, step.stationAeTitle, `${dateText(step.startDate)} ${timeText(step.startTime)}`,
      `${dateText(step.endDate)} ${timeText(step.endTime)}`];
    for (const value of cells) row.insertCell().textContent = value.trim();
  }
  return table;
}

export function showDetails(dialog, entry, aet, canWrite) {
  dialog.querySelector('#details-title').textContent = entry.summary.patientName || entry.name;
  dialog.querySelector('#details-where').textContent = `Worklist ${aet}, entry ${entry.name}`;
  dialog.querySelector('#details-tree').replaceChildren(datasetTree(entry.dataset));
  const performed = dialog.querySelector('#details-performed');
  const steps = entry.performed || [];
  performed.hidden = steps.length === 0;
  dialog.querySelector('#details-performed-tree').replaceChildren(performedTable(steps));
  dialog.querySelector('#details-actions').hidden = !canWrite;
  dialog.querySelector('#details-status').value = entry.summary.status;
  dialog.querySelector('#details-error').textContent = '';
  if (!dialog.open) dialog.showModal();
}
