// Account actions in a real browser: deleting a server, changing the
// password and logging in with it, resending the verification mail,
// deleting the account, deleting a quick view with its code, and the login
// page after a session has ended.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, screenshot, startPageServer } from "./harness.mjs";

let srv;
const browsers = [];

before(async () => {
  srv = await startPageServer();
});

after(async () => {
  for (const b of browsers) await b.close();
  if (srv) await srv.stop();
});

// A page of a browser of its own, logged in through the login page.
async function loggedIn(account) {
  const browser = await launchBrowser();
  browsers.push(browser);
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(`page error: ${err.message}`));
  await login(page, account.email, account.password);
  assert.doesNotMatch(new URL(page.url()).pathname, /login/, `login of ${account.email}`);
  return { page, errors };
}

async function login(page, email, password) {
  await page.goto(srv.base + "/login");
  await page.fill("input[name=email]", email);
  await page.fill("input[name=pass]", password);
  await Promise.all([page.waitForNavigation(), page.locator("form button[type=submit]").click()]);
}

// Confirms the open dialog, typing the text it asks for first.
async function confirm(page, typed) {
  const dlg = page.locator("dialog.confirm[open]");
  await dlg.waitFor();
  if (typed !== undefined) await dlg.locator("input").fill(typed);
  await dlg.locator("button[value=ok]").click();
}

async function mailsTo(address, count) {
  for (let i = 0; i < 100; i++) {
    const mails = (await srv.mails()).filter((m) => m.to.includes(address));
    if (mails.length >= count) return mails;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`no ${count} mails to ${address}`);
}

test("the owner deletes a server after typing its name", async () => {
  const { page, errors } = await loggedIn(srv.mover);
  await page.goto(srv.base + "/server/spare");
  await page.locator("#delete-server-form button").click();
  const ok = page.locator("dialog.confirm[open] button[value=ok]");
  assert.equal(await ok.isDisabled(), true, "disabled until the name is typed");
  await page.locator("dialog.confirm[open] input").fill("spar");
  assert.equal(await ok.isDisabled(), true);
  await Promise.all([page.waitForURL(/\/servers$/), confirm(page, "spare")]);
  assert.equal(await page.locator("#own-servers a", { hasText: "spare" }).count(), 0);
  assert.deepEqual(await srv.sql("SELECT count(*) FROM servers WHERE name = 'spare'"), [["0"]]);
  assert.deepEqual(errors, []);
});

test("the password is changed and used to log in; the old one no longer works", async () => {
  const { page, errors } = await loggedIn(srv.mover);
  await page.goto(srv.base + "/profile");
  const form = page.locator("#password-form");
  const fill = async (oldpass, newpass, repeat = newpass) => {
    await form.locator("input[name=oldpass]").fill(oldpass);
    await form.locator("input[name=newpass]").fill(newpass);
    await form.locator("input[name=repeat]").fill(repeat);
    await form.locator("button").click();
  };
  // Refused in the browser: a weak password, two different ones.
  await fill(srv.mover.password, "short");
  assert.match(await form.locator("[data-error]").innerText(), /8 to 56 characters/);
  await fill(srv.mover.password, "Newpass2024", "Newpass2025");
  assert.match(await form.locator("[data-error]").innerText(), /differ/);
  // Refused by the service: a wrong current password.
  await fill("Wrongpass1", "Newpass2024");
  await confirm(page);
  await form.locator("[data-error]:not([hidden])").waitFor();
  assert.match(await form.locator("[data-error]").innerText(), /current password is wrong/);
  // Cancelling the confirmation sends nothing.
  await fill(srv.mover.password, "Newpass2024");
  await page.locator("dialog.confirm[open] button[value=cancel]").click();
  await fill(srv.mover.password, "Newpass2024");
  await confirm(page);
  await form.locator("[data-notice]:not([hidden])").waitFor();
  assert.equal(await form.locator("[data-notice]").innerText(), "The password was changed.");
  await screenshot(page, "profile-actions");

  await page.goto(srv.base + "/logout");
  await login(page, srv.mover.email, srv.mover.password);
  assert.match(page.url(), /login/, "the old password is refused");
  await login(page, srv.mover.email, "Newpass2024");
  assert.doesNotMatch(new URL(page.url()).pathname, /login/, "the new password logs in");
  srv.mover.password = "Newpass2024";
  assert.deepEqual(errors, []);
});

test("the verification mail is sent again", async () => {
  const { page, errors } = await loggedIn(srv.mover);
  await page.goto(srv.base + "/profile");
  const form = page.locator("#verify-form");
  await form.locator("button").click();
  await form.locator("[data-notice]:not([hidden])").waitFor();
  assert.match(await form.locator("[data-notice]").innerText(), /sent to mover@example.com/);
  const [mail] = await mailsTo("mover@example.com", 1);
  assert.equal(mail.subject, "Vantrel Email Verification");
  assert.match(mail.html, /\/verify\/[A-Za-z0-9]{22}/);
  assert.deepEqual(errors, []);
});

test("the account is deleted with its password", async () => {
  const { page, errors } = await loggedIn(srv.mover);
  await page.goto(srv.base + "/profile");
  const form = page.locator("#delete-account-form");
  await form.locator("textarea").fill("testing");
  await form.locator("input[name=password]").fill("Wrongpass1");
  await form.locator("button").click();
  await confirm(page, "delete");
  await form.locator("[data-error]:not([hidden])").waitFor();
  assert.match(await form.locator("[data-error]").innerText(), /password is wrong/);
  assert.deepEqual(await srv.sql("SELECT count(*) FROM users WHERE email = 'mover@example.com'"), [["1"]]);

  await form.locator("input[name=password]").fill(srv.mover.password);
  await form.locator("button").click();
  await Promise.all([page.waitForURL(/\/login(\?|$)/), confirm(page, "delete")]);
  assert.deepEqual(await srv.sql("SELECT count(*) FROM users WHERE email = 'mover@example.com'"), [["0"]]);
  assert.deepEqual(errors, []);
});

test("a quick view is deleted with its code", async () => {
  const browser = await launchBrowser();
  browsers.push(browser);
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(`page error: ${err.message}`));
  await page.goto(srv.quick);
  await page.locator("#quick-delete").click();
  await confirm(page, "00000");
  await page.locator("#quick-actions .form-error:not([hidden])").waitFor();
  assert.match(await page.locator("#quick-actions .form-error").innerText(), /code does not match/);
  await page.locator("#quick-delete").click();
  await Promise.all([page.waitForURL(/\/login(\?|$)/), confirm(page, srv.quickCode)]);
  assert.equal((await page.goto(srv.quick)).status(), 404);
  assert.deepEqual(errors, []);
});

test("a call without a session sends the browser to the login page", async () => {
  const { page } = await loggedIn(srv.friend);
  await page.goto(srv.base + "/profile");
  await srv.sql("DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE email = 'friend@example.com')");
  const form = page.locator("#password-form");
  await form.locator("input[name=oldpass]").fill(srv.friend.password);
  await form.locator("input[name=newpass]").fill("Otherpass1");
  await form.locator("input[name=repeat]").fill("Otherpass1");
  await form.locator("button").click();
  await Promise.all([page.waitForURL(/\/login(\?|$)/), confirm(page)]);
});
