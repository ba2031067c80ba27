// The history charts of the server overview, the database page and the
// table page. The page's template gives the mount #charts with the server
// slug, the kind of page and the objects the report names (databases,
// outgoing replications, the database or table shown).
import { mountCharts } from "./chart.js";
import { replicationKeys } from "./series.js";

const maxDatabases = 20;  // the totals over databases use the largest ones
const maxLines = 8;       // lines per chart at most

const one = (label, kind, qual, metric) => ({ label, kind, parts: [{ qual, metric }] });

// The charts of the server overview. dbs: database names, largest first;
// repls: outgoing replications {app, client, pid}.
export function serverCharts({ dbs, repls, system, standby }) {
  const top = dbs.slice(0, maxDatabases);
  const total = (label, metric) => ({ label, kind: "rate", parts: top.map((qual) => ({ qual, metric })) });
  const defs = [
    { id: "connections", title: "Connections", unit: "", lines: [
      one("backends", "gauge", "", 2), one("waiting for locks", "gauge", "", 21)] },
    { id: "tps", title: "Transactions per second", unit: "/s", lines: [
      total("commits", 57), total("rollbacks", 58)] },
    { id: "cache", title: "Cache hit ratio", unit: "percent",
      lines: dbs.slice(0, maxLines).map((d) => one(d, "gauge", d, 31)) },
    { id: "wal", title: "WAL files", unit: "", lines: [one("WAL files", "gauge", "", 14)] },
  ];
  if (standby) {
    defs.push({ id: "standby-lag", title: "Replay lag behind received WAL", unit: "bytes",
      lines: [one("receive − replay", "gauge", "", 10)] });
    defs.push({ id: "standby-delay", title: "Replay delay", unit: "seconds",
      lines: [one("since last replayed transaction", "gauge", "", 56)] });
  }
  if (repls.length) {
    const keys = replicationKeys(repls);
    defs.push({ id: "repl-lag", title: "Replication lag (sent − replayed)", unit: "bytes",
      lines: keys.slice(0, maxLines).map((k) => ({ label: k, kind: "gauge",
        parts: [11, 12, 13].map((metric) => ({ qual: k, metric })) })) });
  }
  if (system) {
    defs.push({ id: "load", title: "Load average", unit: "", lines: [one("load", "gauge", "", 3)] });
    defs.push({ id: "memory", title: "Memory", unit: "bytes", lines: [
      one("used", "gauge", "", 4), one("free", "gauge", "", 5), one("buffers", "gauge", "", 6),
      one("cached", "gauge", "", 7)] });
  }
  return defs;
}

export function databaseCharts(db) {
  return [
    { id: "db-size", title: "Size", unit: "bytes", lines: [one("size", "gauge", db, 35)] },
    { id: "db-xacts", title: "Commits and rollbacks per second", unit: "/s", lines: [
      one("commits", "rate", db, 57), one("rollbacks", "rate", db, 58)] },
    { id: "db-deadlocks", title: "Deadlocks", unit: "", lines: [one("new deadlocks", "increase", db, 36)] },
    { id: "db-backends", title: "Connections", unit: "", lines: [one("backends", "gauge", db, 29)] },
    { id: "db-cache", title: "Cache hit ratio", unit: "percent", lines: [one("cache hits", "gauge", db, 31)] },
  ];
}

// table: "db.schema.name", the qualifier of the table's series.
export function tableCharts(table) {
  return [
    { id: "table-size", title: "Size", unit: "bytes", lines: [
      one("size", "gauge", table, 47), one("bloat", "gauge", table, 48)] },
    { id: "table-rows", title: "Live and dead rows", unit: "", lines: [
      one("live", "gauge", table, 39), one("dead", "gauge", table, 40)] },
    { id: "table-scans", title: "Scans per second", unit: "/s", lines: [
      one("sequential", "rate", table, 45), one("index", "rate", table, 46)] },
    { id: "table-mod", title: "Rows modified since the last analyze", unit: "", lines: [
      one("modified", "gauge", table, 38)] },
  ];
}

function start() {
  const root = document.getElementById("charts");
  if (!root) return;
  const d = root.dataset;
  let defs;
  if (d.kind === "db") defs = databaseCharts(d.db);
  else if (d.kind === "table") defs = tableCharts(d.db + "." + d.table);
  else defs = serverCharts({
    dbs: [...root.querySelectorAll("[data-db]")].map((e) => e.dataset.db),
    repls: [...root.querySelectorAll("[data-repl-app]")].map((e) =>
      ({ app: e.dataset.replApp, client: e.dataset.replClient, pid: e.dataset.replPid })),
    system: "system" in d,
    standby: "standby" in d,
  });
  mountCharts(root, d.server, defs);
}

if (typeof document !== "undefined") start();
