// The step that copies the staging build into web-dist: the result equals the staging folder, and
// files whose bytes did not change keep their time stamps, so the host's build does nothing again.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { syncFolder } from "../scripts/sync-dist.mjs";

const OLD = new Date("2020-01-01T00:00:00Z");

function writeTree(root, files) {
  mkdirSync(root, { recursive: true });
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
    utimesSync(join(root, path), OLD, OLD);
  }
}

function readTree(root, prefix = "") {
  const files = {};
  for (const entry of readdirSync(join(root, prefix))) {
    const path = prefix ? `${prefix}/${entry}` : entry;
    if (statSync(join(root, path)).isDirectory()) Object.assign(files, readTree(root, path));
    else files[path] = readFileSync(join(root, path), "utf8");
  }
  return files;
}

test("web_dist_ends_equal_to_the_staging_build_and_unchanged_files_keep_their_times", () => {
  const staging = { "index.html": "<!DOCTYPE html>", "assets/index-a.js": "a", "assets/core-b.js": "b" };
  const cases = [
    { name: "nothing changed", built: staging, kept: Object.keys(staging), written: 0, removed: 0 },
    {
      name: "one file's bytes changed",
      built: { ...staging, "assets/core-b.js": "old b" },
      kept: ["index.html", "assets/index-a.js"],
      written: 1,
      removed: 0,
    },
    {
      name: "a file and a folder vanished, a file appeared",
      built: { "index.html": "<!DOCTYPE html>", "assets/index-a.js": "a", "assets/index-old.js": "old", "fonts/x.woff2": "x" },
      kept: ["index.html", "assets/index-a.js"],
      written: 1,
      removed: 2,
    },
    {
      name: "a file where the build now has a folder",
      built: { "index.html": "<!DOCTYPE html>", assets: "not a folder" },
      kept: ["index.html"],
      written: 2,
      removed: 1,
    },
    { name: "no built folder yet", built: null, kept: [], written: 3, removed: 0 },
  ];
  for (const { name, built, kept, written, removed } of cases) {
    const root = mkdtempSync(join(tmpdir(), "orlavie-sync-dist-"));
    try {
      writeTree(join(root, "staging"), staging);
      if (built) writeTree(join(root, "web-dist"), built);
      const counts = syncFolder(join(root, "staging"), join(root, "web-dist"));
      assert.deepEqual(readTree(join(root, "web-dist")), staging, name);
      assert.deepEqual(counts, { written, removed }, name);
      for (const path of kept) {
        assert.equal(statSync(join(root, "web-dist", path)).mtimeMs, OLD.getTime(), `${name}: ${path}`);
      }
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }
});
