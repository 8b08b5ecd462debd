// The page: the chosen worklist and filters (kept in the URL, so a view can
// be bookmarked), the table refreshed every few seconds, the details, the
// add form and the status strip.
import * as api from './api.js';
import { EntryTable } from './table.js';
import { showDetails } from './details.js';
import { checkRequired, clearErrors, entryFromForm, showError } from './form.js';
import { StatusStrip } from './status.js';

const REFRESH_MS = 5000;
const MODALITIES = ['CT', 'MR', 'US', 'CR', 'DX', 'MG', 'NM', 'PT', 'XA', 'RF', 'OT'];
const $ = (id) => document.getElementById(id);

const filters = $('filters');
const table = new EntryTable($('entries'), openDetails);
const strip = new StatusStrip(document);
let current = [];      // the rows shown
let opened = null;     // the entry in the details dialog
let refreshing = false;

function isoDay(offsetDays) {
  const day = new Date();
  day.setDate(day.getDate() + offsetDays);
  const month = String(day.getMonth() + 1).padStart(2, '0');
  return `${day.getFullYear()}-${month}-${String(day.getDate()).padStart(2, '0')}`;
}

// --- URL state ---------------------------------------------------------------

function readUrl() {
  const params = new URLSearchParams(location.search);
  return {
    worklist: params.get('worklist') || '',
    date: params.get('date') || 'today',
    from: params.get('from') || '',
    to: params.get('to') || '',
    modality: params.get('modality') || '',
    station: params.get('station') || '',
    status: params.get('status') || '',
    name: params.get('name') || '',
    id: params.get('id') || '',
  };
}

function writeUrl(state) {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(state)) if (value) params.set(key, value);
  const url = `${location.pathname}?${params}`;
  if (url !== `${location.pathname}${location.search}`) history.replaceState(null, '', url);
}

function formState() {
  return {
    worklist: $('worklist').value,
    date: $('filter-date').value,
    from: $('filter-from').value,
    to: $('filter-to').value,
    modality: $('filter-modality').value,
    station: $('filter-station').value.trim(),
    status: $('filter-status').value,
    name: $('filter-name').value.trim(),
    id: $('filter-id').value.trim(),
  };
}

function applyState(state) {
  $('filter-date').value = state.date;
  $('filter-from').value = state.from;
  $('filter-to').value = state.to;
  $('filter-modality').value = state.modality;
  $('filter-station').value = state.station;
  $('filter-status').value = state.status;
  $('filter-name').value = state.name;
  $('filter-id').value = state.id;
  filters.dataset.date = state.date;
}

// The query keys of the API (the C-FIND keys by keyword) for the filters.
function queryKeys(state) {
  const day = (iso) => iso.replace(/-/g, '');
  let date = '';
  if (state.date === 'today') date = day(isoDay(0));
  else if (state.date === 'tomorrow') date = day(isoDay(1));
  else if (state.date === 'range' && (state.from || state.to)) date = `${day(state.from)}-${day(state.to)}`;
  return {
    ScheduledProcedureStepStartDate: date,
    Modality: state.modality,
    ScheduledStationAETitle: state.station,
    ScheduledProcedureStepStatus: state.status,
    PatientName: state.name,
    PatientID: state.id,
  };
}

// --- Loading -----------------------------------------------------------------

function showEmpty(text) {
  $('empty').hidden = !text;
  $('empty').textContent = text || '';
}

function filtered(state) {
  return state.date !== 'any' || state.modality || state.station || state.status || state.name || state.id;
}

// One refresh at a time; a change made meanwhile gets one more after it.
let again = false;
async function refresh() {
  if (refreshing) {
    again = true;
    return;
  }
  refreshing = true;
  try {
    await load();
  } finally {
    refreshing = false;
  }
  if (again) {
    again = false;
    await refresh();
  }
}

async function load() {
  {
    const ready = await strip.update();
    const state = formState();
    writeUrl(state);
    if (!state.worklist) {
      table.show([]);
      showEmpty(ready.ready ? 'No worklist is served.' : `The store is not ready: ${ready.reason || 'unknown'}.`);
      return;
    }
    let rows;
    try {
      rows = await api.entries(state.worklist, queryKeys(state));
    } catch (error) {
      table.show([]);
      showEmpty(ready.ready ? `The entries could not be read: ${error.message}.`
        : `The store is not ready: ${ready.reason || error.message}.`);
      $('message').textContent = '';
      return;
    }
    table.show(rows);
    current = table.rows;
    $('entries-caption').textContent = `Entries of ${state.worklist}`;
    $('message').textContent = `${rows.length} ${rows.length === 1 ? 'entry' : 'entries'}, updated ${
      new Date().toLocaleTimeString()}`;
    if (rows.length === 0) {
      showEmpty(filtered(state) ? 'No entry matches these filters. Widen the date or clear a filter.'
        : `No entries are scheduled on ${state.worklist}.`);
    } else {
      showEmpty('');
    }
    const stations = new Set(table.rows.map((r) => r.summary.station).filter((s) => s));
    $('stations').replaceChildren(...[...stations].sort().map((s) => Object.assign(document.createElement('option'),
      { value: s })));
  }
}

// --- Details and changes -------------------------------------------------------

function canWrite() {
  return api.token() !== '';
}

async function openDetails(row) {
  opened = row;
  showDetails($('details'), row, $('worklist').value, canWrite());
  // The list answer may leave out what only the entry itself carries.
  try {
    const [full, performed] = await Promise.all([api.entry($('worklist').value, row.name),
      api.performedSteps($('worklist').value, row.name)]);
    if (opened === row && $('details').open) {
      showDetails($('details'), { ...row, dataset: full.dataset, performed }, $('worklist').value, canWrite());
    }
  } catch (error) {
    if (opened === row) $('details-error').textContent = error.message;
  }
}

function showTokenState() {
  const has = canWrite();
  $('token-forget').hidden = !has;
  $('add-open').hidden = !has;
  $('token').value = '';
  $('token').placeholder = has ? 'token in use' : '';
}

function confirmRemove(name) {
  return new Promise((resolve) => {
    const dialog = $('confirm');
    $('confirm-text').textContent = `Remove ${name} from ${$('worklist').value}? Modalities will no longer see it.`;
    const done = (answer) => {
      $('confirm-yes').onclick = null;
      $('confirm-no').onclick = null;
      dialog.close();
      resolve(answer);
    };
    $('confirm-yes').onclick = () => done(true);
    $('confirm-no').onclick = () => done(false);
    dialog.addEventListener('cancel', () => resolve(false), { once: true });
    dialog.showModal();
    $('confirm-no').focus();
  });
}

function wireChanges() {
  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    api.setToken($('token').value.trim());
    showTokenState();
  });
  $('token-forget').addEventListener('click', () => {
    api.setToken('');
    showTokenState();
  });
  $('add-open').addEventListener('click', () => {
    const form = $('add-form');
    clearErrors(form);
    if (!form.elements.ScheduledProcedureStepStartDate.value) form.elements.ScheduledProcedureStepStartDate.value = isoDay(0);
    $('add').showModal();
    form.elements.PatientName.focus();
  });
  $('add-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = $('add-form');
    clearErrors(form);
    if (!checkRequired(form)) return;
    $('add-submit').disabled = true;
    try {
      await api.addEntry($('worklist').value, entryFromForm(form));
      form.reset();
      $('add').close();
      await refresh();
    } catch (error) {
      showError(form, error);
    } finally {
      $('add-submit').disabled = false;
    }
  });
  $('details-remove').addEventListener('click', async () => {
    if (!opened || !(await confirmRemove(opened.name))) return;
    try {
      await api.removeEntry($('worklist').value, opened.name);
      $('details').close();
      await refresh();
    } catch (error) {
      $('details-error').textContent = error.message;
    }
  });
  $('details-status-set').addEventListener('click', async () => {
    if (!opened) return;
    try {
      await api.setStatus($('worklist').value, opened.name, $('details-status').value);
      await refresh();
      const again = current.find((r) => r.name === opened.name);
      if (again) await openDetails(again);
    } catch (error) {
      $('details-error').textContent = error.message;
    }
  });
  for (const button of document.querySelectorAll('[data-close]')) {
    button.addEventListener('click', () => button.closest('dialog').close());
  }
}

// --- Start ---------------------------------------------------------------------

async function start() {
  const state = readUrl();
  $('filter-modality').replaceChildren(new Option('Any modality', ''), ...MODALITIES.map((m) => new Option(m, m)));
  $('add-modality').replaceChildren(...MODALITIES.map((m) => new Option(m, m)));
  applyState(state);
  let titles = [];
  try {
    titles = await api.worklists();
  } catch (error) {
    $('message').textContent = `The worklists could not be listed: ${error.message}.`;
  }
  $('worklist').replaceChildren(...titles.map((t) => new Option(t, t)));
  if (titles.includes(state.worklist)) $('worklist').value = state.worklist;
  filters.addEventListener('change', () => {
    filters.dataset.date = $('filter-date').value;
    refresh();
  });
  filters.addEventListener('submit', (event) => { event.preventDefault(); refresh(); });
  let typing = 0;
  filters.addEventListener('input', (event) => {
    if (event.target.type !== 'search') return;
    clearTimeout(typing);
    typing = setTimeout(refresh, 300);
  });
  $('worklist').addEventListener('change', refresh);
  $('refresh').addEventListener('click', refresh);
  wireChanges();
  showTokenState();
  await refresh();
  setInterval(() => { if (!document.hidden) refresh(); }, REFRESH_MS);
}

start();
