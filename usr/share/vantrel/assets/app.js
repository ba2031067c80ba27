// Page behaviour without outside code: report times in the reader's local
// time, tables sorted by a click on a column heading (also tables that
// page scripts add), and time pickers that send Unix seconds.
(function () {
  "use strict";

  function pad(n) { return n < 10 ? "0" + n : "" + n; }
  function localText(d) {
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " +
      pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  }

  function localTimes() {
    var els = document.querySelectorAll("time[data-unix]");
    for (var i = 0; i < els.length; i++) {
      var s = parseInt(els[i].getAttribute("data-unix"), 10);
      if (!(s > 0)) { els[i].textContent = "never"; continue; }
      var d = new Date(s * 1000);
      els[i].setAttribute("datetime", d.toISOString());
      els[i].textContent = localText(d);
    }
  }

  // The sort key of a cell: its data-sort number when it has one, else its text.
  function key(cell) {
    var v = cell.getAttribute("data-sort");
    if (v !== null && v !== "") { var n = parseFloat(v); if (!isNaN(n)) return n; }
    return cell.textContent.trim().toLowerCase();
  }

  function sortBy(table, th) {
    var col = th.cellIndex;
    var desc = th.getAttribute("aria-sort") !== "descending";
    if (th.getAttribute("aria-sort") === null && !th.classList.contains("num")) desc = false;
    var heads = th.parentNode.children;
    for (var i = 0; i < heads.length; i++) heads[i].removeAttribute("aria-sort");
    th.setAttribute("aria-sort", desc ? "descending" : "ascending");
    var body = table.tBodies[0];
    var rows = Array.prototype.slice.call(body.rows);
    var keyed = rows.map(function (r, i) { return { r: r, k: key(r.cells[col]), i: i }; });
    keyed.sort(function (a, b) {
      var c = 0;
      if (typeof a.k === "number" && typeof b.k === "number") c = a.k - b.k;
      else c = String(a.k).localeCompare(String(b.k));
      if (desc) c = -c;
      return c !== 0 ? c : a.i - b.i;
    });
    var frag = document.createDocumentFragment();
    keyed.forEach(function (x) { frag.appendChild(x.r); });
    body.appendChild(frag);
  }

  // One listener for the whole page, so tables that page scripts add later
  // sort as well.
  function sortable() {
    document.addEventListener("click", function (e) {
      var th = e.target.closest && e.target.closest("table.sortable > thead th");
      if (!th) return;
      var table = th.closest("table");
      if (table.tBodies.length) sortBy(table, th);
    });
  }

  // A form with data-unix-form picks a time in the reader's local time and
  // sends it as Unix seconds in its field "t".
  function localInput(d) {
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + "T" +
      pad(d.getHours()) + ":" + pad(d.getMinutes());
  }

  function timeForms() {
    var forms = document.querySelectorAll("form[data-unix-form]");
    for (var i = 0; i < forms.length; i++) {
      (function (form) {
        var input = form.querySelector("input[type=datetime-local]");
        var t = form.querySelector("input[name=t]");
        if (!input || !t) return;
        var s = parseInt(input.getAttribute("data-unix"), 10);
        if (s > 0) input.value = localInput(new Date(s * 1000));
        form.addEventListener("submit", function () {
          var d = new Date(input.value);
          t.value = isNaN(d.getTime()) ? "" : String(Math.floor(d.getTime() / 1000));
        });
      })(forms[i]);
    }
  }

  document.addEventListener("DOMContentLoaded", function () {
    localTimes();
    sortable();
    timeForms();
  });
})();
