// The vocabulary of alerting and change-alert rules as the rule engine
// knows it: every rule type with the objects it looks at, the filters and
// units it takes, and the words that describe a rule to people. The form of
// the alerts pages offers exactly these. Pure; no DOM.

export const byteUnits = [
  { code: 1, name: "bytes" }, { code: 2, name: "KiB" }, { code: 3, name: "MiB" },
  { code: 4, name: "GiB" }, { code: 5, name: "TiB" },
];
export const timeUnits = [
  { code: 101, name: "seconds" }, { code: 102, name: "minutes" }, { code: 103, name: "hours" },
  { code: 104, name: "days" },
];

// Name predicates of filter type 1.
export const predicates = [
  { code: 1, words: "contains" }, { code: 2, words: "does not contain" }, { code: 3, words: "begins with" },
  { code: 4, words: "ends with" }, { code: 5, words: "is" },
];

// Filters a rule type takes: "none"; "name" (type 1 on the object's name);
// "name-db" (type 1, or type 2: the table's database); "text" (type 1 with
// "contains" only, on the statement text).
// units: "" (a plain number), "bytes" or "time".
// words: the condition, with V for the threshold (value and unit), V2 for
// the second threshold (a count) and OBJ for the objects the filter keeps.
export const ruleTypes = [
  { type: 1, scope: "server", units: "", filter: "none", words: "more than V WAL files are kept" },
  { type: 2, scope: "server", units: "", filter: "none", words: "more than V WAL files wait to be archived" },
  { type: 3, scope: "server", units: "", filter: "none", words: "more than V replication slots are inactive" },
  { type: 4, scope: "server", units: "bytes", filter: "none", words: "a standby's write lag is over V" },
  { type: 5, scope: "server", units: "bytes", filter: "none", words: "a standby's flush lag is over V" },
  { type: 6, scope: "server", units: "bytes", filter: "none", words: "a standby's replay lag is over V" },
  { type: 7, scope: "server", units: "bytes", filter: "none",
    words: "this standby has over V of received WAL not yet replayed" },
  { type: 8, scope: "server", units: "time", filter: "none",
    words: "this standby's last replayed transaction is over V old" },
  { type: 9, scope: "server", units: "", filter: "none", words: "more than V backends wait for locks" },
  { type: 10, scope: "server", units: "", filter: "none", words: "more than V backends are idle in transaction" },
  { type: 11, scope: "server", units: "time", filter: "none",
    words: "more than V2 backends have had a transaction open for over V" },
  { type: 12, scope: "server", units: "", filter: "none", words: "the transaction ID age is over V billion" },
  { type: 13, scope: "server", units: "time", filter: "none", words: "the last checkpoint is over V old" },
  { type: 101, scope: "database", units: "", filter: "name", words: "OBJ has more than V connections" },
  { type: 102, scope: "database", units: "%", filter: "name",
    words: "OBJ uses over V of its connection limit" },
  { type: 103, scope: "database", units: "%", filter: "name", words: "OBJ commits under V of its transactions" },
  { type: 104, scope: "database", units: "%", filter: "name",
    words: "OBJ has a transaction ID age over V of autovacuum_freeze_max_age" },
  { type: 105, scope: "database", units: "bytes", filter: "name", words: "OBJ is larger than V" },
  { type: 106, scope: "database", units: "", filter: "name", words: "OBJ has more than V disabled triggers" },
  { type: 107, scope: "database", units: "%", filter: "name", words: "OBJ has a cache hit ratio under V" },
  { type: 201, scope: "table", units: "time", filter: "name-db", words: "OBJ was last autovacuumed over V ago" },
  { type: 202, scope: "table", units: "time", filter: "name-db", words: "OBJ was last autoanalyzed over V ago" },
  { type: 203, scope: "table", units: "time", filter: "name-db", words: "OBJ was last vacuumed by hand over V ago" },
  { type: 204, scope: "table", units: "time", filter: "name-db", words: "OBJ was last analyzed by hand over V ago" },
  { type: 205, scope: "table", units: "bytes", filter: "name-db", words: "OBJ has over V of bloat" },
  { type: 206, scope: "table", units: "%", filter: "name-db", words: "OBJ has bloat over V of its size" },
  { type: 207, scope: "table", units: "bytes", filter: "name-db", words: "OBJ is larger than V" },
  { type: 208, scope: "table", units: "%", filter: "name-db", words: "OBJ has a cache hit ratio under V" },
  { type: 301, scope: "tablespace", units: "bytes", filter: "name", words: "OBJ is larger than V" },
  { type: 302, scope: "tablespace", units: "%", filter: "name", words: "OBJ's disk has under V free space" },
  { type: 303, scope: "tablespace", units: "%", filter: "name", words: "OBJ's disk has under V free inodes" },
  { type: 401, scope: "statement", units: "time", filter: "text", words: "OBJ took over V at its slowest" },
  { type: 402, scope: "statement", units: "time", filter: "text", words: "OBJ takes over V on average" },
];

// Change-alert rule types: what a change of that kind reports.
export const changeTypes = [
  { type: 1001, units: "", words: "the PostgreSQL version changes" },
  { type: 1002, units: "", words: "the system identifier changes" },
  { type: 1003, units: "", words: "the timeline changes" },
  { type: 1004, units: "", words: "a configuration setting changes" },
  { type: 1005, units: "", words: "a role is added, changed or removed" },
  { type: 1006, units: "", words: "a table is added, recreated or removed" },
  { type: 1007, units: "", words: "an index is added, recreated or removed" },
  { type: 1008, units: "", words: "a tablespace is added, changed or removed" },
  { type: 1009, units: "bytes", words: "a table's size changes by more than V" },
  { type: 1010, units: "bytes", words: "an index's size changes by more than V" },
  { type: 1011, units: "bytes", words: "a tablespace's size changes by more than V" },
];

const scopeWords = { database: "a database", table: "a table", tablespace: "a tablespace", statement: "a statement" };

export function typeInfo(type) {
  return ruleTypes.find((r) => r.type === type) || changeTypes.find((r) => r.type === type);
}

// The unit codes a rule type takes (0 alone for plain numbers and percents).
export function unitsOf(type) {
  const info = typeInfo(type);
  if (!info) return [];
  if (info.units === "bytes") return byteUnits;
  if (info.units === "time") return timeUnits;
  return [{ code: 0, name: "" }];
}

// The filter kinds a rule type takes: 0 (all objects), 1 (name predicate),
// 2 (database of a table).
export function filterTypesOf(type) {
  const info = ruleTypes.find((r) => r.type === type);
  if (!info || info.filter === "none") return [0];
  if (info.filter === "name-db") return [0, 1, 2];
  return [0, 1];
}

// The predicates a rule type's name filter takes.
export function predicatesOf(type) {
  const info = ruleTypes.find((r) => r.type === type);
  return info && info.filter === "text" ? predicates.filter((p) => p.code === 1) : predicates;
}

function number(v) {
  return Number.isInteger(v) ? String(v) : String(Math.round(v * 1000) / 1000);
}

function threshold(info, value, unit) {
  if (info.units === "%") return number(value) + "%";
  if (info.units === "bytes" || info.units === "time") {
    const u = unitsOf(info.type).find((x) => x.code === unit);
    const name = u ? u.name : "?";
    return number(value) + " " + (value === 1 && name.endsWith("s") ? name.slice(0, -1) : name);
  }
  return number(value);
}

function objectWords(info, filter) {
  const base = scopeWords[info.scope] || "";
  if (!filter || !filter.filter_type) return base;
  if (filter.filter_type === 2) return base + " of database \u201c" + filter.value + "\u201d";
  const p = predicates.find((x) => x.code === filter.pred);
  if (info.scope === "statement") return base + " whose text contains \u201c" + filter.value + "\u201d";
  const what = info.scope === "table" ? " whose full name (database.schema.table) " : " whose name ";
  return base + what + (p ? p.words : "?") + " \u201c" + filter.value + "\u201d";
}

// The rule in words, for the list and for the preview before saving.
export function describeRule(rule) {
  const info = typeInfo(rule.rule_type);
  if (!info) return "Unknown rule type " + rule.rule_type;
  let text = info.words
    .replace("V2", number(rule.value2 || 0))
    .replace("V", threshold(info, rule.value1, rule.unit1 || 0))
    .replace("OBJ", objectWords(info, rule.filter));
  text = text.charAt(0).toUpperCase() + text.slice(1);
  if (rule.rule_type >= 1001) return "Tell when " + text.charAt(0).toLowerCase() + text.slice(1) + ".";
  return (rule.warn ? "Warning" : "Critical") + " when " + text.charAt(0).toLowerCase() + text.slice(1) + ".";
}

// Why a rule cannot be saved, in words, or "" when it can: the checks of
// the service, so that the form says what is wrong before sending.
export function ruleProblem(rule) {
  const info = typeInfo(rule.rule_type);
  if (!info) return "Choose what to watch.";
  if (!Number.isFinite(rule.value1) || rule.value1 < 0) return "The threshold must be a number, 0 or more.";
  if (!unitsOf(rule.rule_type).some((u) => u.code === (rule.unit1 || 0))) return "Choose a unit.";
  if (rule.rule_type === 11 && (!Number.isFinite(rule.value2) || rule.value2 < 0))
    return "The number of backends must be 0 or more.";
  const f = rule.filter;
  if (f && f.filter_type) {
    if (!filterTypesOf(rule.rule_type).includes(f.filter_type)) return "This rule takes no such filter.";
    if (!f.value) return "Enter the text the filter compares.";
    if (f.filter_type === 1 && !predicatesOf(rule.rule_type).some((p) => p.code === f.pred))
      return "Choose how the name is compared.";
  }
  return "";
}

// The words of one status entry of a rule.
export function describeStatus(list) {
  if (!list || !list.length) return { state: "pending", text: "not evaluated yet" };
  if (list.length === 1 && list[0].status === -1) return { state: "na", text: "not applicable" };
  if (list.length === 1 && list[0].status === 0) return { state: "ok", text: "OK" };
  const breached = list.filter((s) => s.status === 1);
  return { state: "breached", text: breached.length === 1 ? "breached" : "breached by " + breached.length,
    items: breached };
}

// A rule type in words without its threshold, for choosing it in a list.
export function typeLabel(type) {
  const info = typeInfo(type);
  if (!info) return String(type);
  return info.words.replace("V2", "N").replace(/V/g, "…").replace("OBJ", scopeWords[info.scope] || "");
}
