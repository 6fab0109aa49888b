// The shipped entry page (web-dist) in a jsdom document, with a stand-in for the bridge object the
// host injects; its main module runs there as it does in the window, and its intervals run on
// node:test's mock timers. The main module mounts the application when it is evaluated, and the
// module loader evaluates a file once per process: so one page per test file. Run
// `npm run build` first.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { mock } from "node:test";
import { JSDOM } from "jsdom";

const distDir = fileURLToPath(new URL("../../web-dist/", import.meta.url));
export const SIX_HOURS_MS = 6 * 60 * 60 * 1000;
export const INSTALL = "Installer et redémarrer";
export const LATER = "Plus tard";
let opened = false;

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

export function update(rid, version = "0.11.0") {
  return { rid, currentVersion: "0.10.2", version, date: null, body: null, rawJson: { version } };
}

// Opens the entry page with a bridge whose answers come from `answer` (a command's answer or a
// promise of it), and runs the shipped main module in it; once per process.
export async function openPage(answer) {
  assert.ok(!opened, "one page per test file");
  opened = true;
  assert.ok(existsSync(join(distDir, "index.html")), "web-dist is missing: run npm run build first");
  const entryPage = readFileSync(join(distDir, "index.html"), "utf8");
  const main = /<script type="module"[^>]*src="\/([^"]+)"/.exec(entryPage)?.[1];
  assert.ok(main, "the entry page loads no module");
  const dom = new JSDOM(entryPage, { url: "http://orlavie.localhost/", pretendToBeVisual: true });
  const { window } = dom;
  const calls = [];
  window.__ORLAVIE_IPC__ = Object.freeze({
    invoke(cmd, args, onResult, onError) {
      calls.push({ cmd, json: JSON.stringify(args) });
      Promise.resolve()
        .then(() => answer(cmd, args))
        .then(onResult, (error) => onError(String(error)));
    },
  });
  mock.timers.enable({ apis: ["setInterval"] });
  window.setInterval = globalThis.setInterval;
  window.clearInterval = globalThis.clearInterval;
  globalThis.window = window;
  globalThis.document = window.document;
  globalThis.requestAnimationFrame = window.requestAnimationFrame.bind(window);
  await import(pathToFileURL(join(distDir, main)).href);
  return { window, document: window.document, calls };
}

// Waits until `predicate` holds, letting the page's promises and renders run.
export async function until(predicate, what) {
  for (let i = 0; i < 500; i += 1) {
    if (predicate()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`never happened: ${what}`);
}

// Long enough for a check's answer to reach the page and be rendered.
export function settle() {
  return new Promise((resolve) => setTimeout(resolve, 200));
}

export function commands(calls) {
  return calls.map((call) => call.cmd);
}

export function banner(document) {
  return document.querySelector(".update-banner");
}

export function button(document, text) {
  return [...document.querySelectorAll(".update-banner button")].find((b) => b.textContent === text);
}
