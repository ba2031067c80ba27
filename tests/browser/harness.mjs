// The browser-test harness: Debian's chromium driven by playwright-core,
// and the page server (browser_pageserver) with the built daemon.
//
//   import { startPageServer, launchBrowser, newPage } from "./harness.mjs";
//   const srv = await startPageServer();      // { base, cookie, quick, quickCode, user, friend, mover,
//                                             //   mails(), sql(text), stop() }
//   const browser = await launchBrowser();
//   const { page, errors } = await newPage(browser, srv);  // logged in; errors: console errors
//   await browser.close(); await srv.stop();
//
// Chromium runs headless with a fresh profile and without any network
// use of its own; a page must load nothing from another host.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const screenshotDir = process.env.VANTREL_SCREENSHOTS || path.resolve("build/screenshots");

// Starts browser_pageserver (path in VANTREL_PAGESERVER) and waits for its
// JSON line.
export async function startPageServer() {
  const bin = process.env.VANTREL_PAGESERVER;
  if (!bin) throw new Error("VANTREL_PAGESERVER is not set (run through ctest)");
  const proc = spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: proc.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    proc.once("exit", (code) => reject(new Error(`pageserver ended with status ${code}`)));
  });
  const info = JSON.parse(first);
  // Commands answered by the page server, one JSON line each, in order.
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  const command = (text) => new Promise((resolve) => {
    waiting.push(resolve);
    proc.stdin.write(text + "\n");
  });
  // The mails the loopback SMTP server received: [{to, from, subject, html, headers}].
  info.mails = async () => (await command("mails")).mails;
  // The rows of a query of the daemon's database, as texts.
  info.sql = async (text) => {
    const ans = await command("sql " + text.replace(/\s+/g, " "));
    if (ans.error) throw new Error(`sql: ${ans.error}`);
    return ans.rows;
  };
  info.stop = () =>
    new Promise((resolve) => {
      proc.once("exit", resolve);
      proc.stdin.end();
    });
  return info;
}

// A headless chromium with a fresh profile (one persistent context);
// close() ends it and removes the profile.
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "vantrel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new page with the session cookie of the page server. Its errors list
// collects console errors, uncaught exceptions and requests to any other
// host (which are refused).
export async function newPage(browser, srv, viewport = { width: 1366, height: 860 }) {
  const base = new URL(srv.base);
  await browser.context.addCookies([{ name: "vnsk", value: srv.cookie, domain: base.hostname, path: "/" }]);
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const errors = [];
  await page.route("**/*", (route) => {
    const u = new URL(route.request().url());
    if (u.host === base.host) return route.continue();
    errors.push(`request to another host: ${u.href}`);
    return route.abort();
  });
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => errors.push(`page error: ${err.message}`));
  return { page, errors };
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, name + ".png");
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// A page server and a browser for the tests of one file: started before
// the first test, ended after the last. The returned object's srv and
// browser are set once the tests run.
export function usePageServer() {
  const env = { srv: null, browser: null };
  before(async () => {
    env.srv = await startPageServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.srv) await env.srv.stop();
  });
  return env;
}

// A new logged-in page of env's browser at path (a path of the page server
// or a full URL), which must answer 200.
export async function openPage(env, path, viewport) {
  const p = await newPage(env.browser, env.srv, viewport);
  const res = await p.page.goto(path.startsWith("http") ? path : env.srv.base + path);
  if (res.status() !== 200) throw new Error(`status ${res.status()} of ${path}`);
  return p;
}
