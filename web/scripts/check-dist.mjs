// Checks the built folder against what the host's content-security policy and asset table expect.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = resolve(fileURLToPath(new URL("..", import.meta.url)));
const distDir = resolve(process.argv[2] ?? join(webDir, "..", "web-dist"));

function listFiles(dir) {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry);
    return statSync(path).isDirectory() ? listFiles(path) : [relative(distDir, path)];
  });
}

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) {
    passed += 1;
    console.log(`ok - ${name}`);
  } else {
    failed += 1;
    console.log(`FAIL - ${name}${detail ? `: ${detail}` : ""}`);
  }
}

if (!existsSync(join(distDir, "index.html"))) {
  check("index.html exists", false, `${distDir} has no index.html; run npm run build first`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(1);
}

const files = listFiles(distDir).sort();
const html = readFileSync(join(distDir, "index.html"), "utf8");
const scripts = files.filter((file) => file.endsWith(".js"));
const moduleScripts = [...html.matchAll(/<script\b[^>]*\btype="module"[^>]*\bsrc="\/([^"]+)"[^>]*>/g)].map((m) => m[1]);
const mainScript = moduleScripts[0];

check("exactly five script files", scripts.length === 5, scripts.join(", "));
check("theme-init.js sits next to index.html", scripts.includes("theme-init.js"));
check("one module script in index.html", moduleScripts.length === 1, moduleScripts.join(", "));
check("main module is assets/index-<hash>.js", /^assets\/index-[\w-]+\.js$/.test(mainScript ?? ""), mainScript);
const chunks = scripts.filter((file) => file !== "theme-init.js" && file !== mainScript);
check(
  "on-demand chunks are core-<hash>.js and two index-<hash>.js",
  chunks.length === 3 &&
    chunks.filter((file) => /^assets\/core-[\w-]+\.js$/.test(file)).length === 1 &&
    chunks.filter((file) => /^assets\/index-[\w-]+\.js$/.test(file)).length === 2,
  chunks.join(", "),
);

check("index.html begins with <!DOCTYPE html>", html.startsWith("<!DOCTYPE html>"));
check("html element is French", html.includes('<html lang="fr">'));
check("title is Orlavie — Personnel", html.includes("<title>Orlavie \u2014 Personnel</title>"));

const styleTags = [...html.matchAll(/<style\b[^>]*>/gi)].map((m) => m[0]);
check(
  "one style element carrying the nonce placeholder",
  styleTags.length === 1 && styleTags[0] === '<style nonce="__ORLAVIE_STYLE_NONCE__">',
  styleTags.join(", "),
);
check("no style attributes", !/<[^>]*\sstyle\s*=/i.test(html));

const scriptTags = [...html.matchAll(/<script\b([^>]*)>/gi)];
const inlineScripts = scriptTags.filter((m) => !/\bsrc\s*=/i.test(m[1]));
check("no inline script", inlineScripts.length === 0, inlineScripts.map((m) => m[0]).join(", "));

const themeAt = html.indexOf('<script src="/theme-init.js"></script>');
const headEnd = html.indexOf("</head>");
const moduleAt = html.search(/<script\b[^>]*\btype="module"/);
check(
  "theme-init.js loads in head before the module script",
  themeAt !== -1 && moduleAt !== -1 && themeAt < moduleAt && themeAt < headEnd,
);
check(
  "theme-init.js is design/theme-init.js unchanged",
  scripts.includes("theme-init.js") &&
    readFileSync(join(distDir, "theme-init.js")).equals(readFileSync(join(webDir, "design", "theme-init.js"))),
);

for (const file of ["orlavie-favicon.svg", "orlavie-transparent.svg", "auth-hero.jpg"]) {
  check(`${file} is present`, files.includes(file));
}
check("Figtree ships as woff2 files", files.some((file) => /^assets\/figtree-.*\.woff2$/.test(file)));
check(
  "Great Vibes ships as woff2 and woff files",
  files.some((file) => /^assets\/great-vibes-.*\.woff2$/.test(file)) &&
    files.some((file) => /^assets\/great-vibes-.*\.woff$/.test(file)),
);

const stylesheets = files.filter((file) => file.endsWith(".css"));
check("one stylesheet assets/index-<hash>.css", stylesheets.length === 1 && /^assets\/index-[\w-]+\.css$/.test(stylesheets[0]));
const css = stylesheets.map((file) => readFileSync(join(distDir, file), "utf8")).join("\n");
check("no font inlined as data: URL", !/url\(\s*["']?data:/i.test(css));

// Every root-relative URL the page names must be a file the host can serve.
const referenced = [...`${html}\n${css}`.matchAll(/(?:src|href)="\/([^"]+)"|url\(\/([^)]+)\)/g)].map((m) => m[1] ?? m[2]);
const missing = referenced.filter((path) => !files.includes(path));
check("every referenced file exists", referenced.length > 0 && missing.length === 0, missing.join(", "));

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
