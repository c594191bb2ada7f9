/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    target: "es2022",
    // The content security policy allows no inline scripts and no data: fonts.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "node",
    // Each file still gets a fresh worker; a thread starts for less than a
    // process: 33 CPU-seconds a run where processes took 40.
    pool: "threads",
    // The browser extension's own tests ride along: it has no build of its own.
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "../browser-extension/tests/*.test.js"],
  },
});
