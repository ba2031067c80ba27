// The pages' script modules that need no browser: series arithmetic, the
// rule vocabulary, display texts, and the import map of the page head.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

const assets = path.resolve("usr/share/vantrel/assets");
const series = await import(path.join(assets, "series.js"));
const fmt = await import(path.join(assets, "fmt.js"));
const rules = await import(path.join(assets, "rules.js"));

test("rates of counters leave a gap at a reset instead of a spike", () => {
  // 10/s, then a restart (the counter starts again at 5), then 10/s again.
  const s = series.points([100, 0, 160, 600, 220, 1200, 280, 5, 340, 605]);
  assert.deepEqual(series.rate(s), { t: [160, 220, 280, 340], v: [10, 10, null, 10] });
  assert.deepEqual(series.increase(s), { t: [160, 220, 280, 340], v: [600, 600, null, 600] });
  // A flat counter is a rate of 0, not a gap.
  assert.deepEqual(series.rate(series.points([0, 7, 60, 7])).v, [0]);
  // One sample gives no rate at all.
  assert.deepEqual(series.rate(series.points([0, 7])), { t: [], v: [] });
});

test("samples are read in time order without repeated times", () => {
  assert.deepEqual(series.points([10, 1, 20, 2, 20, 3, 15, 4, 30, 5]), { t: [10, 20, 30], v: [1, 2, 5] });
  assert.deepEqual(series.points([]), { t: [], v: [] });
  assert.deepEqual(series.points(undefined), { t: [], v: [] });
});

test("missing reports break the line", () => {
  const s = { t: [0, 300, 600, 900, 5000, 5300], v: [1, 2, 3, 4, 5, 6] };
  assert.deepEqual(series.breakGaps(s), { t: [0, 300, 600, 900, 901, 5000, 5300], v: [1, 2, 3, 4, null, 5, 6] });
  const even = { t: [0, 300, 600, 900], v: [1, 2, 3, 4] };
  assert.deepEqual(series.breakGaps(even), even);
  // Half-hourly reports before five-minute ones (the median) are no outage
  // when the range shown is long enough; in a short range they are.
  const mixed = { t: [0, 1800, 3600, 3900, 4200, 4500, 4800], v: [1, 2, 3, 4, 5, 6, 7] };
  assert.deepEqual(series.breakGaps(mixed, 7 * 86400 / 50), mixed);
  assert.equal(series.breakGaps(mixed, 0).v.filter((v) => v === null).length, 2);
});

test("series are aligned on one time axis and summed", () => {
  const a = { t: [1, 2, 3], v: [1, 2, 3] };
  const b = { t: [2, 3, 4], v: [20, null, 40] };
  // A time a series lacks is undefined (spanned); its own gap stays null.
  assert.deepEqual(series.align([a, b]), [[1, 2, 3, 4], [1, 2, 3, undefined], [undefined, 20, null, 40]]);
  // A gap in any part (a reset) is a gap in the sum; a part without a
  // sample at a time adds nothing.
  assert.deepEqual(series.sum([a, b]), { t: [1, 2, 3, 4], v: [1, 22, null, 40] });
});

test("replication keys get the pid only when two replications collide", () => {
  const a = { app: "standby1", client: "10.0.0.12", pid: "41" };
  const b = { app: "pg_basebackup", client: "10.0.0.13", pid: "42" };
  assert.deepEqual(series.replicationKeys([a, b]), ["standby1@10.0.0.12", "pg_basebackup@10.0.0.13"]);
  const twin = { ...a, pid: "43" };
  assert.deepEqual(series.replicationKeys([a, b, twin]),
    ["standby1@10.0.0.12#41", "pg_basebackup@10.0.0.13#42", "standby1@10.0.0.12#43"]);
});

test("figures are written for people", () => {
  const cases = [
    [fmt.bytes(0), "0 B"], [fmt.bytes(1023), "1023 B"], [fmt.bytes(1536), "1.5 KiB"],
    [fmt.bytes(21474836480), "20 GiB"], [fmt.bytes(-2048), "-2 KiB"], [fmt.bytes(null), ""],
    [fmt.count(12), "12"], [fmt.count(0.25), "0.25"], [fmt.count(12345), "12.3k"], [fmt.count(2500000), "2.5M"],
    [fmt.millis(0.5), "500 µs"], [fmt.millis(12.5), "12.5 ms"], [fmt.millis(1500), "1.5 s"],
    [fmt.millis(250000), "4m 10s"], [fmt.seconds(7500), "2h 5m"], [fmt.seconds(3 * 86400 + 7200), "3d 2h"],
    [fmt.percent(99.5), "99.5%"], [fmt.percent(100), "100%"], [fmt.percent(3.14159), "3.14%"],
    [fmt.value(2048, "bytes/s"), "2 KiB/s"], [fmt.value(10, "/s"), "10/s"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("every module imported by another is in the page head's import map", () => {
  const head = readFileSync("usr/share/vantrel/templates/layout/head.html", "utf8");
  const mapped = new Set([...head.matchAll(/"\{\{ExtURLPath\}\}assets\/([^"]+)": "\{\{#fn\.asset\}\}([^{]+)\{\{\/fn\.asset\}\}"/g)]
    .map((m) => { assert.equal(m[1], m[2]); return m[1]; }));
  const sources = readdirSync(assets).filter((f) => /^[^.]+\.js$/.test(f));
  const imported = new Set();
  for (const f of sources)
    for (const m of readFileSync(path.join(assets, f), "utf8").matchAll(/^import .* from "\.\/([^"]+)";$/gm))
      imported.add(m[1]);
  assert.ok(imported.size > 0);
  for (const name of imported) assert.ok(mapped.has(name), `${name} is imported but not in the import map`);
});

test("a chart's figures count values and the gaps between them", () => {
  // Leading and trailing nulls are no gaps; two breaks inside are.
  const data = [[1, 2, 3, 4, 5, 6, 7], [null, 4, null, 6, null, 7, undefined], [2, undefined, 3, null, null, null, null]];
  assert.deepEqual(series.drawnStats(data), { points: 5, gaps: 2, min: 2, max: 7 });
  assert.deepEqual(series.drawnStats([[1], [null]]), { points: 0, gaps: 0, min: "", max: "" });
});

test("the rule form's checks agree with the service's", () => {
  const cases = [
    [{ rule_type: 4, value1: 1, unit1: 0 }, "Choose a unit."],
    [{ rule_type: 1, value1: 1, unit1: 1 }, "Choose a unit."],
    [{ rule_type: 401, value1: 1, unit1: 101, filter: { filter_type: 1, pred: 2, value: "x" } },
      "Choose how the name is compared."],
    [{ rule_type: 201, value1: 7, unit1: 104, filter: { filter_type: 2, value: "shop" } }, ""],
    [{ rule_type: 101, value1: 1, filter: { filter_type: 2, value: "shop" } }, "This rule takes no such filter."],
    [{ rule_type: 105, value1: 1, unit1: 3, filter: { filter_type: 1, pred: 3, value: "" } },
      "Enter the text the filter compares."],
    [{ rule_type: 11, value1: 5, unit1: 102, value2: -1 }, "The number of backends must be 0 or more."],
    [{ rule_type: 11, value1: 5, unit1: 102, value2: 2 }, ""],
    [{ rule_type: 3, value1: NaN }, "The threshold must be a number, 0 or more."],
    [{ rule_type: 3, value1: Infinity }, "The threshold must be a number, 0 or more."],
    [{ rule_type: 3, value1: -1 }, "The threshold must be a number, 0 or more."],
    [{ rule_type: 1009, value1: 1, unit1: 4 }, ""],
    [{ rule_type: 1009, value1: 1, unit1: 0 }, "Choose a unit."],
    [{ rule_type: 1004, value1: 0 }, ""],
    [{ rule_type: 500, value1: 1 }, "Choose what to watch."],
  ];
  for (const [rule, want] of cases) assert.equal(rules.ruleProblem(rule), want, JSON.stringify(rule));
  // Every type the form offers has units, and only the table rules take a
  // database filter.
  for (const t of rules.ruleTypes) {
    assert.ok(rules.unitsOf(t.type).length > 0, t.type);
    assert.equal(rules.filterTypesOf(t.type).includes(2), t.scope === "table", t.type);
  }
});

test("a rule reads as a sentence before it is saved", () => {
  const cases = [
    [{ rule_type: 207, value1: 500, unit1: 3, warn: true, filter: { filter_type: 2, value: "shop" } },
      "Warning when a table of database \u201cshop\u201d is larger than 500 MiB."],
    [{ rule_type: 201, value1: 1, unit1: 104, filter: { filter_type: 1, pred: 3, value: "shop.public." } },
      "Critical when a table whose full name (database.schema.table) begins with \u201cshop.public.\u201d " +
      "was last autovacuumed over 1 day ago."],
    [{ rule_type: 11, value1: 2.5, unit1: 102, value2: 3 },
      "Critical when more than 3 backends have had a transaction open for over 2.5 minutes."],
    [{ rule_type: 107, value1: 95, warn: true }, "Warning when a database has a cache hit ratio under 95%."],
    [{ rule_type: 402, value1: 2, unit1: 101, filter: { filter_type: 1, pred: 1, value: "orders" } },
      "Critical when a statement whose text contains \u201corders\u201d takes over 2 seconds on average."],
    [{ rule_type: 1011, value1: 10, unit1: 4 }, "Tell when a tablespace's size changes by more than 10 GiB."],
    [{ rule_type: 77, value1: 1 }, "Unknown rule type 77"],
  ];
  for (const [rule, want] of cases) assert.equal(rules.describeRule(rule), want);
});
