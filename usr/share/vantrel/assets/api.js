// Calls of the browser API ("/web/v1/"): JSON in and out, sent with the
// session cookie (same origin). A 403 means the session is gone or the
// account may not do this: the browser goes to the login page. Every other
// failure becomes an ApiError whose message says what went wrong in words,
// for the form that made the call to show.

// The external path prefix of the pages, ending in "/".
export function basePath() {
  const m = document.querySelector('meta[name="vantrel-base"]');
  const p = (m && m.content) || "/";
  return p.endsWith("/") ? p : p + "/";
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The message shown for a failed call of the given status.
export function failureText(status) {
  switch (status) {
    case 0: return "The service could not be reached; check the connection and try again.";
    case 400: return "The service refused this request; check the values entered.";
    case 404: return "Not found: it may have been removed meanwhile.";
    case 429: return "Too many requests; wait a moment and try again.";
    case 501: return "This is not available yet.";
    default: return "The service failed to do this (status " + status + "); try again later.";
  }
}

// Posts body to the operation and gives its decoded answer ({} when the
// operation has none). Throws ApiError on failure; a 403 also sends the
// browser to the login page.
export async function call(op, body = {}, { messages = {} } = {}) {
  let res;
  try {
    res = await fetch(basePath() + "web/v1/" + op, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch (e) {
    throw new ApiError(0, failureText(0));
  }
  if (res.status === 403) {
    window.location.assign(basePath() + "login");
    throw new ApiError(403, "Your session has ended; please log in again.");
  }
  const text = await res.text();
  if (res.status !== 200) throw new ApiError(res.status, messages[res.status] || failureText(res.status));
  try {
    return text ? JSON.parse(text) : {};
  } catch (e) {
    throw new ApiError(res.status, "The service gave an answer that cannot be read.");
  }
}

// The form's message line of the given kind ("error" or "notice"): the
// element [data-error] or [data-notice] inside the form, made when missing.
function formLine(form, kind) {
  let line = form.querySelector(`[data-${kind}]`);
  if (!line) {
    line = document.createElement("p");
    line.className = "form-" + kind;
    line.setAttribute(`data-${kind}`, "");
    line.setAttribute("role", kind === "error" ? "alert" : "status");
    form.appendChild(line);
  }
  return line;
}

// Shows an error in the form's error line, or clears it with null.
export function showError(form, err) {
  const line = formLine(form, "error");
  line.textContent = err ? err.message || String(err) : "";
  line.hidden = !err;
}

// Shows a notice (success) in the form's notice line, or clears it with "".
export function showNotice(form, text) {
  const line = formLine(form, "notice");
  line.textContent = text || "";
  line.hidden = !text;
}

// Runs an action for a form: disables its buttons meanwhile, clears the old
// messages and shows a failure next to the form. Gives the action's result,
// or undefined when it failed.
export async function submitting(form, action) {
  const buttons = form.querySelectorAll("button");
  buttons.forEach((b) => (b.disabled = true));
  showError(form, null);
  showNotice(form, "");
  try {
    return await action();
  } catch (e) {
    showError(form, e);
    return undefined;
  } finally {
    buttons.forEach((b) => (b.disabled = false));
  }
}

// Makes an element: el("td", { class: "num" }, "text", child, ...).
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "class") e.className = v;
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    e.appendChild(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
  }
  return e;
}
