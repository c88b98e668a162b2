// Builds the app as plain assets for the server to pack; the index template is written afterwards
// by build/write-index.mjs from the manifest, so every reference stays relative to <base>.
import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "./",
  publicDir: "public",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    manifest: true,
    target: "es2022",
    sourcemap: true,
    assetsInlineLimit: 0,
    rollupOptions: { input: "src/main.tsx" },
  },
  test: {
    include: ["test/**/*.test.ts"],
    environment: "node",
  },
});
