// The real program in a real window: WebKitWebDriver drives the page, and the
// session bus shows the single-instance hand-over and the tray menu.
// Started by tests/e2e/run, which provides the display, the bus and the folders.
import { strict as assert } from "node:assert";
import { execFile, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { after, describe, test } from "node:test";
import { promisify } from "node:util";

const run = promisify(execFile);
const program = process.env.CORBELLANE_PROGRAM;
const screenshotPath = process.env.CORBELLANE_SCREENSHOT;
const identifier = "com.ostrelmark.corbellane";
const trayMenuPath = "/org/ayatana/NotificationItem/corbellane/Menu";
const LIMIT_MS = 60_000;

// Polls `probe` until it answers something other than undefined, or fails
// with `what` once the (generous) limit has passed.
async function eventually(what, probe, limitMs = LIMIT_MS) {
  const until = Date.now() + limitMs;
  let last;
  while (Date.now() < until) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

const children = new Set();
function start(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "inherit", "inherit"] });
  children.add(child);
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  child.exited.then(() => children.delete(child));
  return child;
}
async function stop(child) {
  if (!children.has(child)) return;
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await child.exited;
  clearTimeout(timer);
}
after(async () => {
  for (const child of [...children]) await stop(child);
});

async function gdbus(...args) {
  const { stdout } = await run("gdbus", ["call", "--session", ...args], { timeout: 20_000 });
  return stdout.trim();
}
async function busNameOwned(name) {
  const out = await gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
    "org.freedesktop.DBus.NameHasOwner", name);
  return out.includes("true");
}

describe("the window under WebDriver", () => {
  let base;
  let session;
  let driver;

  async function wd(method, path, body) {
    const response = await fetch(`${base}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(LIMIT_MS),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }
  const inSession = (method, path, body) => wd(method, `/session/${session}${path}`, body);
  const find = (css) => inSession("POST", "/element", { using: "css selector", value: css });
  const elementId = (element) => Object.values(element)[0];

  test("starts a session on the real program", async () => {
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    driver = start("WebKitWebDriver", [`--port=${port}`]);
    await eventually("WebKitWebDriver to listen", async () => ((await wd("GET", "/status")).ready ? true : undefined));
    const created = await wd("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } },
      },
    });
    session = created.sessionId;
    assert.ok(session);
  });

  test("shows the embedded page on app://localhost/ with its title and version", async () => {
    await eventually("the page to load", async () => ((await inSession("GET", "/url")).startsWith("app://localhost/") ? true : undefined));
    assert.equal(await inSession("GET", "/title"), "Corbellane");
    const version = await eventually("the version text", () => find("[data-testid=app-version]"));
    assert.equal(await inSession("GET", `/element/${elementId(version)}/text`), "1.10.3");
  });

  test("the page's button gets the native answer of runtime_info", async () => {
    const button = await eventually("the button", () => find("[data-testid=runtime-check]"));
    await inSession("POST", `/element/${elementId(button)}/click`, {});
    const answer = await eventually("the answer", () => find("[data-testid=runtime-answer]"));
    assert.equal(await inSession("GET", `/element/${elementId(answer)}/text`), '{"os":"linux","arch":"x86_64"}');
  });

  test("a refused command rejects with its error text as a plain string", async () => {
    const result = await inSession("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        window.corbellane.invoke("no_such_command", {}).then(
          (value) => done({ ok: value }),
          (error) => done({ error, type: typeof error }));`,
      args: [],
    });
    assert.deepEqual(result, { error: "Command no_such_command not found", type: "string" });
  });

  test("built-in commands are judged by the grant: refused, not in this build, or out of the opener's scope", async () => {
    const outcomes = await inSession("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        const calls = [
          ["plugin:window|title", {}],
          ["plugin:path|join", { paths: ["/", "etc"] }],
          ["plugin:dialog|message", { message: "hi" }],
          ["plugin:opener|open_path", { path: "/etc" }],
          ["plugin:event|Listen", { event: "core-status", handler: 1 }],
          ["plugin:opener|open_url", { url: "file:///etc/passwd" }],
          ["plugin:opener|open_url", { url: "http://github.com/ostrelmark/corbellane" }],
          ["plugin:event|listen", { event: "core-logs", target: { kind: "Any" }, handler: 1 }],
        ];
        Promise.all(calls.map(([cmd, args]) => window.corbellane.invoke(cmd, args).then(
          (value) => ({ ok: typeof value }), (error) => ({ error })))).then(done);`,
      args: [],
    });
    assert.deepEqual(outcomes, [
      { error: "plugin:window|title is not available in this build" },
      { error: "plugin:path|join is not available in this build" },
      { error: "Command plugin:dialog|message not allowed by ACL" },
      { error: "Command plugin:opener|open_path not allowed by ACL" },
      { error: "Command plugin:event|Listen not allowed by ACL" },
      { error: "Not allowed to open url file:///etc/passwd" },
      { error: "Not allowed to open url http://github.com/ostrelmark/corbellane" },
      { ok: "number" },
    ]);
  });

  test("the content security policy keeps inline scripts out", async () => {
    const ran = await inSession("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true";
        document.head.appendChild(s);
        setTimeout(() => done(window.__inlineRan === true), 200);`,
      args: [],
    });
    assert.equal(ran, false);
  });

  test("the window opens at its size and is captured", async () => {
    const rect = await inSession("GET", "/window/rect");
    assert.ok(rect.width >= 1340 && rect.height >= 860, JSON.stringify(rect));
    const png = await inSession("GET", "/screenshot");
    writeFileSync(screenshotPath, Buffer.from(png, "base64"));
  });

  test("shrinking the window stops at its minimum size", async () => {
    const before = await inSession("GET", "/window/rect");
    await inSession("POST", "/window/rect", { width: 300, height: 300 });
    const rect = await eventually("the window to take a new size", async () => {
      const r = await inSession("GET", "/window/rect");
      return r.width !== before.width || r.height !== before.height ? r : undefined;
    });
    assert.ok(rect.width >= 640 && rect.height >= 560, JSON.stringify(rect));
    assert.ok(rect.width < before.width, JSON.stringify(rect));
  });

  test("tray actions reach the page as events, held until the page listens; Hide and Open move the window", async () => {
    // The program under WebDriver runs beside others, so it has no well-known
    // bus name: find the connection that exports the tray menu.
    const names = await gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
      "org.freedesktop.DBus.ListNames");
    let owner;
    for (const [name] of names.matchAll(/:\d+\.\d+/g)) {
      try {
        await gdbus("--dest", name, "--object-path", trayMenuPath, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]");
        owner = name;
        break;
      } catch {
        // not this one
      }
    }
    assert.ok(owner, "a connection exports the tray menu");
    const click = async (label) => {
      const layout = await gdbus("--dest", owner, "--object-path", trayMenuPath, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]");
      const id = [...layout.matchAll(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`, "g"))].map((m) => m[1])[0];
      assert.ok(id, `${label} in ${layout}`);
      await gdbus("--dest", owner, "--object-path", trayMenuPath, "--method", "com.canonical.dbusmenu.Event", "--", id, "clicked", "<0>", "0");
    };

    await click("Restore system proxy"); // sent before anyone listens
    await inSession("POST", "/execute/sync", {
      script: `window.__trayActions = [];
        window.corbellane.listen("tray-action", (e) => window.__trayActions.push(e.payload));`,
      args: [],
    });
    await eventually("the held event", async () => {
      const got = await inSession("POST", "/execute/sync", { script: "return window.__trayActions", args: [] });
      return got.length === 1 ? got : undefined;
    });
    await click("Connect / Disconnect");
    const got = await eventually("both events", async () => {
      const actions = await inSession("POST", "/execute/sync", { script: "return window.__trayActions", args: [] });
      return actions.length === 2 ? actions : undefined;
    });
    assert.deepEqual(got, ["restore-proxy", "toggle-connection"]);

    // Hide and Open move the window; the page sees it as its visibility.
    const visibility = () => inSession("POST", "/execute/sync", { script: "return document.visibilityState", args: [] });
    await click("Hide Corbellane");
    await eventually("the window to hide", async () => ((await visibility()) === "hidden" ? true : undefined));
    await click("Open Diagnostics");
    await eventually("the window to come back", async () => ((await visibility()) === "visible" ? true : undefined));
    const all = await eventually("the diagnostics action", async () => {
      const actions = await inSession("POST", "/execute/sync", { script: "return window.__trayActions", args: [] });
      return actions.length === 3 ? actions : undefined;
    });
    assert.equal(all[2], "open-diagnostics");
    await click("Hide Corbellane");
    await eventually("the window to hide again", async () => ((await visibility()) === "hidden" ? true : undefined));
    await click("Open Corbellane");
    await eventually("the window to open", async () => ((await visibility()) === "visible" ? true : undefined));
  });

  test("ends with the session", async () => {
    await wd("DELETE", `/session/${session}`);
    await stop(driver);
  });
});

describe("one instance", () => {
  test("a second start hands over to the first and exits 0; Quit in the tray ends the first", async () => {
    const first = start(program, []);
    await eventually("the first instance on the session bus", async () => ((await busNameOwned(identifier)) ? true : undefined));

    // The tray menu is on the bus, in order.
    const layout = await eventually("the tray menu", () =>
      gdbus("--dest", identifier, "--object-path", trayMenuPath, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"));
    const labels = [...layout.matchAll(/'label': <'([^']*)'>/g)].map((m) => m[1]);
    assert.deepEqual(labels, [
      "Open Corbellane",
      "Connect / Disconnect",
      "Restore system proxy",
      "Open Diagnostics",
      "Hide Corbellane",
      "Quit Corbellane",
    ]);

    const second = start(program, []);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    assert.ok(children.has(first), "the first instance is still running");

    // Click "Quit Corbellane": ids in the layout come before their properties.
    const quitId = [...layout.matchAll(/\((\d+), \{[^}]*'label': <'Quit Corbellane'>/g)].map((m) => m[1])[0];
    assert.ok(quitId, layout);
    await gdbus("--dest", identifier, "--object-path", trayMenuPath, "--method", "com.canonical.dbusmenu.Event",
      "--", quitId, "clicked", "<0>", "0");
    assert.deepEqual(await first.exited, { code: 0, signal: null });
  });
});
