// Double clicks in the real window: on Stop and on the orb while a connect is
// under way, and on the orb and Disconnect once connected. Each is made both
// by WebDriver's pointer actions (two clicks at gaps from 120 to 800 ms) and
// by the X server itself (xdotool, 150 ms apart), and each ends "Not
// connected" with nothing started after the stop and the user's own proxy
// back. Started by tests/e2e/run; CORBELLANE_DOUBLE_CLICKS sets how many of
// each are made (2 unless told).
import { strict as assert } from "node:assert";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";
import { eventually, webDriver } from "./driver.mjs";

const run = promisify(execFile);
const program = process.env.CORBELLANE_PROGRAM;
const home = join(process.env.CORBELLANE_SCRATCH, "double-click");
const rounds = Number(process.env.CORBELLANE_DOUBLE_CLICKS ?? 2);
const GAPS_MS = [120, 250, 400, 600, 800];

describe("double clicks in the real window", () => {
  let w;
  const env = {
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
  };
  const busyMark = join(home, "core-busy");
  const record = join(home, "velcor.record");
  // How many times the program has started the core to connect.
  const connectRuns = () =>
    existsSync(record) ? readFileSync(record, "utf8").split("\n").filter(Boolean).filter((l) => JSON.parse(l).mode === "connect").length : 0;
  const coreStatus = async () => (await w.run('return window.corbellane.invoke("core_status", {});')).value;
  const goMark = join(home, "core-go");
  const gsettings = async (...args) => (await run("gsettings", args, { env: { ...process.env, ...env }, timeout: 20_000 })).stdout.trim();
  // The user's own proxy, set before the program starts: a stop must put it back.
  const USERS_PROXY = "'manual' user-proxy.example 3128";
  const desktopProxy = async () =>
    [
      await gsettings("get", "org.gnome.system.proxy", "mode"),
      (await gsettings("get", "org.gnome.system.proxy.http", "host")).replace(/'/g, ""),
      await gsettings("get", "org.gnome.system.proxy.http", "port"),
    ].join(" ");

  test("starts the program with a core that waits at its gate until the test opens it", async () => {
    for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true });
    const profiles = join(env.XDG_CONFIG_HOME, "com.ostrelmark.corbellane", "profiles");
    mkdirSync(profiles, { recursive: true });
    writeFileSync(join(profiles, "default.json"), JSON.stringify({ autoRoute: false, autoReconnect: false, systemProxy: true }));
    const script = join(home, "velcor.script");
    writeFileSync(script, [
      "[connect]",
      "out 2026-01-01T00:00:00Z  INFO velcor: hunting for a working MASQUE gateway",
      `touch ${busyMark}`,
      `wait-file ${goMark}`,
      "out 2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 162.159.198.1:443, rtt 42ms",
      "listen",
      "out 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}",
      "hang",
      "",
    ].join("\n"));
    Object.assign(env, { VELCOR_DOUBLE_SCRIPT: script, VELCOR_DOUBLE_RECORD: record });
    Object.assign(process.env, env); // the program inherits these through WebKitWebDriver
    await gsettings("set", "org.gnome.system.proxy.http", "host", "user-proxy.example");
    await gsettings("set", "org.gnome.system.proxy.http", "port", "3128");
    await gsettings("set", "org.gnome.system.proxy", "mode", "manual");
    assert.equal(await desktopProxy(), USERS_PROXY);
    w = await webDriver(program);
    await w.open();
    await w.untilText("[data-testid=engine-version]", /2\.3\.0/);
    // Every click the page is given, with what it landed on and how the
    // desktop counted it, and every state the program reports.
    // A button drawn anew, or disabled, between a press and its release gets
    // no click: the pointer moved over the footer afterwards marks that both
    // clicks have been handled.
    await w.run(`window.__clicks = [];
      for (const type of ["mouseup", "click"])
        document.addEventListener(type, (e) => {
          const b = e.target.closest("button");
          window.__clicks.push({ type, on: b ? b.dataset.testid ?? "orb:" + b.dataset.state : e.target.tagName, detail: e.detail });
        }, true);
      document.addEventListener("mousemove", (e) => e.target.closest("footer") && window.__clicks.push({ type: "footer" }), true);`);
    await w.run(`
      window.__states = [];
      const handler = window.corbellane.registerCallback((e) => window.__states.push(e.payload.state));
      await window.corbellane.invoke("plugin:event|listen", { event: "core-status", target: { kind: "Any" }, handler });`);
  });

  // The element's centre in the window, in the display's pixels.
  const centre = (css) =>
    w.read(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
      return [Math.round((r.x + r.width / 2) * devicePixelRatio), Math.round((r.y + r.height / 2) * devicePixelRatio)];`, [css]);
  let xWindow;
  const kinds = {
    async webdriver(css, round) {
      const gap = GAPS_MS[round % GAPS_MS.length];
      const element = await w.find(css);
      const click = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
      await w.inSession("POST", "/actions", {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
          { type: "pointerMove", origin: element, x: 0, y: 0, duration: 0 }, ...click, { type: "pause", duration: gap }, ...click,
        ] }],
      });
      await w.inSession("DELETE", "/actions");
      await w.inSession("POST", "/actions", {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
          { type: "pointerMove", origin: await w.find("footer"), x: 0, y: 0, duration: 0 },
        ] }],
      });
      await w.inSession("DELETE", "/actions");
      return { gap: `${gap} ms`, through: (events) => events.some((c) => c.type === "footer") };
    },
    async x(css) {
      xWindow ??= (await run("xdotool", ["search", "--onlyvisible", "--name", "^Corbellane$"], { timeout: 20_000 })).stdout.trim().split("\n")[0];
      const [x, y] = await centre(css);
      await run("xdotool", ["mousemove", "--window", xWindow, String(x), String(y), "click", "--repeat", "2", "--delay", "150", "1"], { timeout: 20_000 });
      // The display hands its events on in order: once the page sees the
      // pointer over the footer, whatever the two clicks did has reached it.
      const [fx, fy] = await centre("footer");
      await run("xdotool", ["mousemove", "--window", xWindow, String(fx), String(fy)], { timeout: 20_000 });
      return { gap: "150 ms", through: (events) => events.some((c) => c.type === "footer") };
    },
  };

  // Presses Connect as a user would; a press just after a stop counts as
  // that stop's second click and starts nothing, so it is pressed again
  // until the connect is under way.
  const connect = () =>
    eventually("a connect to begin", async () => {
      await w.click("[data-testid=connect]");
      await eventually("the busy view", async () => ((await w.view()) === "busy" ? true : undefined), 1500);
      return true;
    });

  const cases = [
    { on: "Stop", css: "[data-testid=stop]", when: "connecting" },
    { on: "the orb", css: "button[data-state=working]", when: "connecting" },
    { on: "the orb", css: "button[data-state=live]", when: "connected" },
    { on: "Disconnect", css: "[data-testid=disconnect]", when: "connected" },
  ];
  for (const kind of Object.keys(kinds))
    for (const { on, css, when } of cases)
      test(`a ${kind} double click on ${on} while ${when} stops, and the second click starts nothing`, async () => {
        const landed = [];
        for (let round = 0; round < rounds; round++) {
          rmSync(busyMark, { force: true });
          if (when === "connected") writeFileSync(goMark, "");
          else rmSync(goMark, { force: true });
          await connect();
          if (when === "connected") await w.untilView("connected");
          else await eventually("the core at its gate", async () => (existsSync(busyMark) ? true : undefined));
          const runs = connectRuns();
          const clicksBefore = await w.read("return window.__clicks.length");
          const statesBefore = await w.read("return window.__states.length");
          const { gap, through } = await kinds[kind](css, round);
          // Both presses have reached the page and what they did is drawn.
          const clicks = await eventually("both presses to reach the page", async () => {
            const now = await w.read("return window.__clicks.slice(arguments[0])", [clicksBefore]);
            if (through(now)) return now.filter((c) => c.type === "click");
            throw new Error(`the page was given ${JSON.stringify(now)}; it shows ${await w.view()}`);
          });
          await w.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
          await w.untilView("ready");
          const left = await coreStatus();
          // The program reports the stop at its emitter's next pass.
          const states = await eventually("the stop's idle status", async () => {
            const now = await w.read("return window.__states.slice(arguments[0])", [statesBefore]);
            return now.includes("idle") ? now : undefined;
          });
          const stoppedAt = states.indexOf("idle");
          const what = `${gap}: clicks ${JSON.stringify(clicks)}, states ${JSON.stringify(states)}`;
          assert.ok(stoppedAt >= 0 && states.slice(stoppedAt).every((s) => s === "idle"), what);
          assert.equal(await w.view(), "ready", what);
          assert.deepEqual([left.state, left.pid, connectRuns()], ["idle", null, runs], what);
          assert.equal(await w.textOf("[data-testid=status-pill]"), "Not connected", what);
          assert.equal(await desktopProxy(), USERS_PROXY, what);
          landed.push(what);
        }
        console.log(`# ${kind} on ${on} while ${when}:\n#   ${landed.join("\n#   ")}`);
      });

  test("ends with the session", async () => {
    await w.quit();
  });
});
