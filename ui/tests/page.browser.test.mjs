// The built page (dist/) in Debian's Chromium, served from a loopback static
// server, with a fake window.corbellane in place of the program.
import { strict as assert } from "node:assert";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const dist = fileURLToPath(new URL("../dist/", import.meta.url));
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const OUTSIDE = "Real core control is available in the Corbellane desktop app, not the browser preview.";

let server;
let origin;
let browser; // a persistent context on a fresh profile folder
let profile;

before(async () => {
  assert.ok(existsSync(join(dist, "index.html")), "build the page first (npm run build)");
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || path.endsWith("/")) file = join(dist, "index.html");
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  profile = mkdtempSync(join(tmpdir(), "corbellane-chromium-"));
  browser = await chromium.launchPersistentContext(profile, {
    headless: true,
    executablePath: "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
    timeout: 60_000,
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (profile) rmSync(profile, { recursive: true, force: true });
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
    listen() {
      return () => {};
    },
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
