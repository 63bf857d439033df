// The built page (dist/) in Debian's Chromium, served from a loopback static
// server, with a fake window.corbellane in place of the program.
import { strict as assert } from "node:assert";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launch, serve } from "./browser.mjs";

const dist = fileURLToPath(new URL("../dist/", import.meta.url));
const OUTSIDE = "Real core control is available in the Corbellane desktop app, not the browser preview.";

let server;
let origin;
let chromium;
let browser;

before(async () => {
  assert.ok(existsSync(join(dist, "index.html")), "build the page first (npm run build)");
  server = await serve(dist, "index.html");
  origin = server.origin;
  chromium = await launch();
  browser = chromium.context;
});

after(async () => {
  await chromium?.close();
  await server?.close();
});

test("the build holds the files the program serves, each its own file", () => {
  const all = readdirSync(dist, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).map((e) => e.name);
  const fonts = all.filter((n) => /\.woff2?$/.test(n));
  assert.equal(fonts.filter((n) => n.endsWith(".woff2")).length, 38);
  assert.equal(fonts.length, 76);
  assert.deepEqual(all.filter((n) => !/\.woff2?$/.test(n)).map((n) => n.replace(/-[\w-]{8}\./, ".")).sort(),
    ["corbellane-logo.png", "corbellane-logo.png", "favicon.svg", "index.css", "index.html", "index.js"]);
});

// The fake channel, set up before the page's own scripts run. `answer` is
// the runtime_info outcome: {ok: value} or {error: text}; null leaves no
// channel at all (a plain browser).
function fakeChannel(answer) {
  if (answer === null) return;
  window.__calls = [];
  window.corbellane = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      return "error" in answer ? Promise.reject(answer.error) : Promise.resolve(answer.ok);
    },
    registerCallback() {
      return 1;
    },
    unregisterCallback() {},
  };
}

describe("the home screen", () => {
  const cases = [
    { name: "shows the native answer", answer: { ok: { os: "linux", arch: "x86_64" } }, shows: "runtime-answer", text: '{"os":"linux","arch":"x86_64"}', calls: 1 },
    { name: "shows a command's error text unchanged", answer: { error: "Command runtime_info not found" }, shows: "runtime-error", text: "Command runtime_info not found", calls: 1 },
    { name: "explains itself in a plain browser", answer: null, shows: "runtime-error", text: OUTSIDE, calls: undefined },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await browser.newPage();
      try {
        await page.addInitScript(fakeChannel, c.answer);
        await page.goto(`${origin}/`);
        assert.equal(await page.title(), "Corbellane");
        assert.equal(await page.getByTestId("app-version").textContent(), "1.10.3");
        await page.getByTestId("runtime-check").click();
        const shown = page.getByTestId(c.shows);
        await shown.waitFor({ timeout: 30_000 });
        assert.equal(await shown.textContent(), c.text);
        const calls = await page.evaluate(() => window.__calls);
        assert.equal(calls?.length, c.calls);
        if (calls) assert.deepEqual(calls[0], { cmd: "runtime_info", args: {} });
      } finally {
        await page.close();
      }
    });
  }
});
