// The status strip: readiness, associations active, and finds over the
// last minute (from the /metrics counters, differenced over time).
import { metrics, readiness } from './api.js';

const FINDS = 'taskfind_finds_total';
const ACTIVE = 'taskfind_associations_active';

export class StatusStrip {
  constructor(root) {
    this.ready = root.querySelector('#status-ready');
    this.associations = root.querySelector('#status-associations');
    this.finds = root.querySelector('#status-finds');
    this.samples = [];  // [time ms, finds total]
  }

  // Answers the readiness, for the empty state.
  async update() {
    const state = await readiness();
    this.ready.textContent = state.ready ? 'Server ready' : `Not ready: ${state.reason || 'unknown'}`;
    this.ready.className = `pill ${state.ready ? 'ok' : 'bad'}`;
    try {
      const values = await metrics([FINDS, ACTIVE]);
      const now = Date.now();
      if (values[ACTIVE] !== undefined) this.associations.textContent = `${values[ACTIVE]} associations active`;
      if (values[FINDS] !== undefined) {
        this.samples.push([now, values[FINDS]]);
        while (this.samples.length > 1 && now - this.samples[0][0] > 60000) this.samples.shift();
        const [since, before] = this.samples[0];
        const count = Math.max(0, values[FINDS] - before);
        const seconds = Math.round((now - since) / 1000);
        this.finds.textContent = seconds >= 55 ? `${count} finds in the last minute`
          : `${count} finds in the last ${seconds} s`;
      }
    } catch {
      this.associations.textContent = '';
      this.finds.textContent = '';
    }
    return state;
  }
}
