// The sharing dialog of the server pages: who the server is shared with and
// whether they have accepted, sharing with another address, unsharing and
// sending an invitation again ("getsharinginfo", "shareserver",
// "unshareserver", "resendinvite"). For a server shared with the reader it
// names the owner. The page's header gives the button #share-open with the
// server slug and name and the reader's account type.
import { call, el, showError, showNotice, submitting } from "./api.js";
import { confirmAction } from "./dialog.js";

// What the answer code of "shareserver" means for the address.
export function shareResult(code, email) {
  switch (code) {
    case 1: return `An invitation was sent to ${email}: they see the server once they sign up through it.`;
    case 2: return `${email} already has an account and was told by mail: the server is in their list now.`;
    case 3: return `${email} can see this server already; nothing was sent.`;
    default: return `The server could not be shared with ${email}.`;
  }
}

function start() {
  const open = document.getElementById("share-open");
  if (!open) return;
  const { server, name } = open.dataset;
  const mayShare = open.dataset.accountType === "1";
  open.hidden = false;

  const list = el("tbody");
  const table = el("table", { class: "data", id: "shares" },
    el("thead", {}, el("tr", {}, el("th", {}, "Address"), el("th", {}, "Name"), el("th", {}, "State"), el("th", {}, ""))),
    list);
  const none = el("p", { class: "empty", id: "no-shares" }, "This server is not shared with anyone.");
  const owner = el("p", { id: "share-owner" });
  const listError = el("p", { class: "form-error", role: "alert", hidden: true });
  const email = el("input", { type: "email", name: "email", required: true, placeholder: "name@example.com",
    "aria-label": "E-mail address" });
  const form = el("form", { class: "inline-form", id: "share-form" }, email, el("button", { type: "submit" }, "Share"));
  const shareWith = el("div", { hidden: !mayShare }, el("h3", {}, "Share with"), form);
  const dlg = el("dialog", { class: "sharing", id: "sharing", "aria-labelledby": "sharing-title" },
    el("h2", { id: "sharing-title" }, "Sharing " + name), owner, listError, none, table, shareWith,
    el("div", { class: "dialog-buttons" }, el("button", { type: "button", onclick: () => dlg.close() }, "Close")));
  document.body.appendChild(dlg);

  const fail = (e) => { listError.textContent = e ? e.message : ""; listError.hidden = !e; };
  const action = (label, cls, f) => el("button", { type: "button", class: "link " + cls, onclick: f }, label);

  const load = async () => {
    fail(null);
    let info;
    try { info = await call("getsharinginfo", { server }); } catch (e) { fail(e); return; }
    if (info.ownername || info.owneremail) {
      // Only the owner shares a server.
      shareWith.remove();
      owner.textContent = `Shared with you by ${info.ownername} <${info.owneremail}>.`;
      none.hidden = true;
      table.hidden = true;
      return;
    }
    owner.textContent = "";
    const shares = info.shares || [];
    none.hidden = shares.length > 0;
    table.hidden = shares.length === 0;
    list.replaceChildren(...shares.map((s) => el("tr", { "data-share": s.slug },
      el("td", { class: "share-email" }, s.recvemail),
      el("td", {}, s.recvname || ""),
      el("td", { class: "share-state" }, s.active ? "has access" : "invited, no account yet"),
      el("td", {},
        mayShare && !s.active ? action("Resend invitation", "", () => resend(s)) : null,
        mayShare ? action("Unshare", "danger", () => unshare(s)) : null))));
    dlg.dataset.loaded = String(shares.length);
  };

  const resend = async (s) => {
    fail(null);
    try {
      await call("resendinvite", { slug: s.slug });
      showNotice(form, `The invitation was sent to ${s.recvemail} again.`);
    } catch (e) { fail(e); }
  };
  const unshare = async (s) => {
    const ok = await confirmAction({ title: "Unshare?", text: `${s.recvemail} will no longer see ${name}.`,
      confirmLabel: "Unshare" });
    if (ok === null) return;
    fail(null);
    try {
      await call("unshareserver", { slug: s.slug });
      showNotice(form, `${s.recvemail} no longer sees this server.`);
      await load();
    } catch (e) { fail(e); }
  };
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const address = email.value.trim();
    submitting(form, async () => {
      const ans = await call("shareserver", { server, email: address },
        { messages: { 400: "This server cannot be shared from here, or the address is not valid." } });
      await load();
      email.value = "";
      showNotice(form, shareResult(ans.code, address));
    });
  });
  open.addEventListener("click", () => {
    showError(form, null);
    showNotice(form, "");
    dlg.showModal();
    load();
  });
}

start();
