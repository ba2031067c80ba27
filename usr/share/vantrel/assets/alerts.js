// The rule and notification editors of the alerts and change-alerts pages.
// The page lists the rules (#alert-rules or #chalert-rules, an item per
// rule with data-rule-index) and the report's databases (#alert-dblist);
// the mount #alert-editor gives the server slug and name and the kind
// ("alerts" or "chalerts"), and #alert-data the stored settings as JSON (the
// webhook URLs and keys only for the server's owner). Alerting rules are
// added and deleted one by one ("addalertingrule", "deletealertingrule");
// change-alert rules are saved as a whole list ("updatecaalertingrules");
// the targets of either kind are saved with their own operation. The page
// is read again after a change, so that it shows the stored state.
import { ApiError, call, el, showError, showNotice, submitting } from "./api.js";
import { confirmAction } from "./dialog.js";
import {
  changeTypes, describeRule, describeStatus, filterTypesOf, predicatesOf, ruleProblem, ruleTypes, typeInfo, typeLabel, unitsOf,
} from "./rules.js";

const scopes = [
  ["server", "Server"], ["database", "Databases"], ["table", "Tables"], ["tablespace", "Tablespaces"],
  ["statement", "Statements"],
];

// The rule the form describes.
export function ruleFromForm(form) {
  const f = new FormData(form);
  const type = Number(f.get("rule_type"));
  const rule = { rule_type: type, value1: f.get("value1") === "" ? NaN : Number(f.get("value1")),
    unit1: Number(f.get("unit1") || 0), warn: f.get("warn") === "1" };
  if (type === 11) { rule.value2 = f.get("value2") === "" ? NaN : Number(f.get("value2")); rule.unit2 = 0; }
  const ft = Number(f.get("filter_type") || 0);
  if (ft === 1) rule.filter = { filter_type: 1, pred: Number(f.get("pred")), value: f.get("filter_value") || "" };
  if (ft === 2) rule.filter = { filter_type: 2, value: f.get("filter_db") || "" };
  return rule;
}

function ruleForm(kind, dbs) {
  const types = kind === "alerts"
    ? scopes.map(([scope, label]) => el("optgroup", { label },
      ruleTypes.filter((r) => r.scope === scope).map((r) => el("option", { value: r.type }, typeLabel(r.type)))))
    : changeTypes.map((r) => el("option", { value: r.type }, typeLabel(r.type)));
  const typeSel = el("select", { name: "rule_type", id: "rule-type" }, types);
  const value1 = el("input", { type: "number", name: "value1", min: "0", step: "any", required: true, id: "rule-value1" });
  const unit1 = el("select", { name: "unit1", id: "rule-unit1" });
  const value2 = el("input", { type: "number", name: "value2", min: "0", step: "1", id: "rule-value2" });
  const filterType = el("select", { name: "filter_type", id: "rule-filter-type" });
  const pred = el("select", { name: "pred", id: "rule-pred" });
  const filterValue = el("input", { type: "text", name: "filter_value", id: "rule-filter-value" });
  const filterDB = el("select", { name: "filter_db", id: "rule-filter-db" }, dbs.map((d) => el("option", { value: d }, d)));
  const warn = el("select", { name: "warn", id: "rule-warn" },
    el("option", { value: "0" }, "critical"), el("option", { value: "1" }, "warning"));
  const preview = el("p", { class: "rule-preview", id: "rule-preview", "aria-live": "polite" });
  const parts = {
    value: el("label", {}, "Threshold ", value1, unit1),
    value2: el("label", {}, "Backends ", value2),
    filter: el("label", {}, "Objects ", filterType),
    pred: el("label", {}, pred, filterValue),
    db: el("label", {}, "Database ", filterDB),
    warn: el("label", {}, "Severity ", warn),
  };
  // The script checks the rule itself and says what is wrong next to the form.
  const form = el("form", { class: "form rule-form", id: "rule-form", novalidate: true },
    el("label", {}, "When ", typeSel), parts.value, parts.value2, parts.filter, parts.pred, parts.db,
    kind === "alerts" ? parts.warn : null, preview, el("button", { type: "submit" }, "Add rule"));

  const refresh = () => {
    const type = Number(typeSel.value);
    const info = typeInfo(type);
    const units = unitsOf(type);
    const keepUnit = unit1.value;
    unit1.replaceChildren(...units.map((u) => el("option", { value: u.code }, u.name || "(number)")));
    if (units.some((u) => String(u.code) === keepUnit)) unit1.value = keepUnit;
    unit1.hidden = units.length === 1;
    parts.value.hidden = kind !== "alerts" && info.units === "";
    if (parts.value.hidden) value1.value = "0";
    value1.required = !parts.value.hidden;
    parts.value2.hidden = type !== 11;
    const fts = filterTypesOf(type);
    const keepFT = filterType.value;
    const scope = info.scope ? info.scope + "s" : "";
    filterType.replaceChildren(...fts.map((t) => el("option", { value: t },
      t === 0 ? "all " + scope : t === 1 ? (info.scope === "statement" ? "whose text" : "whose name") : "of database")));
    if (fts.map(String).includes(keepFT)) filterType.value = keepFT;
    parts.filter.hidden = fts.length === 1;
    const ft = Number(filterType.value);
    pred.replaceChildren(...predicatesOf(type).map((p) => el("option", { value: p.code }, p.words)));
    parts.pred.hidden = ft !== 1;
    parts.db.hidden = ft !== 2;
    const rule = ruleFromForm(form);
    const problem = ruleProblem(rule);
    preview.textContent = problem ? "" : describeRule(rule);
    return { rule, problem };
  };
  form.addEventListener("input", refresh);
  form.addEventListener("change", refresh);
  refresh();
  return { form, refresh };
}

function targetsForm(s) {
  const field = (name, label, value, attrs = {}) =>
    el("label", {}, label, el("input", { type: "text", name, value: value || "", ...attrs }));
  return el("form", { class: "form targets-form", id: "targets-form" },
    el("label", {}, "E-mail addresses (one a line, at most 10)",
      el("textarea", { name: "emails", rows: "3" }, (s.emails || []).join("\n"))),
    field("slack", "Slack incoming-webhook URL", s.slack, { type: "url" }),
    field("pagerduty", "PagerDuty routing key", s.pagerduty, { maxlength: "48" }),
    field("victorops", "VictorOps REST integration URL", s.victorops, { type: "url" }),
    field("xmatters", "xMatters inbound integration URL", s.xmatters, { type: "url" }),
    el("p", { class: "hint" }, "An empty field switches that channel off."),
    el("button", { type: "submit" }, "Save targets"));
}

function targetsFromForm(form) {
  const f = new FormData(form);
  return {
    emails: String(f.get("emails")).split(/[\n,;]+/).map((x) => x.trim()).filter(Boolean),
    slack: String(f.get("slack")).trim(), pagerduty: String(f.get("pagerduty")).trim(),
    victorops: String(f.get("victorops")).trim(), xmatters: String(f.get("xmatters")).trim(),
  };
}

function start() {
  const root = document.getElementById("alert-editor");
  if (!root) return;
  const { server, kind } = root.dataset;
  const own = root.dataset.name === server;
  const dbs = [...document.querySelectorAll("#alert-dblist option")].map((o) => o.value);
  const embedded = document.getElementById("alert-data");
  let settings = null;
  try { settings = embedded ? JSON.parse(embedded.textContent) || {} : null; } catch (e) { settings = null; }
  // Change-alert rules are saved as a whole: without the stored list the
  // page cannot change it.
  const canEditRules = kind === "alerts" || settings !== null;
  const reload = () => window.location.reload();

  const listError = el("p", { class: "form-error", role: "alert", hidden: true });
  const list = document.getElementById(kind === "alerts" ? "alert-rules" : "chalert-rules");
  (list || root).before(listError);
  if (list && canEditRules) {
    for (const item of list.querySelectorAll(":scope > li[data-rule-index]")) {
      const index = Number(item.dataset.ruleIndex);
      const del = el("button", { type: "button", class: "link danger rule-delete" }, "Delete");
      del.addEventListener("click", async () => {
        const text = item.querySelector(".rule-text")?.textContent || "this rule";
        if ((await confirmAction({ title: "Delete this rule?", text, confirmLabel: "Delete" })) === null) return;
        listError.hidden = true;
        try {
          if (kind === "alerts") {
            await call("deletealertingrule", { server, index },
              { messages: { 400: "This rule is gone already; the page shows the rules now stored." } });
          } else {
            const rules = (settings.rules || []).filter((_, j) => j !== index);
            await call("updatecaalertingrules", { server, rules });
          }
          reload();
        } catch (e) {
          listError.textContent = e.message;
          listError.hidden = false;
          if (e instanceof ApiError && e.status === 400) setTimeout(reload, 1500);
        }
      });
      (item.querySelector(".rule-head") || item).appendChild(del);
    }
  }

  if (canEditRules) {
    const rf = ruleForm(kind, dbs);
    rf.form.addEventListener("submit", (e) => {
      e.preventDefault();
      const { rule, problem } = rf.refresh();
      if (problem) { showError(rf.form, new Error(problem)); return; }
      submitting(rf.form, async () => {
        if (kind === "alerts") await call("addalertingrule", { server, rule });
        else await call("updatecaalertingrules", { server, rules: [...(settings.rules || []), rule] });
        showNotice(rf.form, "Added: " + describeRule(rule));
        reload();
      });
    });
    root.append(el("h2", {}, "Add a rule"), rf.form);
  }

  root.append(el("h2", {}, "Change the targets"));
  if (!own || settings === null) {
    root.append(el("p", { class: "hint", id: "targets-owner-only" },
      "Only the owner of the server changes where notifications go."));
    return;
  }
  const tf = targetsForm(settings);
  tf.addEventListener("submit", (e) => {
    e.preventDefault();
    const t = targetsFromForm(tf);
    if (t.emails.length > 10) { showError(tf, new Error("At most 10 e-mail addresses.")); return; }
    submitting(tf, async () => {
      await call(kind === "alerts" ? "updatenotificationsettings" : "updatecanotificationsettings", { server, ...t },
        { messages: { 400: "The service refused these targets: check the addresses and URLs (the VictorOps URL " +
          "must be its REST integration URL, beginning with https)." } });
      showNotice(tf, "Saved.");
      reload();
    });
  });
  root.append(tf);
}

start();
