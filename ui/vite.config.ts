import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output (dist/) is embedded into the program, which serves it from
// app://localhost/. One script file, so the document needs one script hash.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    modulePreload: { polyfill: false },
    rollupOptions: { output: { manualChunks: undefined, inlineDynamicImports: true } },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
