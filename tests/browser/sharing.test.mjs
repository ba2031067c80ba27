// The sharing dialog in a real browser: shares made with an address that
// has an account and one that has none, listed with their state, an
// invitation sent again and a share removed, with the mails checked at the
// loopback SMTP server and the shares in storage.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launchBrowser, newPage, screenshot, usePageServer } from "./harness.mjs";

const env = usePageServer();

async function mailsTo(address, count) {
  for (let i = 0; i < 100; i++) {
    const mails = (await env.srv.mails()).filter((m) => m.to.includes(address));
    if (mails.length >= count) return mails;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`no ${count} mails to ${address}`);
}

test("a server is shared, listed, invited again and unshared", async () => {
  const { page, errors } = await newPage(env.browser, env.srv);
  await page.goto(env.srv.base + "/server/db-primary-1");
  await page.locator("#share-open").click();
  const dlg = page.locator("#sharing");
  await dlg.locator("#no-shares").waitFor();
  const share = async (address, answer) => {
    await dlg.locator("#share-form input[name=email]").fill(address);
    await dlg.locator("#share-form button").click();
    await dlg.locator("#share-form [data-notice]:not([hidden])").waitFor();
    assert.match(await dlg.locator("#share-form [data-notice]").innerText(), answer, address);
  };
  await share(env.srv.friend.email, /already has an account and was told by mail/);
  await share("newcomer@example.com", /invitation was sent to newcomer@example.com/);
  await share(env.srv.friend.email, /can see this server already; nothing was sent/);
  await share(env.srv.user.email, /can see this server already/);

  const rows = () => dlg.locator("#shares tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [tr.querySelector(".share-email").textContent, tr.querySelector(".share-state").textContent]));
  assert.deepEqual((await rows()).sort(), [
    [env.srv.friend.email, "has access"], ["newcomer@example.com", "invited, no account yet"]]);
  await screenshot(page, "server-sharing");

  const owner = env.srv.user.email;
  const [notice] = await mailsTo(env.srv.friend.email, 1);
  assert.equal(notice.subject, "A Vantrel server has been shared with you");
  assert.ok(notice.to.includes(owner), "the owner gets a copy");
  assert.match(notice.html, /db-primary-1/);
  assert.match(notice.html, /\/login/);
  const [invite] = await mailsTo("newcomer@example.com", 1);
  assert.match(invite.html, /\/invite\/[A-Za-z0-9]{22}/);

  // Only the invitation that is still open can be sent again.
  const newcomer = dlg.locator("#shares tbody tr", { hasText: "newcomer@example.com" });
  assert.equal(await dlg.locator("#shares tbody tr", { hasText: env.srv.friend.email })
    .locator("button", { hasText: "Resend" }).count(), 0);
  await newcomer.locator("button", { hasText: "Resend invitation" }).click();
  await dlg.locator("#share-form [data-notice]", { hasText: "sent to newcomer@example.com again" }).waitFor();
  const invites = await mailsTo("newcomer@example.com", 2);
  assert.equal(invites[1].html.match(/\/invite\/[A-Za-z0-9]{22}/)[0], invite.html.match(/\/invite\/[A-Za-z0-9]{22}/)[0]);
  assert.equal((await mailsTo(env.srv.friend.email, 1)).length, 1, "code 3 sends nothing");

  await newcomer.locator("button", { hasText: "Unshare" }).click();
  await page.locator("dialog.confirm[open] button[value=ok]").click();
  await dlg.locator("#shares tbody tr", { hasText: "newcomer@example.com" }).waitFor({ state: "detached" });
  assert.deepEqual(await env.srv.sql("SELECT receiver_email FROM server_shares ORDER BY 1"), [[env.srv.friend.email]]);
  assert.deepEqual(errors, []);
});

test("the receiver sees who shared the server", async () => {
  const other = await launchBrowser();
  try {
    const page = await other.context.newPage();
    await page.goto(env.srv.base + "/login");
    await page.fill("input[name=email]", env.srv.friend.email);
    await page.fill("input[name=pass]", env.srv.friend.password);
    await Promise.all([page.waitForNavigation(), page.locator("form button[type=submit]").click()]);
    const [[slug]] = await env.srv.sql(`SELECT id FROM server_shares WHERE receiver_email = '${env.srv.friend.email}'`);
    await page.goto(env.srv.base + "/server/" + slug);
    await page.locator("#share-open").click();
    await page.locator("#share-owner", { hasText: "Shared with you by Rel" }).waitFor();
    assert.match(await page.locator("#share-owner").innerText(), new RegExp(env.srv.user.email));
    assert.equal(await page.locator("#share-form").count(), 0);
  } finally {
    await other.close();
  }
});
