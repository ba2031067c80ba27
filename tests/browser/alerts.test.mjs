// The rule and target editors of the alerts and change-alerts pages in a
// real browser: rules added from the form appear on the page and in
// storage and are deleted again; targets are saved and shown; errors of
// the service are shown next to the form.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage, screenshot, usePageServer } from "./harness.mjs";

const env = usePageServer();

const open = (path) => openPage(env, path);

async function stored(column) {
  const [[text]] = await env.srv.sql(`SELECT coalesce(${column}::text, '{}') FROM servers WHERE name = 'db-primary-1'`);
  return JSON.parse(text || "{}");
}

// Submits a form whose success reads the page again.
async function submitAndReload(page, button) {
  await Promise.all([page.waitForNavigation(), page.locator(button).click()]);
}

test("an alerting rule is added from the form, shown in words, and deleted", async () => {
  const { page, errors } = await open("/server/db-primary-1/alerts");
  await page.selectOption("#rule-type", "207");
  await page.fill("#rule-value1", "500");
  await page.selectOption("#rule-unit1", "3");
  await page.selectOption("#rule-filter-type", "2");
  await page.selectOption("#rule-filter-db", "shop");
  await page.selectOption("#rule-warn", "1");
  assert.equal(await page.locator("#rule-preview").innerText(),
    "Warning when a table of database \u201cshop\u201d is larger than 500 MiB.");
  // The units and filters follow the rule type.
  assert.deepEqual(await page.locator("#rule-unit1 option").allInnerTexts(), ["bytes", "KiB", "MiB", "GiB", "TiB"]);
  await submitAndReload(page, "#rule-form button[type=submit]");
  assert.equal(await page.locator("#alert-rules > li").count(), 1);
  assert.deepEqual((await stored("alert_settings")).rules,
    [{ rule_type: 207, filter: { filter_type: 2, pred: 0, value: "shop" }, value1: 500, unit1: 3, warn: true }]);
  await screenshot(page, "server-alerts");

  // A statement rule takes only "contains", a server rule no filter.
  await page.selectOption("#rule-type", "401");
  assert.deepEqual(await page.locator("#rule-pred option").allInnerTexts(), ["contains"]);
  await page.selectOption("#rule-type", "9");
  assert.equal(await page.locator("#rule-filter-type").isVisible(), false);
  assert.equal(await page.locator("#rule-unit1").isVisible(), false);
  // A rule the service would refuse is not sent.
  await page.fill("#rule-value1", "");
  await page.locator("#rule-form button[type=submit]").click();
  assert.match(await page.locator("#rule-form [data-error]").innerText(), /threshold must be a number/);

  await page.locator("#alert-rules > li .rule-delete").click();
  await Promise.all([page.waitForNavigation(), page.locator("dialog.confirm[open] button[value=ok]").click()]);
  assert.equal(await page.locator("#alert-rules > li").count(), 0);
  assert.equal((await stored("alert_settings")).rules, undefined);
  assert.deepEqual(errors, []);
});

test("every rule type and unit the form offers is accepted, other units are refused", async () => {
  const { page } = await open("/server/db-primary-1/alerts");
  const results = await page.evaluate(async () => {
    const rules = await import("/assets/rules.js");
    const post = (rule) => fetch("/web/v1/addalertingrule", { method: "POST",
      body: JSON.stringify({ server: "db-primary-1", rule }) }).then((r) => r.status);
    const out = [];
    for (const t of rules.ruleTypes.concat(rules.changeTypes)) {
      const units = rules.unitsOf(t.type).map((u) => u.code);
      for (const unit of [...units, units[0] === 0 ? 1 : 0])
        out.push([t.type, unit, units.includes(unit), await post({ rule_type: t.type, value1: 1, unit1: unit, value2: 1 })]);
    }
    return out;
  });
  assert.ok(results.length > 80);
  for (const [type, unit, offered, status] of results)
    assert.equal(status, offered ? 200 : 400, `type ${type} unit ${unit}`);
  await env.srv.sql("UPDATE servers SET alert_settings = NULL WHERE name = 'db-primary-1'");
});

test("notification targets are saved and shown; a refused one is explained", async () => {
  const { page, errors } = await open("/server/db-primary-1/alerts");
  const form = page.locator("#targets-form");
  await form.locator("textarea[name=emails]").fill("ops@example.com\nlead@example.com");
  await form.locator("input[name=slack]").fill("https://hooks.slack.example/services/T0/B0/x");
  await form.locator("input[name=pagerduty]").fill("0123456789abcdef0123456789abcdef");
  await form.locator("input[name=victorops]").fill("http://alert.victorops.com/integrations/generic/20131114/alert/k");
  await form.locator("button").click();
  await form.locator("[data-error]:not([hidden])").waitFor();
  assert.match(await form.locator("[data-error]").innerText(), /VictorOps URL must be its REST integration URL/);
  await form.locator("input[name=victorops]").fill("");
  await submitAndReload(page, "#targets-form button");
  assert.equal(await page.locator("#target-emails").innerText(), "ops@example.com lead@example.com");
  assert.equal(await page.locator("#target-slack").innerText(), "set");
  assert.equal(await page.locator("#target-victorops").innerText(), "not set");
  assert.equal(await page.locator("#targets-form input[name=slack]").inputValue(),
    "https://hooks.slack.example/services/T0/B0/x");
  const s = await stored("alert_settings");
  assert.deepEqual([s.emails, s.slack, s.pagerduty, s.victorops],
    [["ops@example.com", "lead@example.com"], "https://hooks.slack.example/services/T0/B0/x",
      "0123456789abcdef0123456789abcdef", undefined]);
  // The refused save is the one failed request the browser reports.
  assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), []);
  assert.equal(errors.length, 1);
});

test("change-alert rules are added and deleted; their targets are their own", async () => {
  const { page, errors } = await open("/server/db-primary-1/chalerts");
  await page.selectOption("#rule-type", "1004");
  assert.equal(await page.locator("#rule-value1").isVisible(), false, "no threshold for setting changes");
  assert.equal(await page.locator("#rule-preview").innerText(), "Tell when a configuration setting changes.");
  await submitAndReload(page, "#rule-form button[type=submit]");
  await page.selectOption("#rule-type", "1009");
  await page.fill("#rule-value1", "1");
  await page.selectOption("#rule-unit1", "4");
  assert.equal(await page.locator("#rule-preview").innerText(), "Tell when a table's size changes by more than 1 GiB.");
  await submitAndReload(page, "#rule-form button[type=submit]");
  assert.deepEqual(await page.locator("#chalert-rules > li").evaluateAll((l) => l.map((x) => x.dataset.ruleType)),
    ["1004", "1009"]);
  await page.locator("#chalert-rules > li").first().locator(".rule-delete").click();
  await Promise.all([page.waitForNavigation(), page.locator("dialog.confirm[open] button[value=ok]").click()]);
  assert.deepEqual((await stored("chalert_settings")).rules, [{ rule_type: 1009, value1: 1, unit1: 4, warn: false }]);

  await page.locator("#targets-form textarea[name=emails]").fill("dba@example.com");
  await submitAndReload(page, "#targets-form button");
  assert.deepEqual((await stored("chalert_settings")).emails, ["dba@example.com"]);
  assert.equal((await stored("alert_settings")).emails?.includes("dba@example.com") ?? false, false);
  await screenshot(page, "server-chalerts");
  assert.deepEqual(errors, []);
});
