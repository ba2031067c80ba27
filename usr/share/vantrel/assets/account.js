// Account actions: deleting a server (server overview), changing the
// password, resending the verification mail and deleting the account
// (profile), and deleting a quick view with its code (quick-view pages).
// Each is confirmed in a dialog before the call.
import { basePath, call, el, showError, showNotice, submitting } from "./api.js";
import { confirmAction } from "./dialog.js";

// The password rule of the service: 8 to 56 bytes with an upper-case
// letter, a lower-case letter and a digit. "" when it holds.
export function passwordProblem(p) {
  const bytes = new TextEncoder().encode(p).length;
  if (bytes < 8 || bytes > 56) return "The new password must be 8 to 56 characters long.";
  if (!/[A-Z]/.test(p) || !/[a-z]/.test(p) || !/[0-9]/.test(p))
    return "The new password needs an upper-case letter, a lower-case letter and a digit.";
  return "";
}

function serverActions(root) {
  const { server, name } = root.dataset;
  // Only the owner of a server (an account that signed up) may delete it.
  if (root.dataset.accountType !== "1" || server !== name) return;
  root.hidden = false;
  const form = el("form", { class: "form", id: "delete-server-form" },
    el("p", {}, "Deleting the server removes its reports, history, rules and shares. A collector that still " +
      "reports under this name makes it anew."),
    el("button", { type: "submit", class: "danger" }, "Delete server…"));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const ok = await confirmAction({ title: `Delete ${name}?`, text: "This cannot be undone.", require: name,
      confirmLabel: "Delete server" });
    if (ok === null) return;
    const done = await submitting(form, () =>
      call("deleteserver", { server }, { messages: { 404: "There is no such server of yours any more." } }));
    if (done) window.location.assign(basePath() + "servers");
  });
  root.appendChild(form);
}

function passwordForm() {
  const input = (name, label, autocomplete) =>
    el("label", {}, label, el("input", { type: "password", name, required: true, autocomplete }));
  const form = el("form", { class: "form", id: "password-form" },
    input("oldpass", "Current password", "current-password"), input("newpass", "New password", "new-password"),
    input("repeat", "New password again", "new-password"), el("button", { type: "submit" }, "Change password"));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const f = new FormData(form);
    const [oldpass, newpass] = [String(f.get("oldpass")), String(f.get("newpass"))];
    const problem = passwordProblem(newpass) || (newpass !== f.get("repeat") ? "The new passwords differ." : "");
    if (problem) { showError(form, new Error(problem)); return; }
    const ok = await confirmAction({ title: "Change the password?", text: "Use the new password at the next login.",
      confirmLabel: "Change password", danger: false });
    if (ok === null) return;
    const done = await submitting(form, () => call("updatepassword", { oldpass, newpass },
      { messages: { 400: "The password was not changed: the current password is wrong." } }));
    if (done) { form.reset(); showNotice(form, "The password was changed."); }
  });
  return form;
}

function verifyForm(email) {
  const form = el("form", { class: "form", id: "verify-form" },
    el("p", {}, `The address ${email} is not verified yet; servers shared with it show once it is.`),
    el("button", { type: "submit" }, "Send the verification mail again"));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const done = await submitting(form, () => call("resendverificationemail", {}));
    if (done) showNotice(form, `The verification mail was sent to ${email}.`);
  });
  return form;
}

function deleteAccountForm() {
  const form = el("form", { class: "form", id: "delete-account-form" },
    el("p", {}, "Deleting the account removes your servers with their reports, history and shares."),
    el("label", {}, "Why are you leaving? (optional)", el("textarea", { name: "reason", rows: "2", maxlength: "500" })),
    el("label", {}, "Password", el("input", { type: "password", name: "password", required: true,
      autocomplete: "current-password" })),
    el("button", { type: "submit", class: "danger" }, "Delete account…"));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const f = new FormData(form);
    const ok = await confirmAction({ title: "Delete your account?", text: "This cannot be undone.",
      require: "delete", confirmLabel: "Delete account" });
    if (ok === null) return;
    const done = await submitting(form, () => call("deleteuser",
      { reason: String(f.get("reason")), password: String(f.get("password")) },
      { messages: { 400: "The account was not deleted: the password is wrong." } }));
    if (done) window.location.assign(basePath());
  });
  return form;
}

function profileActions(root) {
  const { email } = root.dataset;
  root.append(el("h2", {}, "Password"), passwordForm());
  if (!("verified" in root.dataset)) root.append(el("h2", {}, "Verification"), verifyForm(email));
  root.append(el("h2", {}, "Delete account"), deleteAccountForm());
}

function quickActions(root) {
  const { slug } = root.dataset;
  root.hidden = false;
  const button = el("button", { type: "button", class: "link danger", id: "quick-delete" }, "Delete this quick view");
  const line = el("span", { class: "form-error", role: "alert", hidden: true });
  button.addEventListener("click", async () => {
    const code = await confirmAction({ title: "Delete this quick view?",
      text: "Enter the 5-digit code you got when the report was posted.", confirmLabel: "Delete",
      input: { label: "Code", type: "text" } });
    if (code === null) return;
    line.hidden = true;
    try {
      await call("deletequick", { slug, code: code.trim() },
        { messages: { 400: "The quick view was not deleted: the code does not match." } });
      window.location.assign(basePath());
    } catch (e) {
      line.textContent = e.message;
      line.hidden = false;
    }
  });
  root.append(button, line);
}

function start() {
  const server = document.getElementById("server-actions");
  if (server) serverActions(server);
  const profile = document.getElementById("account-actions");
  if (profile) profileActions(profile);
  const quick = document.getElementById("quick-actions");
  if (quick) quickActions(quick);
}

start();
