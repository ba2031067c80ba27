// History charts drawn with uPlot: a set of charts that share one time-range
// picker, fetch their series with "queryts", derive rates from counters
// (resets as gaps) and follow the width of their box.
//
// A chart definition:
//   { id, title, unit, lines: [{ label, kind, parts: [{ qual, metric }] }] }
// kind "gauge" draws the samples, "rate" the change per second and
// "increase" the change between samples; a line of several parts draws
// their sum (a total over databases, say).
import uPlot from "./uplot.js";
import { call, el } from "./api.js";
import * as fmt from "./fmt.js";
import { align, breakGaps, drawnStats, increase, points, ranges, rate, sum } from "./series.js";

const colors = ["#2f6fb0", "#d0603a", "#3a9a5b", "#8a5cc2", "#c29a1f", "#1f9bb0", "#b0406f", "#6b7a2a"];
const maxSeriesPerCall = 10;  // the most series one "queryts" call takes

// The series a set of definitions needs, each once.
export function seriesOf(defs) {
  const seen = new Map();
  for (const d of defs)
    for (const l of d.lines)
      for (const p of l.parts) {
        const k = p.metric + "\u0000" + p.qual;
        if (!seen.has(k)) seen.set(k, { qual: p.qual, metric: p.metric });
      }
  return [...seen.values()];
}

// A silence shorter than this share of the range shown is no gap.
const gapShare = 1 / 50;

// The lines of one chart from the fetched samples (a map from metric and
// qualifier to the sample list) over span seconds, aligned for uPlot.
export function chartData(def, samples, span) {
  const lines = def.lines.map((l) => {
    const parts = l.parts.map((p) => {
      const s = breakGaps(points(samples.get(p.metric + "\u0000" + p.qual) || []), span * gapShare);
      return l.kind === "rate" ? rate(s) : l.kind === "increase" ? increase(s) : s;
    });
    return parts.length === 1 ? parts[0] : sum(parts);
  });
  return align(lines);
}

async function fetchSamples(server, list, from, to) {
  const calls = [];
  for (let i = 0; i < list.length; i += maxSeriesPerCall) {
    const part = list.slice(i, i + maxSeriesPerCall);
    calls.push(call("queryts", {
      series: part.map((s) => ({ server, qual: s.qual, metric: s.metric })),
      from, to,
    }).then((ans) => part.map((s, j) => [s.metric + "\u0000" + s.qual, (ans.data || [])[j] || []])));
  }
  return new Map((await Promise.all(calls)).flat());
}

// The range picker: the named ranges and a custom one. onChange gets
// { key, from, to } (Unix seconds).
function rangePicker(onChange) {
  const now = () => Math.floor(Date.now() / 1000);
  const fromIn = el("input", { type: "datetime-local", name: "from", "aria-label": "From" });
  const toIn = el("input", { type: "datetime-local", name: "to", "aria-label": "To" });
  const custom = el("form", { class: "range-custom", hidden: true },
    fromIn, " to ", toIn, el("button", { type: "submit" }, "Show"));
  const buttons = [];
  const pick = (key) => {
    buttons.forEach((b) => b.setAttribute("aria-pressed", b.dataset.range === key ? "true" : "false"));
    custom.hidden = key !== "custom";
    if (key === "custom") {
      if (!fromIn.value) {
        const t = now();
        fromIn.value = localInput(t - 86400);
        toIn.value = localInput(t);
      }
      return;
    }
    const r = ranges.find((x) => x.key === key);
    const to = now();
    onChange({ key, from: to - r.span, to });
  };
  custom.addEventListener("submit", (e) => {
    e.preventDefault();
    const from = Math.floor(new Date(fromIn.value).getTime() / 1000);
    const to = Math.floor(new Date(toIn.value).getTime() / 1000);
    if (!(from < to)) {
      custom.querySelector(".form-error")?.remove();
      custom.appendChild(el("span", { class: "form-error", role: "alert" }, "The start must come before the end."));
      return;
    }
    custom.querySelector(".form-error")?.remove();
    onChange({ key: "custom", from, to });
  });
  for (const r of [...ranges, { key: "custom", label: "Custom" }]) {
    const b = el("button", { type: "button", "data-range": r.key, "aria-pressed": "false" }, r.label);
    b.addEventListener("click", () => pick(r.key));
    buttons.push(b);
  }
  return { node: el("div", { class: "range-picker", role: "group", "aria-label": "Time range" }, buttons, custom), pick };
}

function localInput(unix) {
  const d = new Date(unix * 1000 - new Date(unix * 1000).getTimezoneOffset() * 60000);
  return d.toISOString().slice(0, 16);
}

// Draws the charts of defs into root for the server, with a range picker
// above them; the first range is the last day.
export function mountCharts(root, server, defs) {
  const status = el("p", { class: "charts-status", role: "status" });
  const grid = el("div", { class: "chart-grid" });
  const boxes = defs.map((d) => {
    const plot = el("div", { class: "chart-plot" });
    const box = el("figure", { class: "chart", id: "chart-" + d.id, "data-points": "0" },
      el("figcaption", {}, d.title), plot);
    grid.appendChild(box);
    return { def: d, box, plot, u: null };
  });
  let generation = 0;

  const draw = async (r) => {
    const mine = ++generation;
    root.setAttribute("aria-busy", "true");
    status.textContent = "Loading…";
    let samples;
    try {
      samples = await fetchSamples(server, seriesOf(defs), r.from, r.to);
    } catch (e) {
      if (mine !== generation) return;
      status.textContent = e.message;
      status.className = "charts-status form-error";
      root.removeAttribute("aria-busy");
      return;
    }
    if (mine !== generation) return;
    status.textContent = "";
    status.className = "charts-status";
    for (const b of boxes) {
      const data = chartData(b.def, samples, r.to - r.from);
      if (b.u) { b.u.destroy(); b.u = null; }
      b.plot.textContent = "";
      const st = drawnStats(data);
      const drawn = st.points;
      Object.assign(b.box.dataset, { points: st.points, gaps: st.gaps, min: st.min, max: st.max });
      if (!drawn) {
        b.plot.appendChild(el("p", { class: "empty" }, "No data in this range."));
        continue;
      }
      b.u = new uPlot(options(b.def, r, b.plot.clientWidth || 400), data, b.plot);
    }
    root.dataset.range = r.key;
    root.removeAttribute("aria-busy");
  };

  const picker = rangePicker(draw);
  root.append(picker.node, status, grid);

  // Redraw at the new width when the box changes size.
  const resize = new ResizeObserver(() => {
    for (const b of boxes) if (b.u) b.u.setSize({ width: b.plot.clientWidth, height: b.u.height });
  });
  resize.observe(grid);
  picker.pick("day");
}

function options(def, r, width) {
  const unitText = (v) => fmt.value(v, def.unit);
  return {
    width: Math.max(200, width),
    height: 200,
    scales: { x: { time: true, range: () => [r.from, r.to] } },
    series: [{}].concat(def.lines.map((l, i) => ({
      label: l.label,
      stroke: colors[i % colors.length],
      width: 1.5,
      spanGaps: false,
      value: (u, v) => (v === null || v === undefined ? "–" : unitText(v)),
    }))),
    axes: [{}, { size: 72, values: (u, vals) => vals.map(unitText) }],
    legend: { live: true },
  };
}
