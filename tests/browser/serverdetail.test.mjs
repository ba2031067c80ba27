// The server pages that analyse, in a real browser: the locks tree and its
// time picker, the diagnostics list, the top-k choices, the configuration
// and the alert pages.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, newPage, screenshot, startPageServer } from "./harness.mjs";

let srv, browser;

before(async () => {
  srv = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.stop();
});

async function open(path, viewport) {
  const p = await newPage(browser, srv, viewport);
  const res = await p.page.goto(srv.base + path);
  assert.equal(res.status(), 200, `status of ${path}`);
  return p;
}

test("the locks page shows waiters with their blockers, and an earlier time", async () => {
  const { page, errors } = await open("/server/db-primary-1/locks");
  assert.equal(await page.title(), "Vantrel - db-primary-1 Locks");
  assert.deepEqual(await page.locator(".sidebar li.active > a").allInnerTexts(), ["Locks"]);
  // The fixture's waiter waits for a transaction id, which no database owns.
  const waiter = page.locator('#locks .lock-db[data-db=""] li.waiter[data-pid="5001"]');
  assert.equal(await waiter.count(), 1);
  assert.equal(await waiter.locator('li.blocker[data-pid="5002"]').count(), 1);
  assert.match(await waiter.locator("> .lock-node").innerText(), /UPDATE orders SET status/);
  assert.match(await waiter.locator("li.blocker").innerText(), /FOR UPDATE/);
  const at = await page.locator("#locks-source").getAttribute("data-blockers-at");
  assert.ok(Number(at) > 0);
  await screenshot(page, "server-locks");

  // The picker holds the report's minute in local time and sends Unix seconds.
  const picked = await page.locator("#locks-time-input").inputValue();
  assert.match(picked, /^\d{4}-\d\d-\d\dT\d\d:\d\d$/);
  await Promise.all([page.waitForURL(/[?&]t=\d+/), page.locator("#locks-time button[type=submit]").click()]);
  const t = Number(new URL(page.url()).searchParams.get("t"));
  assert.ok(Math.abs(t - Number(at)) < 60, `picked ${t} for a report at ${at}`);
  // The report of that minute, read back from its lock file.
  assert.equal(await page.locator("#locks-source").getAttribute("data-blockers-at"), at);
  assert.equal(await page.locator('li.waiter[data-pid="5001"]').count(), 1);

  // The step links ask for earlier times.
  await Promise.all([page.waitForURL(new RegExp(`t=${Number(at) - 86400}$`)), page.locator("#locks-earlier-day").click()]);
  assert.equal(await page.locator("#locks-source").count(), 1);
  // Long before the first report there is none near: the line says so and
  // the latest is shown.
  await page.goto(srv.base + `/server/db-primary-1/locks?t=${Number(at) - 90 * 86400}`);
  assert.equal(await page.locator("#locks-source").getAttribute("data-blockers-at"), "0");
  assert.match(await page.locator("#locks-source").innerText(), /No report was found within 5 minutes/);
  assert.equal(await page.locator('li.waiter[data-pid="5001"]').count(), 1);
  await screenshot(page, "server-locks-none-near");
  assert.deepEqual(errors, []);
});

test("the diagnostics page lists findings with figures and severities", async () => {
  const { page, errors } = await open("/server/db-primary-1/diag");
  assert.equal(await page.title(), "Vantrel - db-primary-1 Diagnostics");
  const items = page.locator("#diag li.finding");
  assert.equal(await items.count(), 12);
  for (const sev of await items.evaluateAll((els) => els.map((e) => e.dataset.severity)))
    assert.ok(["ok", "warn", "bad", "none"].includes(sev), sev);
  // The fixture has an inactive logical slot and a disabled trigger.
  assert.equal(await page.locator("#diag-inactive-slots").getAttribute("data-severity"), "bad");
  assert.equal(await page.locator("#diag-inactive-slots .finding-figure").innerText(), "1 inactive slot");
  assert.equal(await page.locator("#diag-disabled-triggers .finding-figure").innerText(), "1 disabled trigger");
  for (const advice of await page.locator("#diag .finding-advice").allInnerTexts()) assert.ok(advice.length > 10);
  await screenshot(page, "server-diag");
  assert.deepEqual(errors, []);
});

test("the top-k page offers the collected databases and their schemas", async () => {
  const { page, errors } = await open("/server/db-primary-1/topk");
  assert.equal(await page.title(), "Vantrel - db-primary-1 Top k");
  assert.deepEqual(await page.locator("#topk-db option").allInnerTexts(), ["postgres", "shop"]);
  const schemas = await page.locator("#topk-schema option").allInnerTexts();
  assert.equal(schemas[0], "(any)");
  assert.ok(schemas.includes("public"), schemas.join(","));
  assert.deepEqual(await page.locator("#topk-what option").evaluateAll((o) => o.map((x) => x.value)),
                   ["101", "102", "201"]);
  const form = page.locator("#topk-form");
  assert.equal(await form.getAttribute("data-server"), "db-primary-1");
  assert.equal(await form.getAttribute("data-api"), "/web/v1/topk");
  assert.equal(await page.locator("#topk-result").count(), 1);
  await screenshot(page, "server-topk");
  assert.deepEqual(errors, []);
});

test("the configuration and alert pages render", async () => {
  for (const [path, shot, check] of [
    ["/server/db-primary-1/config", "server-config", "#config table.settings"],
    ["/server/db-primary-1/alerts", "server-alerts", "#targets"],
    ["/server/db-primary-1/chalerts", "server-chalerts", "#targets"],
  ]) {
    const { page, errors } = await open(path);
    assert.ok((await page.locator(check).count()) > 0, path);
    await screenshot(page, shot);
    assert.deepEqual(errors, [], path);
  }
});

test("the pages fit a phone-sized screen", async () => {
  const phone = { width: 390, height: 844 };
  for (const tail of ["/locks", "/diag", "/topk", "/alerts"]) {
    const path = "/server/db-primary-1" + tail;
    const { page, errors } = await open(path, phone);
    const [scroll, client] = await page.evaluate(() => [document.documentElement.scrollWidth,
                                                        document.documentElement.clientWidth]);
    assert.ok(scroll <= client, `${path}: page is ${scroll}px wide in a ${client}px viewport`);
    if (tail === "/diag") await screenshot(page, "phone-diag");
    assert.deepEqual(errors, [], path);
  }
});
