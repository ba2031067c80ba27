// Modal dialogs on the platform's <dialog>: a confirmation that names what
// will happen, optionally asking for a word or a password to be typed first.
import { el } from "./api.js";

// Asks to confirm; resolves to null when cancelled, else to the text typed
// (empty when nothing is asked for). Options: title, text, confirmLabel,
// danger (style), require (text that must be typed), input ({label, type}
// of a value to ask for, such as a password).
export function confirmAction({ title, text, confirmLabel = "Confirm", danger = true, require, input }) {
  return new Promise((resolve) => {
    const field = require || input
      ? el("input", { type: input?.type || "text", name: "confirm", autocomplete: "off", required: true })
      : null;
    const ok = el("button", { type: "submit", class: danger ? "danger" : "primary", value: "ok" }, confirmLabel);
    const form = el("form", { method: "dialog" },
      el("h2", {}, title),
      el("p", {}, text),
      field && el("label", {}, require ? `Type \u201c${require}\u201d to confirm` : input.label, field),
      el("div", { class: "dialog-buttons" },
        el("button", { type: "button", value: "cancel", onclick: () => dlg.close("cancel") }, "Cancel"), ok));
    const dlg = el("dialog", { class: "confirm" }, form);
    if (require) {
      ok.disabled = true;
      field.addEventListener("input", () => (ok.disabled = field.value !== require));
    }
    dlg.addEventListener("close", () => {
      const confirmed = dlg.returnValue === "ok";
      dlg.remove();
      resolve(confirmed ? (field ? field.value : "") : null);
    });
    document.body.appendChild(dlg);
    dlg.showModal();
  });
}
