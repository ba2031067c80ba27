// Statement history on the queries page ("timerangestmts"): calls, total
// and mean time and rows of each statement over the chosen range and
// database, as a sortable table with the query text.
import { call, el, showError, submitting } from "./api.js";
import * as fmt from "./fmt.js";
import { ranges } from "./series.js";

function row(s) {
  const q = s.query || "";
  const text = q.length > 120
    ? el("details", {}, el("summary", {}, q.slice(0, 120) + "…"), el("pre", {}, q))
    : el("code", {}, q);
  const num = (v, shown) => el("td", { class: "num", "data-sort": String(v) }, shown);
  return el("tr", {}, el("td", { class: "query" }, text), el("td", {}, s.user || ""),
    num(s.calls, fmt.count(s.calls)), num(s.total_time, fmt.millis(s.total_time)),
    num(s.avg_time, fmt.millis(s.avg_time)), num(s.rows, fmt.count(s.rows)));
}

function start() {
  const root = document.getElementById("stmt-history");
  if (!root) return;
  const server = root.dataset.server;
  const dbs = [...root.querySelectorAll("[data-db]")].map((e) => e.dataset.db);
  const db = el("select", { name: "db" }, dbs.map((d) => el("option", { value: d }, d)));
  const range = el("select", { name: "range" },
    ranges.map((r) => el("option", { value: r.key, selected: r.key === "day" }, r.label)));
  const form = el("form", { class: "inline-form", id: "stmt-form" },
    el("label", {}, "Database ", db), el("label", {}, "Range ", range),
    el("button", { type: "submit" }, "Show"));
  const note = el("p", { class: "sub", id: "stmt-range" });
  const body = el("tbody");
  const heads = ["Query", "User", "Calls", "Total time", "Mean time", "Rows"];
  const table = el("table", { class: "data sortable", id: "stmt-table" },
    el("thead", {}, el("tr", {}, heads.map((h, i) =>
      el("th", { class: i >= 2 ? "num" : null, "aria-sort": h === "Total time" ? "descending" : null }, h)))),
    body);
  root.append(form, note, el("div", { class: "scroll" }, table));
  if (!dbs.length) {
    showError(form, new Error("The report names no database."));
    return;
  }

  const load = () => submitting(form, async () => {
    const span = ranges.find((r) => r.key === range.value).span;
    const to = Math.floor(Date.now() / 1000);
    const ans = await call("timerangestmts", { server, db: db.value, from: to - span, to },
      { messages: { 500: "No history for this range: it needs reports from within an hour of its start and of " +
        "its end. Choose a shorter range." } });
    const list = (ans.stmts || []).slice().sort((a, b) => b.total_time - a.total_time);
    body.replaceChildren(...list.map(row));
    note.textContent = list.length
      ? `${list.length} statements between ${fmt.time(ans.from)} and ${fmt.time(ans.to)}, by total time.`
      : "No statement statistics in this range.";
    root.dataset.loaded = String(list.length);
  });
  // Asked for, not loaded with the page: a server younger than the range
  // has no answer.
  form.addEventListener("submit", (e) => { e.preventDefault(); load(); });
}

start();
