// What a person sees on the server and quick-view pages in a real browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage, screenshot, usePageServer } from "./harness.mjs";

const env = usePageServer();

const open = (path, viewport) => openPage(env, path, viewport);

const text = (page, sel) => page.locator(sel).innerText();

test("the overview shows the server's figures", async () => {
  const { page, errors } = await open("/server/db-primary-1");
  assert.equal(await page.title(), "Vantrel - db-primary-1");
  assert.equal(await text(page, "#fig-version"), "PostgreSQL 15.7");
  assert.equal(await text(page, "#fig-connections"), "2 / 200");
  assert.match(await text(page, "#fig-cache"), /^\d+(\.\d)?%$/);
  assert.deepEqual(await page.locator(".sidebar li.active").allInnerTexts(), ["Overview"]);
  // Report times are shown in the reader's local time.
  const times = await page.locator("time[data-unix]").allInnerTexts();
  assert.ok(times.length > 0);
  for (const t of times) assert.doesNotMatch(t, /UTC/);
  await screenshot(page, "server-overview");
  assert.deepEqual(errors, []);
});

test("a table sorts by the column clicked", async () => {
  const { page, errors } = await open("/server/gen/dbs");
  assert.deepEqual(await page.locator(".sidebar li.active").allInnerTexts(), ["Databases"]);
  const column = async (i) =>
    page.locator("#tables tbody tr").evaluateAll(
      (rows, i) => rows.map((r) => Number(r.cells[i].getAttribute("data-sort"))), i);
  const sizes = await column(2);
  assert.ok(sizes.length >= 10, `rows: ${sizes.length}`);
  assert.deepEqual(sizes, [...sizes].sort((a, b) => b - a), "largest first");

  const live = page.locator("#tables thead th", { hasText: "Live rows" });
  await live.click();
  const down = await column(4);
  assert.deepEqual(down, [...down].sort((a, b) => b - a));
  assert.notDeepEqual(down, [...down].sort((a, b) => a - b), "the fixture has distinct row counts");
  assert.equal(await live.getAttribute("aria-sort"), "descending");
  await live.click();
  const up = await column(4);
  assert.deepEqual(up, [...up].sort((a, b) => a - b));
  await page.locator("#tables thead th", { hasText: "Table" }).first().click();
  const names = await page.locator("#tables tbody tr td:first-child").allInnerTexts();
  assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b)));
  await screenshot(page, "server-dbs");
  assert.deepEqual(errors, []);
});

test("a long query is folded and opens with one click", async () => {
  const { page, errors } = await open("/server/gen/queries");
  const folded = page.locator("#statements details").first();
  assert.equal(await folded.count(), 1, "the generated report has a long statement");
  assert.equal(await folded.locator("pre").isVisible(), false);
  await folded.locator("summary").click();
  assert.equal(await folded.locator("pre").isVisible(), true);
  assert.deepEqual(errors, []);
});

test("the sidebar marks the page shown", async () => {
  for (const [path, active] of [["/server/gen/wal", "WAL Files"], ["/server/gen/repl", "Replication"],
                                ["/server/db-primary-1/db/shop", "Databases"]]) {
    const { page, errors } = await open(path);
    assert.deepEqual(await page.locator(".sidebar li.active > a").allInnerTexts(), [active], path);
    assert.deepEqual(errors, [], path);
  }
});

test("the quick view shows the report", async () => {
  const { page, errors } = await open(env.srv.quick);
  assert.equal(await page.title(), "Quick Overview");
  assert.equal(await text(page, "#fig-version"), "PostgreSQL 15.7");
  assert.deepEqual(await page.locator(".sidebar li.active > a").allInnerTexts(), ["Overview"]);
  await screenshot(page, "quick-overview");
  await page.locator(".sidebar a", { hasText: "Backends" }).click();
  assert.equal(await page.title(), "Backends");
  assert.ok((await page.locator("#backends tbody tr").count()) > 0);
  assert.deepEqual(errors, []);
});

test("a phone-sized screen needs no horizontal scrolling", async () => {
  const phone = { width: 390, height: 844 };
  for (const path of ["/server/db-primary-1", "/server/gen/dbs", "/server/gen/queries", "/server/gen/backends",
                      "/server/db-primary-1/repl", "/servers", env.srv.quick, env.srv.quick + "/settings"]) {
    const { page, errors } = await open(path, phone);
    const [scroll, client] = await page.evaluate(() => [document.documentElement.scrollWidth,
                                                        document.documentElement.clientWidth]);
    assert.ok(scroll <= client, `${path}: page is ${scroll}px wide in a ${client}px viewport`);
    if (path === "/server/gen/dbs") await screenshot(page, "phone-dbs");
    assert.deepEqual(errors, [], path);
  }
});
