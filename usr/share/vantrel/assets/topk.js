// Top-k tables on their page ("topk"): the tables or indexes that grew most
// (or least) over the last 7 days, by size or row count. The page's form
// #topk-form holds the request's fields (what, db, schema, order, limit,
// predop, pred) and the server slug; the table goes into #topk-result.
import { call, el, submitting } from "./api.js";
import * as fmt from "./fmt.js";

export const measures = [
  { what: 101, label: "Tables by size growth", unit: "bytes", index: false },
  { what: 102, label: "Tables by row-count growth", unit: "", index: false },
  { what: 201, label: "Indexes by size growth", unit: "bytes", index: true },
];

function start() {
  const form = document.getElementById("topk-form");
  const result = document.getElementById("topk-result");
  if (!form || !result) return;
  const server = form.dataset.server;

  const load = () => submitting(form, async () => {
    const f = new FormData(form);
    const what = Number(f.get("what"));
    const m = measures.find((x) => x.what === what) || measures[0];
    const req = {
      server, what, db: String(f.get("db")), schema: String(f.get("schema") || "(any)"),
      order: Number(f.get("order") || 0), limit: Math.max(0, Number(f.get("limit")) || 0),
      predop: Number(f.get("predop") || 0), pred: String(f.get("pred") || ""),
    };
    const ans = await call("topk", req, { messages: { 500: "No history to rank by: it needs reports from within " +
      "an hour of a week ago and of now." } });
    const entries = ans.entries || [];
    const heads = [m.index ? "Index" : "Table", "Schema", ...(m.index ? ["Table"] : []),
      m.unit === "bytes" ? "Growth" : "Rows added"];
    const table = el("table", { class: "data sortable", id: "topk-table" },
      el("thead", {}, el("tr", {}, heads.map((h, i) => el("th", { class: i === heads.length - 1 ? "num" : null }, h)))),
      el("tbody", {}, entries.map((e) => el("tr", {},
        el("td", {}, e.name), el("td", {}, e.schema_name), m.index ? el("td", {}, e.table_name) : null,
        el("td", { class: "num", "data-sort": String(e.metric) }, fmt.value(e.metric, m.unit))))));
    result.replaceChildren(
      el("p", { class: "sub", id: "topk-caption" }, entries.length
        ? `${m.label} in ${req.db}${req.schema === "(any)" ? "" : "." + req.schema} over the last 7 days.`
        : "Nothing in this database matches."),
      entries.length ? el("div", { class: "scroll" }, table) : null);
    result.dataset.loaded = String(entries.length);
  });
  // Asked for, not loaded with the page: a server younger than a week has
  // no answer.
  form.addEventListener("submit", (e) => { e.preventDefault(); load(); });
}

start();
