// The worklist view: the table of entries, sorted by scheduled start.
// Rows are rebuilt in place, so a refresh keeps the scroll position and
// the focused row.
import { summary } from './dicom.js';

const COLUMNS = ['patientName', 'patientId', 'birthDate', 'sex', 'accession', 'procedure', 'modality', 'station',
  'start', 'status'];

export class EntryTable {
  constructor(table, onOpen) {
    this.body = table.tBodies[0];
    this.onOpen = onOpen;
    this.rows = [];
    this.body.addEventListener('click', (event) => {
      const row = event.target.closest('tr');
      if (row && row.dataset.index !== undefined) this.onOpen(this.rows[Number(row.dataset.index)]);
    });
    this.body.addEventListener('keydown', (event) => {
      const row = event.target.closest('tr');
      if (!row) return;
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        this.onOpen(this.rows[Number(row.dataset.index)]);
      } else if (event.key === 'ArrowDown' && row.nextElementSibling) {
        event.preventDefault();
        row.nextElementSibling.focus();
      } else if (event.key === 'ArrowUp' && row.previousElementSibling) {
        event.preventDefault();
        row.previousElementSibling.focus();
      }
    });
  }

  // entries: [{ name, dataset }]; keeps the focus on the same entry.
  show(entries) {
    const focusedName = document.activeElement && document.activeElement.closest &&
      this.body.contains(document.activeElement) ? document.activeElement.dataset.name : null;
    this.rows = entries.map((entry) => ({ ...entry, summary: summary(entry.dataset) }));
    this.rows.sort((a, b) => (a.summary.sortKey < b.summary.sortKey ? -1 : a.summary.sortKey > b.summary.sortKey
      ? 1 : a.name.localeCompare(b.name)));
    const fragment = document.createDocumentFragment();
    this.rows.forEach((row, index) => {
      const tr = document.createElement('tr');
      tr.tabIndex = 0;
      tr.dataset.index = String(index);
      tr.dataset.name = row.name;
      for (const column of COLUMNS) {
        const td = document.createElement('td');
        if (column === 'status') {
          const badge = document.createElement('span');
          badge.className = `badge ${row.summary.status.replace(/[^A-Z]/g, '')}`;
          badge.textContent = row.summary.status;
          td.append(badge);
        } else {
          td.textContent = row.summary[column];
          if (column === 'procedure' || column === 'patientName') td.className = 'wrap';
        }
        tr.append(td);
      }
      fragment.append(tr);
    });
    this.body.replaceChildren(fragment);
    if (focusedName !== null) {
      const again = [...this.body.rows].find((tr) => tr.dataset.name === focusedName);
      if (again) again.focus({ preventScroll: true });
    }
  }
}
