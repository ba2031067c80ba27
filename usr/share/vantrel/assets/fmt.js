// Display texts for figures: sizes, counts, durations, rates and times.
// Pure functions; no DOM.

const byteUnits = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

// 1536 -> "1.5 KiB"; negative sizes keep their sign.
export function bytes(n) {
  if (n === null || n === undefined || !isFinite(n)) return "";
  let v = Math.abs(n), i = 0;
  while (v >= 1024 && i < byteUnits.length - 1) { v /= 1024; i++; }
  const text = i === 0 ? String(Math.round(v)) : trim(v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0));
  return (n < 0 ? "-" : "") + text + " " + byteUnits[i];
}

// 1234567 -> "1.23M"; small numbers keep up to two decimals.
export function count(n) {
  if (n === null || n === undefined || !isFinite(n)) return "";
  const a = Math.abs(n);
  const sign = n < 0 ? "-" : "";
  if (a >= 1e9) return sign + trim((a / 1e9).toFixed(2)) + "G";
  if (a >= 1e6) return sign + trim((a / 1e6).toFixed(2)) + "M";
  if (a >= 1e4) return sign + trim((a / 1e3).toFixed(1)) + "k";
  return sign + trim(a.toFixed(a >= 100 ? 0 : 2));
}

// Milliseconds as text: "850 µs", "12.5 ms", "3.2 s", "4m 10s", "2h 5m".
export function millis(ms) {
  if (ms === null || ms === undefined || !isFinite(ms)) return "";
  if (ms < 1) return trim((ms * 1000).toFixed(0)) + " µs";
  if (ms < 1000) return trim(ms.toFixed(ms < 10 ? 2 : 1)) + " ms";
  return seconds(ms / 1000);
}

// Seconds as text: "42 s", "3.5 s", "4m 10s", "2h 5m", "3d 4h".
export function seconds(s) {
  if (s === null || s === undefined || !isFinite(s)) return "";
  if (s < 60) return trim(s.toFixed(s < 10 ? 1 : 0)) + " s";
  const m = Math.floor(s / 60);
  if (m < 60) return m + "m " + Math.floor(s % 60) + "s";
  const h = Math.floor(m / 60);
  if (h < 48) return h + "h " + (m % 60) + "m";
  return Math.floor(h / 24) + "d " + (h % 24) + "h";
}

export function percent(n) {
  if (n === null || n === undefined || !isFinite(n)) return "";
  return trim(n.toFixed(n >= 99.95 || n < 10 ? 2 : 1)) + "%";
}

// A Unix time in the reader's time zone: "2026-12-18 07:05".
export function time(unix) {
  const d = new Date(unix * 1000);
  const p = (n) => (n < 10 ? "0" + n : "" + n);
  return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " + p(d.getHours()) + ":" +
    p(d.getMinutes());
}

// Formats a value of the given unit ("bytes", "percent", "seconds", "ms",
// "bytes/s", "/s" or a plain count).
export function value(n, unit) {
  switch (unit) {
    case "bytes": return bytes(n);
    case "bytes/s": return n === null ? "" : bytes(n) + "/s";
    case "percent": return percent(n);
    case "seconds": return seconds(n);
    case "ms": return millis(n);
    case "/s": return n === null ? "" : count(n) + "/s";
    default: return count(n);
  }
}

function trim(s) {
  return s.indexOf(".") < 0 ? s : s.replace(/\.?0+$/, "");
}
