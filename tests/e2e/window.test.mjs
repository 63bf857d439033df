// The real program in a real window: WebKitWebDriver drives the page, and the
// session bus shows the single-instance hand-over and the tray menu.
// Started by tests/e2e/run, which provides the display, the bus and the folders.
import { strict as assert } from "node:assert";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { CONTROL, ENTER, TRAY_MENU_PATH, children, descendants, eventually, gdbus, processesNamed, start, trayMenu, webDriver } from "./driver.mjs";

const program = process.env.CORBELLANE_PROGRAM;
const screenshotPath = process.env.CORBELLANE_SCREENSHOT;
const screensDir = process.env.CORBELLANE_SCREENS;
const scratch = process.env.CORBELLANE_SCRATCH;
const identifier = "com.ostrelmark.corbellane";
const profileDir = join(process.env.XDG_CONFIG_HOME, identifier, "profiles");
async function busNameOwned(name) {
  const out = await gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
    "org.freedesktop.DBus.NameHasOwner", name);
  return out.includes("true");
}

// The release feed the update check asks, on loopback.
async function releaseFeed() {
  const asked = [];
  const server = createHttpServer((req, res) => {
    asked.push({ path: req.url, accept: req.headers.accept });
    res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" });
    res.end(JSON.stringify({ tag_name: "v1.11.0", html_url: "https://github.com/ostrelmark/corbellane/releases/tag/v1.11.0" }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://localhost:${server.address().port}/latest`, asked, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The Velcor double's connect runs over MASQUE follow the script the test
// writes before each phase (other runs keep their built-in behaviour).
const busyMark = join(scratch, "double-busy");
const goMark = join(scratch, "double-go");
const doubleScript = join(scratch, "velcor.script");
const scripts = {
  // finds its gateway only once the test has seen the page searching
  gated: [
    "out 2026-01-01T00:00:00Z  INFO velcor: hunting for a working MASQUE gateway",
    "out 2026-01-01T00:00:00Z  INFO velcor: MASQUE transport: HTTP/2",
    `touch ${busyMark}`,
    `wait-file ${goMark}`,
    "out 2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 162.159.198.1:443, rtt 42ms",
    "listen",
    "out 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}",
    "hang",
  ],
  failing: ["err 2026-01-01T00:00:00Z ERROR velcor: handshake failed - no gateway answered", "exit 1"],
  usual: null,
};
function useScript(name) {
  writeFileSync(doubleScript, scripts[name] ? ["[connect masque]", ...scripts[name], ""].join("\n") : "");
}

describe("the window under WebDriver", () => {
  let w;
  let feed;
  // Closed with the suite: the page asks the feed only once it has drawn,
  // after the session has started.
  after(() => feed?.close());
  test("starts a session on the real program", async () => {
    feed = await releaseFeed();
    // The program inherits these through WebKitWebDriver.
    process.env.CORBELLANE_RELEASE_FEED = feed.url;
    useScript("usual");
    process.env.VELCOR_DOUBLE_SCRIPT = doubleScript;
    // No race (the double is the only way out here) and no retries, so a
    // failed connect shows at once.
    mkdirSync(profileDir, { recursive: true });
    writeFileSync(join(profileDir, "default.json"), JSON.stringify({ autoRoute: false, autoReconnect: false }));
    w = await webDriver(program);
    await w.open();
  });

  const inSession = (...args) => w.inSession(...args);
  const language = () => w.language();
  const read = (...args) => w.read(...args);
  const textOf = (css) => w.textOf(css);
  const click = (css) => w.click(css);
  const untilText = (css, expected) => w.untilText(css, expected);
  const view = () => w.view();
  const untilView = (name) => w.untilView(name);
  // One picture of the window in each language.
  async function screenshots(name) {
    for (const lang of ["en", "fa"]) {
      await w.useLanguage(lang);
      await w.screenshot(join(screensDir, `home-${name}-${lang}.png`));
    }
    await w.useLanguage("en");
  }

  test("shows the embedded page on app://localhost/ with its title, version and runtime", async () => {
    assert.equal(await inSession("GET", "/title"), "Corbellane");
    await untilText("[data-testid=runtime]", "linux · x86_64");
    assert.match(await textOf("footer"), /Corbellane 1\.10\.3/);
  });

  test("the page finds the core and is given the loopback release feed", async () => {
    await untilText("[data-testid=engine-version]", /2\.3\.0/);
    await untilText("[data-testid=connect]", "Connect");
    // The update check is pointed at the loopback feed, never outside.
    assert.equal(await read("return window.corbellaneRelease.feed"), feed.url);
    // It asks the feed at start and offers the newer release the feed names.
    await untilText("[data-testid=update-banner]", /^Corbellane 1\.11\.0 is available/);
    assert.ok(feed.asked.length > 0);
    assert.deepEqual(new Set(feed.asked.map(({ path, accept }) => `${path} ${accept}`)), new Set(["/latest application/vnd.github+json"]));
    assert.equal(await textOf("[data-testid=status-pill]"), "Not connected");
    await screenshots("idle");
  });

  test("in Persian the gateway's cell draws its non-joiner as nothing, not as a box", async () => {
    await w.useLanguage("fa");
    // «خودکار پیدا می‌شود»: the non-joiner sits inside the monospaced cell.
    assert.match(await untilText("[data-testid=summary-gateway]", /\u200C/), /^خودکار پیدا می\u200Cشود$/);
    // Its picture is checked for boxes with the rest of what a Persian reader sees.
    await w.screenshotOf("[data-testid=summary-gateway]", join(screensDir, "gateway-cell-fa.png"));
    await w.useLanguage("en");
  });

  test("a press on the orb connects: searching, then connected with the double's gateway and a chart", async () => {
    useScript("gated");
    await click("button[data-state=idle]");
    await untilView("busy");
    await eventually("the double to wait", async () => (existsSync(busyMark) ? true : undefined));
    await untilText("[data-testid=status-pill]", /^Searching/);
    await screenshots("busy");
    writeFileSync(goMark, "");
    await untilView("connected");
    assert.equal(await textOf("[data-testid=status-pill]"), "Connected");
    await untilText("[data-testid=tile-edge]", "162.159.198.1:443");
    assert.equal(await textOf("[data-testid=tile-transport]"), "MASQUE H2");
    // The double answers the round-trip probe, so the chart draws a line.
    await eventually("the round-trip chart", async () =>
      (await read("return document.querySelector('[data-testid=round-trip] svg[role=img] path[data-part=line]') !== null")) ? true : undefined);
    assert.match(await textOf("[data-testid=figure-min]"), /^\d+$/);
    // The uptime counts from the connect: any time past zero, however long the
    // steps before took on a busy machine.
    await untilText("[data-testid=tile-uptime]", /^(?!0:00:00$)\d+:[0-5]\d:[0-5]\d$/);
    // core-logs reached the page: the settings screen's live log shows them.
    await click("[data-testid=tab-advanced]");
    const lines = await eventually("the log lines", async () => {
      const n = await read("return document.querySelectorAll('[data-testid=log-row]').length");
      return n > 0 ? n : undefined;
    });
    assert.ok(lines > 0);
    // In Persian too, with its times each on one line (read with the picture).
    await w.useLanguage("fa");
    assert.ok((await read("return document.querySelectorAll('[data-testid=log-time]').length")) > 0);
    await w.screenshot(join(screensDir, "log-fa.png"));
    await w.useLanguage("en");
    await click("[data-testid=tab-simple]");
    await untilView("connected");
    await screenshots("connected");
    // With the kill switch on, its help says how to get the proxy back; the
    // Persian reader finds it whole. Turned off again for what follows.
    const killSwitch = "[data-testid=connected-panel] button[role=switch][aria-label='Block traffic if the tunnel drops']";
    for (const on of ["true", "false"]) {
      await click(killSwitch);
      await eventually(`the kill switch at ${on}`, async () =>
        (await read("return document.querySelector(arguments[0])?.getAttribute('aria-checked')", [killSwitch])) === on ? true : undefined);
      if (on === "true") await screenshots("connected-kill-switch");
    }
  });

  test("a second press disconnects; the next connect fails and says why", async () => {
    await click("button[data-state=live]");
    await untilView("ready");
    await untilText("[data-testid=toast-title]", "Disconnected");
    useScript("failing");
    await click("button[data-state=idle]");
    await untilView("failed");
    await untilText("[data-testid=home-line]", /^The Velcor core exited .*Not retried/);
    assert.equal(await textOf("[data-testid=status-pill]"), "Stopped");
    await screenshots("error");
  });

  // Every running copy of the Velcor double on this machine (the tests' own namespace).
  const cores = () => processesNamed("velcor-double");

  test("Stop while the core is still searching ends the connect, and the gateway it finds later connects nothing", async () => {
    rmSync(busyMark, { force: true });
    rmSync(goMark, { force: true });
    useScript("gated");
    await click("button[data-state=failed]");
    await untilView("busy");
    await eventually("the double to wait", async () => (existsSync(busyMark) ? true : undefined));
    await w.clickText("button", "Stop");
    await untilView("ready");
    assert.equal(await textOf("[data-testid=status-pill]"), "Not connected");
    await eventually("no core left running", async () => (cores().length === 0 ? true : undefined));
    // Were the core still there, it would carry on now.
    writeFileSync(goMark, "");
    await untilText("[data-testid=toast-title]", "Disconnected");
    assert.equal(await view(), "ready");
    assert.deepEqual(cores(), []);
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

  test("a failure of a kind the page acts on rejects with its sentence and its kind", async () => {
    rmSync(busyMark, { force: true });
    writeFileSync(doubleScript, ["[scan]", `touch ${busyMark}`, "hang", ""].join("\n"));
    try {
      await inSession("POST", "/execute/async", {
        script: `const done = arguments[arguments.length - 1];
          window.corbellane.invoke("load_profile", {}).then((profile) => {
            window.__scan = window.corbellane.invoke("scan_endpoints", { profile, limit: 8 }).then(
              (value) => ({ ok: typeof value }),
              (error) => ({ error, type: typeof error }));
            done(true);
          }, (error) => done({ error }));`,
        args: [],
      });
      await eventually("the scan to run", async () => (existsSync(busyMark) ? true : undefined));
      const result = await inSession("POST", "/execute/async", {
        script: `const done = arguments[arguments.length - 1];
          window.corbellane.invoke("cancel_scan", {}).then(() => window.__scan).then(done, (error) => done({ cancel: error }));`,
        args: [],
      });
      assert.deepEqual(result, { error: { text: "the scan was cancelled", kind: "scan_cancelled" }, type: "object" });
    } finally {
      useScript("usual");
    }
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
          (value) => {
            if (cmd === "plugin:event|listen") window.__grantedListener = value;
            return { ok: typeof value };
          }, (error) => ({ error })))).then(done);`,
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
    // The granted listener named the page's first callback (its status
    // listener): take it away again, or log batches would reach that callback.
    await inSession("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        window.corbellane.invoke("plugin:event|unlisten", { event: "core-logs", eventId: window.__grantedListener }).then(done, done);`,
      args: [],
    });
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
    await w.screenshot(screenshotPath);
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

  test("tray actions reach the page as events and the page acts on them; Hide and Open hide the window and show it on the screen", async () => {
    const tray = await trayMenu();
    const click = (label) => tray.click(label);

    // A listener of the test's own beside the page's, standing once the
    // program has answered its listen.
    await inSession("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        window.__trayActions = [];
        const handler = window.corbellane.registerCallback((e) => window.__trayActions.push(e.payload));
        window.corbellane.invoke("plugin:event|listen", { event: "tray-action", target: { kind: "Any" }, handler }).then(done, done);`,
      args: [],
    });
    await click("Restore system proxy");
    // The page's own listener acts on it: the proxy is put back and it says so.
    await untilText("[data-testid=toast-title]", "Connection restored");
    await eventually("the first event", async () => {
      const got = await inSession("POST", "/execute/sync", { script: "return window.__trayActions", args: [] });
      return got.length === 1 ? got : undefined;
    });
    useScript("usual");
    await click("Connect / Disconnect");
    const got = await eventually("both events", async () => {
      const actions = await inSession("POST", "/execute/sync", { script: "return window.__trayActions", args: [] });
      return actions.length === 2 ? actions : undefined;
    });
    assert.deepEqual(got, ["restore-proxy", "toggle-connection"]);
    await untilView("connected"); // the page connected again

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
    await eventually("the settings screen", async () => ((await textOf("[data-testid=settings-screen]")) !== null ? true : undefined));

    // Shown again, the window is placed on the screen (1600 x 1000).
    const rect = () => inSession("GET", "/window/rect");
    const hideAndOpen = async () => {
      await click("Hide Corbellane");
      await eventually("the window to hide", async () => ((await visibility()) === "hidden" ? true : undefined));
      await click("Open Corbellane");
      await eventually("the window to open", async () => ((await visibility()) === "visible" ? true : undefined));
    };
    // Hidden on the screen, it stays where it was, even at a size it did not
    // open at (GTK would centre it anew).
    const kept = { x: 100, y: 80, width: 800, height: 600 };
    await inSession("POST", "/window/rect", kept);
    await eventually("the window at 100,80", async () => {
      const r = await rect();
      return r.x === kept.x && r.y === kept.y && r.width === kept.width ? true : undefined;
    });
    await hideAndOpen();
    assert.deepEqual(await rect(), kept);
    // Hidden where no monitor is (on one since unplugged), it comes back onto
    // the screen when it is opened: fitted when larger than the screen, and
    // again when it is sent back to the very place GTK last put it.
    for (const away of [{ x: 5000, y: 3000, width: 1700, height: 950 }, { x: 5000, y: 3000 }]) {
      await inSession("POST", "/window/rect", away);
      await eventually("the window to leave the screen", async () => ((await rect()).x >= 1600 ? true : undefined));
      await hideAndOpen();
      await eventually("the window back on the screen", async () => {
        const r = await rect();
        return r.x >= 0 && r.y >= 0 && r.x + r.width <= 1600 && r.y + r.height <= 1000 ? r : undefined;
      });
    }
  });

  const press = (...keys) => w.press(...keys);
  const typeInto = (css, text) => w.type(css, text);
  const exists = (css) => read("return document.querySelector(arguments[0]) !== null", [css]);
  const switchLanguage = (lang) => w.useLanguage(lang);
  const picture = async (name) => w.screenshot(join(screensDir, `${name}-${await language()}.png`));

  test("Ctrl+K finds the kill switch and opens its section", async () => {
    await inSession("POST", "/window/rect", { width: 1400, height: 900 });
    for (const lang of ["fa", "en"]) {
      await switchLanguage(lang);
      await press(CONTROL, "k");
      await eventually("the search dialog", async () => ((await exists("[data-testid=search-dialog]")) ? true : undefined));
      await typeInto("[data-testid=search-dialog] input", "kill switch");
      await eventually("one result", async () => ((await textOf("[data-testid=search-count]")) === "1 of 49 settings" ? true : undefined));
      await picture("search");
      await press(ENTER);
    }
    await eventually("the Traffic & DNS section", async () =>
      (await read("const e = document.querySelector('[data-testid=settings-content]'); return e && e.dataset.open")) === "traffic" ? true : undefined);
    assert.equal(await exists("[data-testid=search-dialog]"), false);
  });

  test("the exit chain starts on a pasted config, and Use keeps the chosen node across the engine's restart", async () => {
    const records = () =>
      existsSync(process.env.CHAIN_ENGINE_DOUBLE_RECORD)
        ? readFileSync(process.env.CHAIN_ENGINE_DOUBLE_RECORD, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
        : [];
    await click("[data-section=chain]");
    await click('button[role=switch][aria-label="Route through a second hop"]');
    await untilText("[data-testid=chain-error]", /add a subscription or a config/);
    await typeInto('textarea[aria-label="Configs pasted by hand"]', `ss://x@h:1#Alpha${ENTER}ss://x@h:1#Beta`);
    assert.equal(records().filter((r) => r.run).length, 0); // typing starts nothing
    await click("[data-testid=apply-configs]");
    await untilText("[data-testid=chain-status]", /^Carrying traffic on 127\.0\.0\.1:\d+$/);
    await eventually("both nodes", async () => {
      if ((await read("return document.querySelectorAll('[data-node]').length")) === 2) return true;
      throw new Error(`the nodes card reads ${await textOf("[data-testid=chain-nodes-empty]")}${await textOf("[data-testid=chain-nodes]")}`);
    });
    for (const lang of ["fa", "en"]) {
      await switchLanguage(lang);
      await picture("chain");
    }
    // The pictures switched the language, which keeps the page's edits. Nothing
    // lies over the node's button.
    await eventually("the toast to go", async () => ((await exists("[data-testid=toast-title]")) ? undefined : true));
    await click('[data-node="Beta"] [data-action=use]');
    await untilText("[data-testid=toast-title]", "Exit changed");
    assert.equal(await textOf("[data-testid=toast-message]"), "Traffic now leaves through Beta.");
    await untilText('[data-node="Beta"] [data-action=use]', "In use");
    assert.equal(await textOf("[data-testid=status-pill]"), "Connected");
    // The toast came after the restart: the newest engine was put on Beta.
    const all = records();
    const last = all.findLastIndex((r) => r.run);
    assert.ok(all.filter((r) => r.run).length >= 2, JSON.stringify(all));
    assert.ok(all.slice(last).some((r) => r.request === "PUT /proxies/exit" && r.body === '{"name":"Beta"}'), JSON.stringify(all.slice(last)));
    await click('button[role=switch][aria-label="Route through a second hop"]');
    await untilText("[data-testid=chain-nodes-empty]", "Turn on “Route through a second hop” above to load nodes.");
  });

  test("ends with the session", async () => {
    await w.quit();
  });
});

describe("one instance", () => {
  test("a second start hands over to the first and exits 0; a page process that died is replaced, again and again; Quit in the tray ends the first", async () => {
    // What a desktop launcher may add (an option of no meaning here, %U, a
    // file) is ignored, by the first copy and by the second.
    const first = start(program, ["--no-such-option", "%U"]);
    await eventually("the first instance on the session bus", async () => ((await busNameOwned(identifier)) ? true : undefined));

    // The tray menu is on the bus, in order.
    const layout = await eventually("the tray menu", () =>
      gdbus("--dest", identifier, "--object-path", TRAY_MENU_PATH, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"));
    const labels = [...layout.matchAll(/'label': <'([^']*)'>/g)].map((m) => m[1]);
    assert.deepEqual(labels, [
      "Open Corbellane",
      "Connect / Disconnect",
      "Restore system proxy",
      "Open Diagnostics",
      "Hide Corbellane",
      "Quit Corbellane",
    ]);

    const second = start(program, ["--no-such-option", "file:///tmp/a-file.txt"]);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    assert.ok(children.has(first), "the first instance is still running");

    // The page's process ended from outside (a crash, the memory killer): a
    // new one takes its place and loads the page again.
    const pages = () => descendants(first.pid).filter((p) => p.name.startsWith("WebKitWebProces")).map((p) => p.pid);
    // A page process is killed only once it runs the page's scripts (its
    // JavaScript heap has helper threads): WebKit aborts the whole program
    // when one ends while it is still being launched.
    const running = (pid) => {
      try {
        return readdirSync(`/proc/${pid}/task`).some((t) => readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8").startsWith("HeapHelper"));
      } catch {
        return false;
      }
    };
    const before = await eventually("the page's process", async () => (pages().some(running) ? pages() : undefined));
    process.kill(before.find(running), "SIGKILL");
    const fresh = await eventually("a new page process", async () => pages().find((pid) => !before.includes(pid) && running(pid)));
    // Ended again at once: the page is loaded again once ten seconds have
    // passed since the last time, never left blank.
    process.kill(fresh, "SIGKILL");
    await eventually("a third page process", async () =>
      (pages().some((pid) => !before.includes(pid) && pid !== fresh) ? true : undefined));

    // Click "Quit Corbellane": ids in the layout come before their properties.
    const quitId = [...layout.matchAll(/\((\d+), \{[^}]*'label': <'Quit Corbellane'>/g)].map((m) => m[1])[0];
    assert.ok(quitId, layout);
    await gdbus("--dest", identifier, "--object-path", TRAY_MENU_PATH, "--method", "com.canonical.dbusmenu.Event",
      "--", quitId, "clicked", "<0>", "0");
    assert.deepEqual(await first.exited, { code: 0, signal: null });
  });
});
