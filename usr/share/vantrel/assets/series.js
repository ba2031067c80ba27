// Time-series arithmetic of the charts: the sample lists of "queryts"
// (alternating Unix seconds and values) turned into points, rates derived
// from counters, and several series aligned on one time axis for drawing.
// A null value is a gap: the line breaks there. Pure functions; no DOM.

// The named time ranges of the range picker, in seconds.
export const ranges = [
  { key: "hour", label: "Last hour", span: 3600 },
  { key: "day", label: "Day", span: 86400 },
  { key: "week", label: "Week", span: 7 * 86400 },
  { key: "month", label: "30 days", span: 30 * 86400 },
];

// [t0, v0, t1, v1, ...] -> { t: [t0, t1, ...], v: [v0, v1, ...] }, in time
// order (later duplicates of a time are dropped).
export function points(list) {
  const t = [], v = [];
  for (let i = 0; i + 1 < (list ? list.length : 0); i += 2) {
    const ts = Number(list[i]);
    if (t.length && ts <= t[t.length - 1]) continue;
    t.push(ts);
    v.push(list[i + 1] === null ? null : Number(list[i + 1]));
  }
  return { t, v };
}

// The change of a counter per second between consecutive samples, at the
// later sample's time. A counter that went down was reset (server restart,
// statistics reset): that interval is a gap, not a spike.
export function rate(s) {
  return diff(s, (dv, dt) => dv / dt);
}

// The increase of a counter between consecutive samples (resets as gaps).
export function increase(s) {
  return diff(s, (dv) => dv);
}

function diff(s, f) {
  const t = [], v = [];
  for (let i = 1; i < s.t.length; i++) {
    const dt = s.t[i] - s.t[i - 1], a = s.v[i - 1], b = s.v[i];
    t.push(s.t[i]);
    v.push(a === null || b === null || dt <= 0 || b < a ? null : f(b - a, dt));
  }
  return { t, v };
}

// Breaks a line where reports are missing: after an interval longer than
// three times the usual (median) one and longer than minGap seconds, a gap
// is inserted. minGap keeps coarser stretches of a history (older reports
// kept at wider spacing) from reading as outages.
export function breakGaps(s, minGap = 0) {
  if (s.t.length < 3) return s;
  const steps = [];
  for (let i = 1; i < s.t.length; i++) steps.push(s.t[i] - s.t[i - 1]);
  steps.sort((a, b) => a - b);
  const limit = Math.max(3 * steps[Math.floor(steps.length / 2)], minGap);
  const t = [s.t[0]], v = [s.v[0]];
  for (let i = 1; i < s.t.length; i++) {
    if (s.t[i] - s.t[i - 1] > limit) { t.push(s.t[i - 1] + 1); v.push(null); }
    t.push(s.t[i]);
    v.push(s.v[i]);
  }
  return { t, v };
}

// Several series on one time axis: [times, values of the first, ...]. A
// series without a sample at a time has undefined there, which the line
// spans; its own gaps stay null, which break the line.
export function align(list) {
  const all = new Set();
  for (const s of list) for (const ts of s.t) all.add(ts);
  const times = [...all].sort((a, b) => a - b);
  const out = [times];
  for (const s of list) {
    const at = new Map();
    s.t.forEach((ts, i) => at.set(ts, s.v[i]));
    out.push(times.map((ts) => at.get(ts)));
  }
  return out;
}

// The sum of several series at each time: series without a sample there
// add nothing; a gap in any series (a reset) makes the sum a gap.
export function sum(list) {
  const totals = new Map(), broken = new Set();
  for (const s of list) {
    s.t.forEach((ts, i) => {
      if (s.v[i] === null) broken.add(ts);
      else totals.set(ts, (totals.get(ts) || 0) + s.v[i]);
    });
  }
  const t = [...new Set([...totals.keys(), ...broken])].sort((a, b) => a - b);
  return { t, v: t.map((ts) => (broken.has(ts) ? null : totals.get(ts))) };
}

// The keys of the outgoing replications' series: application name "@"
// client address, with "#" and the pid appended to every key when two
// replications give the same text.
export function replicationKeys(repls) {
  const keys = repls.map((r) => r.app + "@" + r.client);
  const dup = new Set(keys).size !== keys.length;
  return dup ? repls.map((r, i) => keys[i] + "#" + r.pid) : keys;
}

// What aligned series show (for the chart's markup, and tests): values
// drawn, gaps (nulls) between drawn values, the smallest and largest value.
export function drawnStats(data) {
  let points = 0, gaps = 0, min = Infinity, max = -Infinity;
  for (const vs of data.slice(1)) {
    let seen = false, open = false;
    for (const v of vs) {
      if (v === undefined) continue;
      if (v === null) { if (seen) open = true; continue; }
      if (open) gaps++;
      seen = true; open = false; points++;
      min = Math.min(min, v); max = Math.max(max, v);
    }
  }
  return { points, gaps, min: points ? min : "", max: points ? max : "" };
}
