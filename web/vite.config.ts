import { readFileSync } from "node:fs";
import { basename, extname } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

const themeInitPath = fileURLToPath(new URL("./design/theme-init.js", import.meta.url));

// The theme script must run as a classic script before the first paint, so it is emitted byte for
// byte next to index.html instead of going through the bundler.
function themeInitScript(): Plugin {
  return {
    name: "orlavie-theme-init",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "theme-init.js", source: readFileSync(themeInitPath) });
    },
  };
}

export default defineConfig({
  plugins: [themeInitScript()],
  esbuild: { jsx: "automatic" },
  build: {
    // Vite empties its output folder and writes every file again, so it builds into a staging
    // folder; scripts/sync-dist.mjs then writes to web-dist only the files whose bytes changed.
    outDir: "../build/web-staging",
    emptyOutDir: true,
    // Fonts must be files: the page's policy allows fonts only from 'self'.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // Rollup names a dynamically imported index module after its folder; the chunks keep
        // their module's own file name instead, so the command modules ship as index-<hash>.js.
        chunkFileNames: (chunk) => {
          const module = chunk.facadeModuleId;
          const name = module ? basename(module, extname(module)) : chunk.name;
          return `assets/${name}-[hash].js`;
        },
      },
    },
  },
});
