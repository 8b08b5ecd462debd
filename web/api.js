// The public HTTP API, and nothing else: everything the page shows and does
// a script can do too.

const TOKEN_KEY = 'taskfind.token';

export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function setToken(value) {
  if (value) sessionStorage.setItem(TOKEN_KEY, value);
  else sessionStorage.removeItem(TOKEN_KEY);
}

// An answer that is no success, with the API's reason and attribute.
export class ApiError extends Error {
  constructor(status, body) {
    super((body && body.error) || `HTTP ${status}`);
    this.status = status;
    this.attribute = (body && body.attribute) || '';
  }
}

async function call(method, path, body) {
  const headers = { Accept: 'application/json' };
  if (method !== 'GET' && token()) headers.Authorization = `Bearer ${token()}`;
  if (body !== undefined) headers['Content-Type'] = 'application/dicom+json';
  const response = await fetch(path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: 'no-store',
  });
  const text = await response.text();
  let json = null;
  if (text) {
    try { json = JSON.parse(text); } catch { json = null; }
  }
  if (!response.ok) throw new ApiError(response.status, json);
  return { json, response };
}

const enc = encodeURIComponent;
// The largest page the API hands out: a day of a department fits.
const PAGE = 10000;

export async function worklists() {
  const { json } = await call('GET', '/api/v1/worklists');
  return Array.isArray(json) ? json : (json && json.worklists) || [];
}

// The entries of a worklist matching the query keys (keywords), each as
// { name, dataset }.
export async function entries(aet, keys) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(keys)) if (value !== '' && value !== undefined) query.set(key, value);
  query.set('limit', String(PAGE));
  const suffix = `?${query}`;
  const { json } = await call('GET', `/api/v1/worklists/${enc(aet)}/entries${suffix}`);
  const list = Array.isArray(json) ? json : (json && json.entries) || [];
  return list.map(asEntry);
}

function asEntry(item) {
  if (item && item.dataset) return { name: item.name || '', dataset: item.dataset };
  return { name: '', dataset: item || {} };
}

export async function entry(aet, name) {
  const { json } = await call('GET', `/api/v1/worklists/${enc(aet)}/entries/${enc(name)}`);
  return asEntry(json);
}

// The performed steps (MPPS) that name the entry's steps.
export async function performedSteps(aet, name) {
  const { json } = await call('GET', `/api/v1/worklists/${enc(aet)}/entries/${enc(name)}/performed-steps`);
  return (json && json.performedSteps) || [];
}

export async function addEntry(aet, dataset) {
  const { json, response } = await call('POST', `/api/v1/worklists/${enc(aet)}/entries`, dataset);
  return { location: response.headers.get('Location') || '', json };
}

export async function removeEntry(aet, name) {
  await call('DELETE', `/api/v1/worklists/${enc(aet)}/entries/${enc(name)}`);
}

export async function setStatus(aet, name, status) {
  await call('POST', `/api/v1/worklists/${enc(aet)}/entries/${enc(name)}/status`, { status });
}

// Readiness: { ready, reason }.
export async function readiness() {
  try {
    const response = await fetch('/readyz', { cache: 'no-store' });
    let reason = '';
    try { reason = (await response.json()).reason || ''; } catch { reason = ''; }
    return { ready: response.ok, reason };
  } catch {
    return { ready: false, reason: 'server not reachable' };
  }
}

// The values of the named metrics (summed over their labels), from the
// Prometheus text of /metrics.
export async function metrics(names) {
  const response = await fetch('/metrics', { cache: 'no-store' });
  const text = await response.text();
  const values = {};
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const match = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})?\s+(\S+)/.exec(line);
    if (!match || !names.includes(match[1])) continue;
    values[match[1]] = (values[match[1]] || 0) + Number(match[3]);
  }
  return values;
}
