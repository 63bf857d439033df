// Puts the home screen's first frame (dist-first-frame/, built with
// `vite build --mode first-frame`) into dist/index.html, with the check that
// keeps it only where the live page's first render draws the same: in the
// program's window, in English, in the simple mode. Anywhere else the check
// takes it out before anything is drawn. The live page's first render
// replaces it (React clears the root it renders into).
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";

const ui = fileURLToPath(new URL("..", import.meta.url));
const page = `${ui}dist/index.html`;
const built = `${ui}dist-first-frame`;

// React's production renderer, as the page itself runs.
process.env.NODE_ENV = "production";

// The window as the program's web view has it before any answer came: its
// channel in place, nothing stored, English preferred.
const dom = new JSDOM("<!doctype html><html><body></body></html>", { url: "http://localhost/" });
const shell = {
  invoke: () => new Promise(() => {}),
  registerCallback: () => 0,
  unregisterCallback: () => {},
};
dom.window.corbellane = shell;
for (const name of ["document", "localStorage", "navigator"]) {
  Object.defineProperty(globalThis, name, { value: dom.window[name], configurable: true });
}
Object.defineProperty(globalThis, "window", { value: dom.window, configurable: true });

const { first_frame_markup, LANGUAGE_KEY, MODE_KEY } = await import(`${built}/first_frame.js`);
const markup = first_frame_markup();
if (!markup.includes("<")) throw new Error("first-frame: the home screen rendered nothing");

// Runs as the root is parsed, before the first paint. The language is told
// as detect_language (src/texts/language.ts) tells it: the stored choice,
// else the web view's preferred language.
const check = `(() => {
  const frame = document.querySelector("[data-first-frame]");
  try {
    const stored = localStorage.getItem(${JSON.stringify(LANGUAGE_KEY)});
    const language = stored === "fa" || stored === "en" ? stored : (navigator.language || "").toLowerCase().startsWith("fa") ? "fa" : "en";
    const mode = localStorage.getItem(${JSON.stringify(MODE_KEY)});
    if (window.corbellane && language === "en" && (mode === null || mode === "simple")) return;
  } catch {}
  frame.remove();
})();`;

const html = readFileSync(page, "utf8");
const root = '<div id="root"></div>';
if (!html.includes(root)) throw new Error(`first-frame: ${page} has no empty root to fill`);
writeFileSync(
  page,
  // Inert: until the live page is there, its picture takes no focus or hover.
  html.replace(root, `<div id="root"><div data-first-frame inert style="display:contents">${markup}</div></div><script>${check}</script>`),
);
rmSync(built, { recursive: true, force: true });
