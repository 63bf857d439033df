// The built page (dist/) in Debian's Chromium, served from a loopback static
// server, with a fake window.corbellane in place of the program.
import { strict as assert } from "node:assert";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launch, serve } from "./browser.mjs";
import { LATIN_ALLOWED, SAFETY_WORDS, coveredValues, cutSafetyTexts, latinOnScreen, misdirectedFields, reorderedLatinRuns } from "./reader.mjs";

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
    ["SettingsScreen.js", "SettingsSearchDialog.js", "corbellane-logo.png", "corbellane-logo.png", "favicon.svg",
      "index.css", "index.html", "index.js"]);
});

// The fake channel, set up before the page's own scripts run: the program's
// answers by command; null leaves no channel at all (a plain browser).
function fakeChannel(withShell) {
  if (!withShell) return;
  window.__calls = [];
  const idle = { state: "idle", pid: null, corePath: null, version: null, transport: null, endpoint: null,
    socksAddress: "127.0.0.1:1819", latencyMs: null, startedAt: null, lastError: null, statusMessage: null,
    attempt: 0, maxAttempts: 8, blocking: false };
  const answers = {
    runtime_info: { os: "linux", arch: "x86_64" },
    core_status: idle,
    core_logs: [],
    probe_core: { available: true, path: "/x/velcor", version: "velcor 2.3.0", message: "velcor 2.3.0 is ready" },
    start_core: { ...idle, state: "starting" },
    race_carriers: { winner: null, lanes: [] },
    resuming_full_tunnel: false,
    full_tunnel_is_permitted: true,
  };
  let next = 1;
  window.corbellane = {
    invoke(cmd, args) {
      window.__calls.push(cmd);
      if (cmd === "plugin:event|listen") return Promise.resolve(next++);
      if (cmd === "load_profile") return Promise.reject("no profile here");
      return cmd in answers ? Promise.resolve(answers[cmd]) : Promise.reject(`no answer for ${cmd}`);
    },
    registerCallback() {
      return next++;
    },
    unregisterCallback() {},
  };
}

const firstFrameGone = () => !document.querySelector("[data-first-frame]");

// The page once it is live: until then the window may still show the first
// frame the document carries, which draws the same but answers nothing.
async function open(withShell, stored = {}) {
  const page = await browser.newPage();
  await page.addInitScript(fakeChannel, withShell);
  await page.addInitScript((stored) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  }, stored);
  await page.goto(`${origin}/`);
  assert.equal(await page.title(), "Corbellane");
  await page.waitForFunction(firstFrameGone, null, { timeout: 30_000 });
  return page;
}

test("the document draws the home screen before its script has run, only where the live page draws the same", async () => {
  const cases = [
    { what: "in the window, in English", shell: true, stored: {}, shown: true },
    { what: "in a plain browser", shell: false, stored: {}, shown: false },
    { what: "in Persian", shell: true, stored: { "corbellane.language": "fa" }, shown: false },
    { what: "in the advanced mode", shell: true, stored: { "corbellane.mode": "advanced" }, shown: false },
  ];
  for (const c of cases) {
    const page = await browser.newPage();
    try {
      await page.addInitScript(fakeChannel, c.shell);
      await page.addInitScript((stored) => {
        for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
      }, c.stored);
      // The script is held back until the first frame has been looked at.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route(/\/assets\/index-[\w-]+\.js$/, async (route) => {
        await held;
        await route.continue();
      });
      await page.goto(`${origin}/`, { waitUntil: "commit" });
      await page.waitForSelector("#root", { state: "attached" });
      await page.waitForFunction(() => document.readyState !== "loading");
      const frame = await page.evaluate(() => ({
        frames: document.querySelectorAll("[data-first-frame]").length,
        connect: document.querySelectorAll("[data-first-frame] [data-testid=connect]").length,
        root: document.getElementById("root").childElementCount,
      }));
      assert.deepEqual(frame, c.shown ? { frames: 1, connect: 1, root: 1 } : { frames: 0, connect: 0, root: 0 }, c.what);
      release();
      // The live page takes its place and is the one that answers.
      await page.waitForFunction(firstFrameGone, null, { timeout: 30_000 });
      if (c.shell) await page.waitForFunction(() => window.__calls.includes("probe_core"), null, { timeout: 30_000 });
      await page.getByTestId("runtime").waitFor({ timeout: 30_000 });
      assert.equal(await page.locator("[data-testid=runtime]").count(), 1, c.what);
    } finally {
      await page.evaluate(() => localStorage.clear()).catch(() => {});
      await page.close();
    }
  }
});

describe("the application root in Chromium", () => {
  test("in a plain browser it reads as a preview and Ctrl+Enter says why nothing happens", async () => {
    const page = await open(false);
    try {
      assert.equal(await page.getByTestId("runtime").textContent(), "Browser preview");
      await page.getByTestId("home").waitFor();
      await page.keyboard.press("Control+Enter");
      await page.getByTestId("toast").waitFor({ timeout: 30_000 });
      assert.equal(await page.getByTestId("toast-title").textContent(), "Action failed");
      assert.equal(await page.getByTestId("toast-message").textContent(), OUTSIDE);
    } finally {
      await page.close();
    }
  });

  test("Ctrl+Enter connects through the program and Ctrl+K opens the search, both taking the key", async () => {
    const page = await open(true);
    try {
      await page.getByTestId("connect").waitFor();
      await page.waitForFunction(() => window.__calls.includes("probe_core"));
      await page.evaluate(() => {
        window.__prevented = [];
        window.addEventListener("keydown", (e) => window.__prevented.push([e.key.toLowerCase(), e.defaultPrevented]));
      });
      await page.evaluate(() => (window.__calls.length = 0));
      await page.keyboard.press("Control+Enter");
      await page.waitForFunction(() => window.__calls.includes("start_core"), null, { timeout: 30_000 });
      // The page default profile (load_profile failed) races first.
      const calls = await page.evaluate(() => window.__calls.filter((c) => !c.startsWith("plugin:")));
      assert.deepEqual(calls, ["probe_core", "race_carriers", "start_core"]);
      await page.keyboard.press("Control+K");
      await page.getByTestId("search-dialog").waitFor({ timeout: 30_000 });
      const prevented = await page.evaluate(() => window.__prevented);
      assert.deepEqual(prevented.filter(([k]) => k !== "control"), [["enter", true], ["k", true]]);
    } finally {
      await page.close();
    }
  });

  test("in Persian the page mirrors: the orb column and the first carry mode move to the right", async () => {
    const page = await open(true);
    try {
      await page.getByTestId("home").waitFor();
      const layout = () =>
        page.evaluate(() => {
          const orb = document.querySelector("[data-testid=home] button[data-state]").getBoundingClientRect();
          const panel = document.querySelector("[data-testid=idle-card]").getBoundingClientRect();
          const app = document.querySelector("[data-carry=app]").getBoundingClientRect();
          const tun = document.querySelector("[data-carry=tun]").getBoundingClientRect();
          return { dir: document.documentElement.dir, lang: document.documentElement.lang, orbLeft: orb.left < panel.left, appLeft: app.left < tun.left };
        });
      assert.deepEqual(await layout(), { dir: "ltr", lang: "en", orbLeft: true, appLeft: true });
      await page.getByTestId("language").click();
      await page.waitForFunction(() => document.documentElement.dir === "rtl");
      assert.deepEqual(await layout(), { dir: "rtl", lang: "fa", orbLeft: false, appLeft: false });
      assert.equal(await page.getByTestId("connect").textContent(), "اتصال");
      assert.equal(await page.getByTestId("language").textContent(), "EN");
    } finally {
      await page.close();
    }
  });

  test("in Persian the home screen and every settings section read in Persian, with fields in their direction", async () => {
    const page = await open(true, { "corbellane.language": "fa" });
    try {
      await page.getByTestId("home").waitFor();
      const findings = [];
      const look = async (where) => {
        for (const f of await page.evaluate(latinOnScreen, LATIN_ALLOWED)) findings.push(`${where}: ${f}`);
        for (const f of await page.evaluate(misdirectedFields)) findings.push(`${where}: ${f}`);
        for (const f of await page.evaluate(reorderedLatinRuns)) findings.push(`${where}: ${f}`);
        for (const f of await page.evaluate(coveredValues)) findings.push(`${where}: ${f}`);
        for (const f of await page.evaluate(cutSafetyTexts, SAFETY_WORDS)) findings.push(`${where}: ${f}`);
      };
      await look("home");
      await page.getByTestId("tab-advanced").click();
      await page.getByTestId("settings-screen").waitFor({ timeout: 30_000 });
      const sections = await page.evaluate(() => [...document.querySelectorAll("nav [data-section]")].map((e) => e.dataset.section));
      assert.ok(sections.length >= 8, sections.join(" "));
      for (const id of sections) {
        await page.click(`[data-section=${id}]`);
        await page.waitForFunction((id) => document.querySelector("[data-testid=settings-content]")?.dataset.open === id, id, { timeout: 30_000 });
        await look(id);
      }
      assert.deepEqual(findings, []);
    } finally {
      await page.evaluate(() => localStorage.clear()).catch(() => {});
      await page.close();
    }
  });

  test("the Persian reader reads texts of their own direction, and passes over only what is marked as written", async () => {
    const page = await browser.newPage();
    try {
      await page.setContent(`<body dir="rtl">
        <p dir="ltr">Every device can send traffic</p><span dir="auto">Waiting for the tunnel</span>
        <div dir="auto" data-as-written>velcor 2.3.0 is ready</div><bdi dir="ltr">linux · x86_64</bdi>
        <span data-testid="status-pill">Connected</span><p>متصل Tor</p></body>`);
      assert.deepEqual((await page.evaluate(latinOnScreen, LATIN_ALLOWED)).map((f) => f.split(" — ")[0]),
        ["Every device can send traffic", "Waiting for the tunnel"]);
    } finally {
      await page.close();
    }
  });

  test("every size from the window's smallest fits, in both languages, idle and connected", async () => {
    const connected = () => {
      const invoke = window.corbellane.invoke;
      window.corbellane.invoke = (cmd, args) =>
        cmd === "core_status"
          ? Promise.resolve({ state: "connected", pid: 42, corePath: "/x/velcor", version: "2.3.0", transport: "wireguard-over-masque-h3",
            endpoint: "[2606:4700:d0::a29f:c001]:2408", socksAddress: "127.0.0.1:1819", latencyMs: 81, startedAt: Date.now() - 65_000,
            lastError: null, statusMessage: null, attempt: 0, maxAttempts: 8, blocking: false })
          : invoke(cmd, args);
    };
    const findings = [];
    for (const [width, height] of [[640, 560], [800, 600], [1024, 700]]) {
      for (const language of ["en", "fa"]) {
        for (const view of ["ready", "connected"]) {
          const where = `${width}×${height} ${language} ${view}`;
          const page = await browser.newPage();
          try {
            await page.setViewportSize({ width, height });
            await page.addInitScript(fakeChannel, true);
            if (view === "connected") await page.addInitScript(connected);
            await page.addInitScript((l) => localStorage.setItem("corbellane.language", l), language);
            await page.goto(`${origin}/`);
            await page.waitForFunction(firstFrameGone, null, { timeout: 30_000 });
            await page.waitForFunction((view) => document.querySelector("[data-testid=home]")?.dataset.view === view, view);
            await page.evaluate(() => document.fonts.ready);
            const seen = await page.evaluate(() => {
              const out = [];
              const root = document.documentElement;
              if (root.scrollWidth > root.clientWidth) out.push(`scrolls sideways by ${root.scrollWidth - root.clientWidth}px`);
              const header = document.querySelector("header").getBoundingClientRect();
              for (const el of document.querySelectorAll("header button, header [data-testid=status-pill]")) {
                const r = el.getBoundingClientRect();
                if (r.left < header.left - 0.5 || r.right > header.right + 0.5 || el.scrollWidth > el.clientWidth + 1)
                  out.push(`the header's “${el.getAttribute("aria-label") || el.textContent.trim()}” is clipped`);
              }
              for (const el of document.querySelectorAll("[data-testid^=tile-]"))
                if (el.scrollWidth > el.clientWidth + 1) out.push(`the tile ${el.dataset.testid} is cut: “${el.textContent}”`);
              const action = document.querySelector("[data-testid=disconnect], [data-testid=connect]");
              const foot = document.querySelector("footer").getBoundingClientRect();
              if (!action || action.getBoundingClientRect().bottom > foot.top) out.push("the orb's button falls below the fold");
              return out;
            });
            for (const f of seen) findings.push(`${where}: ${f}`);
            for (const f of await page.evaluate(cutSafetyTexts, SAFETY_WORDS)) findings.push(`${where}: ${f}`);
          } finally {
            await page.close();
          }
        }
      }
    }
    assert.deepEqual(findings, []);
  });

  test("the monospaced face leaves the joining controls to a face that has them", async () => {
    const page = await open(true);
    try {
      const claimed = await page.evaluate(() => {
        const covers = (range, point) =>
          range.split(",").some((part) => {
            const [from, to] = part.trim().replace(/^U\+/i, "").split("-").map((x) => parseInt(x, 16));
            return point >= from && point <= (to ?? from);
          });
        return [...document.fonts]
          .filter((f) => f.family.replace(/["']/g, "") === "IBM Plex Mono")
          .flatMap((f) => [0x200c, 0x200d, 0x200e, 0x200f].filter((p) => covers(f.unicodeRange, p)).map((p) => `${f.weight} U+${p.toString(16)}`));
      });
      assert.deepEqual(claimed, []);
    } finally {
      await page.close();
    }
  });
});
