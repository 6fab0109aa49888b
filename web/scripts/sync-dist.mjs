// Brings the built folder in step with the staging folder Vite builds into. A file is written
// only when its bytes differ, and whatever the build no longer has is removed; unchanged files
// keep their time stamps, so the host's build embeds and links nothing again for them.
//
//   node scripts/sync-dist.mjs <staging folder> <built folder>
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

function kindOf(path) {
  try {
    return statSync(path).isDirectory() ? "folder" : "file";
  } catch {
    return "none";
  }
}

// Returns how many files were written and how many entries removed.
export function syncFolder(from, to, counts = { written: 0, removed: 0 }) {
  mkdirSync(to, { recursive: true });
  const entries = readdirSync(from);
  for (const entry of readdirSync(to)) {
    const target = join(to, entry);
    if (!entries.includes(entry) || kindOf(join(from, entry)) !== kindOf(target)) {
      rmSync(target, { recursive: true, force: true });
      counts.removed += 1;
    }
  }
  for (const entry of entries) {
    const source = join(from, entry);
    const target = join(to, entry);
    if (kindOf(source) === "folder") {
      syncFolder(source, target, counts);
    } else if (kindOf(target) === "none" || !readFileSync(source).equals(readFileSync(target))) {
      copyFileSync(source, target);
      counts.written += 1;
    }
  }
  return counts;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [from, to] = process.argv.slice(2);
  if (!from || !to) {
    console.error("usage: node scripts/sync-dist.mjs <staging folder> <built folder>");
    process.exit(2);
  }
  const { written, removed } = syncFolder(resolve(from), resolve(to));
  console.log(`${to}: ${written} written, ${removed} removed, the rest unchanged`);
}
