import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { FA_TEXTS } from "./src/texts/fa";
import { texts_check } from "./tools/check-texts";
import { mono_face_ranges } from "./tools/mono-face";

// The build output (dist/) is embedded into the program, which serves it from
// app://localhost/. The home screen's script comes with the document; the
// settings screen and its search are chunks of their own, fetched when first
// opened (every script file's hash goes into the page's policy).
// `vite build --mode gallery` builds the kit gallery (gallery.html) into
// dist-gallery/ for the browser tests; the program's own build never holds it.
// The faces the home screen draws with are asked for with the document, so
// they are there by the time its first layout needs them instead of being
// fetched one after another as that layout finds them. A face missing from
// the bundle (a renamed font package) fails the build.
function preload_fonts(faces: string[]): Plugin {
  return {
    name: "preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {});
        return faces.map((face) => {
          const file = files.find((f) => f.startsWith(`assets/${face}-`) && f.endsWith(".woff2"));
          if (!file) throw new Error(`preload-fonts: the bundle has no ${face} face to preload`);
          return {
            tag: "link",
            attrs: { rel: "preload", as: "font", type: "font/woff2", href: `/${file}`, crossorigin: "" },
            injectTo: "head" as const,
          };
        });
      },
    },
  };
}

// What each mode builds, and where to.
const BUILDS: Record<string, { input: string; outDir: string }> = {
  gallery: { input: "./gallery.html", outDir: "dist-gallery" },
  "first-frame": { input: "./src/first_frame.tsx", outDir: "dist-first-frame" },
  production: { input: "./index.html", outDir: "dist" },
};
const build_for = (mode: string) => BUILDS[mode] ?? BUILDS.production;

export default defineConfig(({ mode }) => ({
  plugins: [
    react(),
    mono_face_ranges(),
    texts_check(fileURLToPath(new URL("./src", import.meta.url)), FA_TEXTS),
    preload_fonts([
      "inter-latin-400-normal",
      "inter-latin-500-normal",
      "inter-latin-600-normal",
      "inter-latin-700-normal",
      "ibm-plex-mono-latin-400-normal",
    ]),
  ],
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: build_for(mode).outDir,
    emptyOutDir: true,
    target: "es2021",
    // `--mode first-frame`: the home screen's first frame, rendered in node
    // by tools/first-frame.mjs into dist/index.html after the page's build.
    ssr: mode === "first-frame",
    modulePreload: { polyfill: false },
    // Every file is its own served file (fonts, the logo), never inlined.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: fileURLToPath(new URL(build_for(mode).input, import.meta.url)),
      output: { manualChunks: undefined },
    },
  },
  test: {
    environment: "node",
    // Tests wait on conditions; the limit only ends one that never comes,
    // however loaded the machine is.
    testTimeout: 60_000,
    setupFiles: ["./src/test_setup.ts"],
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tools/**/*.test.ts"],
  },
}));
