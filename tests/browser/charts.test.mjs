// History charts, statement history and top-k tables over 30 days of stored
// reports (browser_pageserver), in a real browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage, screenshot, usePageServer } from "./harness.mjs";

const env = usePageServer();

const open = (path) => openPage(env, path);

// Picks a range and waits until every chart of the page has drawn it; gives
// each chart's figures by id.
async function showRange(page, key) {
  await page.locator(`.range-picker button[data-range="${key}"]`).click();
  await page.locator(`#charts[data-range="${key}"]:not([aria-busy])`).waitFor();
  return page.locator("#charts figure.chart").evaluateAll((figs) => Object.fromEntries(figs.map((f) => [
    f.id.replace(/^chart-/, ""),
    { points: Number(f.dataset.points), gaps: Number(f.dataset.gaps), min: Number(f.dataset.min),
      max: Number(f.dataset.max), canvas: f.querySelectorAll("canvas").length },
  ])));
}

test("the overview charts draw every range, with the counter reset as a gap", async () => {
  const { page, errors } = await open("/server/db-primary-1");
  const expected = ["connections", "tps", "cache", "wal", "repl-lag", "load", "memory"];
  for (const key of ["hour", "day", "week", "month"]) {
    const charts = await showRange(page, key);
    assert.deepEqual(Object.keys(charts).sort(), [...expected].sort(), key);
    for (const [id, c] of Object.entries(charts)) {
      assert.ok(c.points > 0, `${key}: chart ${id} has no points`);
      assert.equal(c.canvas, 1, `${key}: chart ${id} is not drawn`);
    }
    // 50 commits a second on "shop", 0.5 on "postgres": never negative,
    // never a spike, whatever the range.
    assert.ok(charts.tps.min >= 0, `${key}: tps min ${charts.tps.min}`);
    assert.ok(charts.tps.max < 60, `${key}: tps max ${charts.tps.max}`);
    if (key === "hour") assert.equal(charts.tps.gaps, 0);
    // The counters started over three days ago: one gap per line.
    if (key === "week" || key === "month") assert.equal(charts.tps.gaps, 2, key);
    if (key === "week") await screenshot(page, "server-overview-charts");
  }
  assert.deepEqual(errors, []);
});

test("a custom range and a narrower window redraw the charts", async () => {
  const { page, errors } = await open("/server/db-primary-1");
  await page.locator("#charts[data-range=day]:not([aria-busy])").waitFor();
  await page.locator('.range-picker button[data-range="custom"]').click();
  const local = (unix) => {
    const d = new Date(unix * 1000 - new Date(unix * 1000).getTimezoneOffset() * 60000);
    return d.toISOString().slice(0, 16);
  };
  const now = Math.floor(Date.now() / 1000);
  await page.fill(".range-custom input[name=from]", local(now - 10 * 86400));
  await page.fill(".range-custom input[name=to]", local(now - 9 * 86400));
  await page.locator(".range-custom button").click();
  await page.locator("#charts[data-range=custom]:not([aria-busy])").waitFor();
  // Hourly reports in that day: 24 or 25 load samples.
  const points = Number(await page.locator("#chart-load").getAttribute("data-points"));
  assert.ok(points >= 23 && points <= 25, `load points ${points}`);
  // A start after the end is refused in words.
  await page.fill(".range-custom input[name=from]", local(now - 86400));
  await page.fill(".range-custom input[name=to]", local(now - 2 * 86400));
  await page.locator(".range-custom button").click();
  assert.match(await page.locator(".range-custom .form-error").innerText(), /start must come before the end/);

  const before = await page.locator("#chart-memory canvas").evaluate((c) => c.width);
  await page.setViewportSize({ width: 500, height: 860 });
  await page.waitForFunction((w) => document.querySelector("#chart-memory canvas").width < w, before);
  assert.deepEqual(errors, []);
});

test("the database and table pages chart their own series", async () => {
  let { page, errors } = await open("/server/db-primary-1/db/shop");
  let charts = await showRange(page, "week");
  for (const id of ["db-size", "db-xacts", "db-deadlocks", "db-backends", "db-cache"])
    assert.ok(charts[id]?.points > 0, `database chart ${id}`);
  // Deadlocks: one new deadlock every 12 hours, none at the reset.
  assert.equal(charts["db-deadlocks"].max, 1);
  assert.ok(charts["db-deadlocks"].min >= 0);
  await screenshot(page, "server-db-charts");
  assert.deepEqual(errors, []);

  ({ page, errors } = await open("/server/db-primary-1/db/shop/public.order_items"));
  charts = await showRange(page, "day");
  for (const id of ["table-size", "table-rows", "table-scans", "table-mod"])
    assert.ok(charts[id]?.points > 0, `table chart ${id}`);
  // 20 index scans a second.
  assert.ok(Math.abs(charts["table-scans"].max - 20) < 0.5, `index scans ${charts["table-scans"].max}`);
  await screenshot(page, "server-table-charts");
  assert.deepEqual(errors, []);
});

test("the statement history lists the statements of the range, most time first", async () => {
  const { page, errors } = await open("/server/db-primary-1/queries");
  await page.locator("#stmt-form button").click();
  await page.locator("#stmt-history[data-loaded]").waitFor();
  const rows = page.locator("#stmt-table tbody tr");
  assert.equal(await rows.count(), 2);
  assert.match(await rows.nth(0).locator("td").nth(0).innerText(), /^UPDATE orders SET status/);
  // 10 calls a second over the day, 2.5 ms each.
  const calls = Number(await rows.nth(0).locator("td").nth(2).getAttribute("data-sort"));
  assert.ok(Math.abs(calls - 864000) < 864000 * 0.02, `calls ${calls}`);
  assert.equal(await rows.nth(0).locator("td").nth(4).innerText(), "2.5 ms");
  // Sorted by calls, ascending, on a click.
  await page.locator("#stmt-table thead th", { hasText: "Calls" }).click();
  await page.locator("#stmt-table thead th", { hasText: "Calls" }).click();
  assert.match(await rows.nth(0).locator("td").nth(0).innerText(), /^SELECT \* FROM orders/);
  await page.selectOption("#stmt-form select[name=range]", "hour");
  await page.locator("#stmt-form button").click();
  await page.waitForFunction(() => {
    const c = document.querySelector("#stmt-table tbody tr td:nth-child(3)");
    return c && Number(c.dataset.sort) < 40000;
  });
  await screenshot(page, "server-queries-history");
  assert.deepEqual(errors, []);
});

test("a range the history does not cover is explained next to the form", async () => {
  const { page } = await open("/server/gen/queries");
  await page.locator("#stmt-form button").click();
  await page.locator("#stmt-form [data-error]:not([hidden])").waitFor();
  assert.match(await page.locator("#stmt-form [data-error]").innerText(), /No history for this range/);
  assert.equal(await page.locator("#stmt-table tbody tr").count(), 0);
});

test("the top-k table ranks the tables that grew most over the week", async () => {
  const { page, errors } = await open("/server/db-primary-1/topk");
  await page.selectOption("#topk-form select[name=what]", "101");
  await page.selectOption("#topk-form select[name=db]", "shop");
  await page.locator("#topk-form button[type=submit]").click();
  await page.locator("#topk-result[data-loaded]").waitFor();
  const rows = page.locator("#topk-table tbody tr");
  assert.deepEqual(await rows.locator("td:first-child").allInnerTexts(), ["orders_2024", "order_items"]);
  // 200 bytes a second against 100, over the 7 days.
  const growth = Number(await rows.first().locator("td.num").getAttribute("data-sort"));
  assert.ok(Math.abs(growth - 7 * 86400 * 200) < 86400 * 200 / 24, `growth ${growth}`);
  assert.match(await rows.first().locator("td.num").innerText(), /^11[45] MiB$/);
  // Smallest first, and the name filter.
  await page.selectOption("#topk-form select[name=order]", "1");
  await page.fill("#topk-form input[name=pred]", "ITEMS");
  await page.locator("#topk-form button[type=submit]").click();
  await page.locator("#topk-result[data-loaded='1']").waitFor();
  assert.deepEqual(await rows.locator("td:first-child").allInnerTexts(), ["order_items"]);
  await screenshot(page, "server-topk-table");
  assert.deepEqual(errors, []);
});
