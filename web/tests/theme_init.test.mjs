// Runs design/theme-init.js (shipped byte for byte) against a document and storage of each kind it meets.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import { test } from "node:test";

const source = readFileSync(new URL("../design/theme-init.js", import.meta.url), "utf8");

function runThemeInit({ stored, systemDark, storageThrows = false }) {
  const documentElement = { dataset: {}, style: {} };
  const window = {
    localStorage: {
      getItem(key) {
        if (storageThrows) throw new Error("SecurityError");
        return key === "ol.theme" ? stored : null;
      },
    },
    matchMedia: (query) => ({ matches: query === "(prefers-color-scheme: dark)" && systemDark }),
  };
  runInNewContext(source, { window, document: { documentElement } });
  return { theme: documentElement.dataset.theme, colorScheme: documentElement.style.colorScheme };
}

test("stored_choice_wins_and_system_or_absent_follows_the_system", () => {
  const cases = [
    { stored: "light", systemDark: true, expect: "light" },
    { stored: "dark", systemDark: false, expect: "dark" },
    { stored: "system", systemDark: true, expect: "dark" },
    { stored: "system", systemDark: false, expect: "light" },
    { stored: null, systemDark: true, expect: "dark" },
    { stored: null, systemDark: false, expect: "light" },
    { stored: "sepia", systemDark: true, expect: "dark" },
  ];
  for (const { stored, systemDark, expect } of cases) {
    assert.deepEqual(
      runThemeInit({ stored, systemDark }),
      { theme: expect, colorScheme: expect },
      `stored=${stored} systemDark=${systemDark}`,
    );
  }
});

test("storage_failure_leaves_the_document_untouched", () => {
  assert.deepEqual(runThemeInit({ stored: "dark", systemDark: true, storageThrows: true }), {
    theme: undefined,
    colorScheme: undefined,
  });
});
