// The way-out search in the real window: the Velcor double's trial cores never
// get out, the Psiphon double carries, and the search finds Psiphon, connects
// through it and the chain engine double, and a request through the system
// proxy reaches a loopback origin across Psiphon. Started by tests/e2e/run.
import { strict as assert } from "node:assert";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { request, createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { promisify } from "node:util";
import { CONTROL, ENTER, eventually, processesNamed, trayMenu, webDriver } from "./driver.mjs";

const run = promisify(execFile);
const program = process.env.CORBELLANE_E2E_PROGRAM;
const screensDir = process.env.CORBELLANE_SCREENS;
const home = join(process.env.CORBELLANE_SCRATCH, "wayout");
// Servers stand until the file's tests are over (an after hook set inside a
// test would close them when that test ends).
const servers = [];
after(async () => {
  for (const server of servers) await new Promise((resolve) => server.close(resolve));
});

async function listen(server) {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  servers.push(server);
  return `127.0.0.1:${server.address().port}`;
}

// A CA of the test's own and a certificate for the DNS-over-HTTPS hosts the
// handshake probe asks for; the program's e2e build trusts the CA.
async function testCa(dir) {
  const openssl = (...args) => run("openssl", args, { cwd: dir, timeout: 30_000 });
  await openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
    "-subj", "/CN=Corbellane e2e CA");
  await openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "doh.key", "-out", "doh.csr", "-subj", "/CN=cloudflare-dns.com");
  writeFileSync(join(dir, "doh.ext"), "subjectAltName=DNS:cloudflare-dns.com,DNS:dns.google\n");
  await openssl("x509", "-req", "-in", "doh.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "doh.pem",
    "-days", "2", "-extfile", "doh.ext");
  return { ca: join(dir, "ca.pem"), key: readFileSync(join(dir, "doh.key")), cert: readFileSync(join(dir, "doh.pem")) };
}

// The system proxy the program set, from the desktop settings it wrote.
async function systemProxy(env) {
  const get = async (schema, key) => (await run("gsettings", ["get", schema, key], { env, timeout: 20_000 })).stdout.trim();
  return {
    mode: await get("org.gnome.system.proxy", "mode"),
    host: (await get("org.gnome.system.proxy.http", "host")).replace(/'/g, ""),
    port: Number(await get("org.gnome.system.proxy.http", "port")),
  };
}

// One plain HTTP request through an HTTP proxy.
function getThrough(proxy, url) {
  return new Promise((resolve, reject) => {
    const req = request({ host: proxy.host, port: proxy.port, path: url, headers: { host: new URL(url).host }, timeout: 20_000 }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("timeout", () => req.destroy(new Error("no answer through the proxy")));
    req.on("error", reject);
    req.end();
  });
}

// What a core does that gets out: names its gateway, binds its SOCKS5
// listener and runs until it is ended.
const GETS_OUT = [
  "out 2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 162.159.198.1:443, rtt 42ms",
  "listen",
  "out 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}",
  "hang",
];

describe("the way-out search in the real window", () => {
  let w;
  const env = {};
  const record = (name) => join(home, name);
  const lines = (name) => (existsSync(record(name)) ? readFileSync(record(name), "utf8").split("\n").filter(Boolean) : []);
  const origin = { asked: [] };

  // The window with the card in view, in both languages (WebKitWebDriver's
  // pictures of one element come out black under Xvfb).
  async function pictures(name) {
    for (const lang of ["en", "fa"]) {
      await w.useLanguage(lang);
      await w.read("document.querySelector('[data-testid=way-out-search]').scrollIntoView({ block: 'center' })");
      await w.screenshot(join(screensDir, `wayout-${name}-${lang}.png`));
    }
    await w.useLanguage("en");
  }
  // The program's own log folder.
  const logDir = () => join(home, "state", "com.ostrelmark.corbellane", "logs");
  // The program's own log, for a failure's message.
  const programLog = () => {
    const dir = logDir();
    if (!existsSync(dir)) return "(no log)";
    return readdirSync(dir).map((f) => readFileSync(join(dir, f), "utf8").split("\n").slice(-60).join("\n")).join("\n");
  };
  const rows = () =>
    w.read("return [...document.querySelectorAll('[data-testid=search-row]')].map((r) => ({ outcome: r.dataset.outcome, text: r.textContent }))");

  // Presses "Find one that works" and waits for a row to read connected:
  // the rows as they stand then.
  const search = async () => {
    await w.click("[data-testid=way-out-search] button");
    return eventually("the search to find its way out", async () => {
      const now = await rows();
      if (now.some((r) => r.outcome === "connected")) return now;
      const error = await w.textOf("[data-testid=search-error]");
      throw new Error(`the search says: ${error}; ${JSON.stringify(now)}`);
    }, 40_000).catch((error) => {
      throw new Error(`${error.message}\n${programLog()}`);
    });
  };

  test("starts the program with the doubles scripted: every trial core fails, Psiphon carries", async () => {
    assert.ok(program && existsSync(program), `the e2e build of the program (${program})`);
    for (const dir of ["config", "state", "data", "cache"]) mkdirSync(join(home, dir), { recursive: true });
    const { ca, key, cert } = await testCa(home);
    // The DNS-over-HTTPS hosts of the handshake probe, answered on loopback.
    const doh = createHttpsServer({ key, cert }, (req, res) => {
      res.writeHead(200, { "content-length": "0" });
      res.end();
    });
    const outside = await listen(doh);
    // The origin the request through the proxy is meant for.
    const plain = createHttpServer((req, res) => {
      origin.asked.push(req.url);
      res.writeHead(200, { "content-type": "text/plain" });
      res.end("hello from the loopback origin");
    });
    origin.address = await listen(plain);

    const velcorScript = record("velcor.script");
    writeFileSync(velcorScript, "[connect]\nerr 2026-01-01T00:00:00Z ERROR velcor: handshake failed - no gateway answered\nexit 1\n");
    writeFileSync(record("psiphon.json"), JSON.stringify({ bestRegion: "NL" }));
    const profileDir = join(home, "config", "com.ostrelmark.corbellane", "profiles");
    mkdirSync(profileDir, { recursive: true });
    writeFileSync(join(profileDir, "default.json"), JSON.stringify({ autoRoute: false, autoReconnect: false, systemProxy: true }));
    // A home of its own: the window test's profile, proxy and logs stay apart.
    Object.assign(env, {
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_STATE_HOME: join(home, "state"),
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      CORBELLANE_E2E_TRUST_ANCHORS: ca,
      CORBELLANE_PSIPHON_PATH: process.env.PSIPHON_DOUBLE_PATH,
      VELCOR_DOUBLE_SCRIPT: velcorScript,
      VELCOR_DOUBLE_RECORD: record("velcor.record"),
      VELCOR_DOUBLE_OUTSIDE: outside,
      VELCOR_DOUBLE_SOCKS_LOG: record("velcor.socks"),
      PSIPHON_DOUBLE_SCRIPT: record("psiphon.json"),
      PSIPHON_DOUBLE_RECORD: record("psiphon.record"),
      PSIPHON_DOUBLE_SOCKS_LOG: record("psiphon.socks"),
      PSIPHON_DOUBLE_OUTSIDE: outside,
      CHAIN_ENGINE_DOUBLE_RECORD: record("chain-engine.record"),
    });
    Object.assign(process.env, env); // the program inherits these through WebKitWebDriver
    w = await webDriver(program);
    await w.open();
    await w.untilText("[data-testid=engine-version]", /2\.3\.0/);
    assert.equal(await w.textOf("[data-testid=status-pill]"), "Not connected");
  });

  test("the card lists Psiphon beside Velcor at the top of Routes", async () => {
    await w.inSession("POST", "/window/rect", { width: 1400, height: 900 });
    await w.click("[data-testid=tab-advanced]");
    await w.click("[data-section=routes]");
    await eventually("the search card", async () => ((await w.textOf("[data-testid=way-out-search]")) !== null ? true : undefined));
    assert.match(await w.textOf("[data-testid=search-note]"), /^Worst case \d+ minutes/);
    await pictures("card");
  });

  test("the search finds Psiphon, connects, and says so", async () => {
    const found = await search();
    // Velcor's lanes all failed, Psiphon carried, and no pair was needed
    // (where Debian's Tor is installed, it and its pairs are offered too and
    // were still running when Psiphon answered).
    const outcomes = found.map((r) => r.outcome);
    assert.deepEqual(outcomes.slice(0, 2), ["failed", "connected"], JSON.stringify(found));
    assert.ok(outcomes.length >= 4 && outcomes.slice(2).every((o) => o === "pending"), JSON.stringify(found));
    assert.match(found[0].text, /Velcor — trial engine exited with exit code: 1$/);
    assert.match(found[1].text, /Psiphon — carrying traffic$/);
    // The search is over and the header reads connected.
    await eventually("the search to end", async () => (/^Worst case/.test((await w.textOf("[data-testid=search-note]")) ?? "") ? true : undefined));
    await eventually("the header", async () => ((await w.textOf("[data-testid=status-pill]")) === "Connected" ? true : undefined));
    assert.equal(await w.textOf("[data-testid=search-error]"), null);
    // The Psiphon double ran with the config the program wrote; the trial
    // cores ran and failed.
    assert.ok(lines("psiphon.record").length >= 1);
    assert.ok(lines("velcor.record").some((l) => JSON.parse(l).mode === "connect"));
    await pictures("found");
  });

  test("a request through the system proxy reaches a loopback origin across Psiphon", async () => {
    const proxy = await eventually("the system proxy", async () => {
      const p = await systemProxy({ ...process.env, ...env });
      if (p.mode === "'manual'" && p.port > 0) return p;
      throw new Error(`the desktop's proxy reads ${JSON.stringify(p)}`);
    });
    assert.equal(proxy.host, "127.0.0.1");
    const answer = await getThrough(proxy, `http://${origin.address}/through-the-way-out`);
    assert.deepEqual(answer, { status: 200, body: "hello from the loopback origin" });
    assert.deepEqual(origin.asked, ["/through-the-way-out"]);
    // It crossed the Psiphon double's SOCKS listener on its way.
    assert.ok(lines("psiphon.socks").includes(origin.address), lines("psiphon.socks").join(", "));
  });

  const disconnect = async () => {
    await w.click("[data-testid=tab-simple]");
    await w.click("button[data-state=live]");
    await eventually("the header", async () => ((await w.textOf("[data-testid=status-pill]")) === "Not connected" ? true : undefined));
    const proxy = await systemProxy({ ...process.env, ...env });
    assert.notEqual(proxy.mode, "'manual'");
  };

  test("disconnecting puts the desktop's proxy back", disconnect);

  test("with Psiphon blocked the search settles on the core, and a request through the HTTP bridge reaches the origin", async () => {
    // The h2 lane (which leads) gets out; every other trial core fails, and
    // Psiphon never connects.
    writeFileSync(record("velcor.script"), [
      "[connect masque h2]",
      "out 2026-01-01T00:00:00Z  INFO velcor: MASQUE transport: HTTP/2",
      ...GETS_OUT,
      "[connect]",
      "err 2026-01-01T00:00:00Z ERROR velcor: handshake failed - no gateway answered",
      "exit 1",
      "",
    ].join("\n"));
    writeFileSync(record("psiphon.json"), JSON.stringify({ neverConnect: true, timeoutAfterMs: 600_000 }));
    await w.click("[data-testid=tab-advanced]");
    await w.click("[data-section=routes]");
    const found = await search();
    assert.equal(found[0].outcome, "connected", JSON.stringify(found));
    assert.match(found[0].text, /Velcor — carrying traffic$/);
    assert.ok(found.slice(2).every((r) => r.outcome === "pending"), JSON.stringify(found));
    await eventually("the header", async () => ((await w.textOf("[data-testid=status-pill]")) === "Connected" ? true : undefined));
    await eventually("the search to end", async () => (/^Worst case/.test((await w.textOf("[data-testid=search-note]")) ?? "") ? true : undefined));
    await eventually("the toast to go", async () => ((await w.textOf("[data-testid=toast-title]")) === null ? true : undefined));
    await pictures("core-found");

    // The core alone: the desktop's proxy is the HTTP bridge in front of its
    // SOCKS listener, and a request through it reaches the loopback origin.
    const proxy = await eventually("the system proxy", async () => {
      const p = await systemProxy({ ...process.env, ...env });
      if (p.mode === "'manual'" && p.port > 0) return p;
      throw new Error(`the desktop's proxy reads ${JSON.stringify(p)}`);
    });
    const crossedPsiphon = lines("psiphon.socks").length;
    const answer = await getThrough(proxy, `http://${origin.address}/through-the-bridge`);
    assert.deepEqual(answer, { status: 200, body: "hello from the loopback origin" });
    assert.deepEqual(origin.asked.slice(-1), ["/through-the-bridge"]);
    assert.equal(lines("psiphon.socks").length, crossedPsiphon, "nothing went through Psiphon this time");
    // The bridge hands the core's SOCKS listener the origin's address as a name.
    assert.ok(lines("velcor.socks").includes(origin.address), lines("velcor.socks").join(", "));
    // The program's log names the bridge as the desktop's proxy.
    assert.match(programLog(), new RegExp(`system proxy set to 127\\.0\\.0\\.1:\\d+ via 127\\.0\\.0\\.1:${proxy.port}`));
  });

  test("disconnecting from the core puts the desktop's proxy back", disconnect);

  // What the window stops and holds below: the route, the desktop's proxy,
  // the processes and what the program logs.
  const desktopProxy = async () => (await systemProxy({ ...process.env, ...env })).mode;
  const coreStatus = async () => (await w.run('return window.corbellane.invoke("core_status", {});')).value;
  const runningWaysOut = () => ["velcor-double", "psiphon-double", "tor"].flatMap((name) => processesNamed(name));
  const newestLog = () => {
    const dir = logDir();
    const files = readdirSync(dir).map((f) => join(dir, f));
    files.sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
    return readFileSync(files[0], "utf8");
  };
  const logged = (text) => {
    const dir = logDir();
    return existsSync(dir) ? readdirSync(dir).map((f) => readFileSync(join(dir, f), "utf8").split(text).length - 1).reduce((a, b) => a + b, 0) : 0;
  };
  const connectRuns = () => lines("velcor.record").filter((l) => JSON.parse(l).mode === "connect").length;
  // The states of the status the program reports from now on, kept by a
  // listener of the test's own beside the page's.
  const statesSeen = async () => {
    await w.run(`if (window.__states) return;
      window.__states = [];
      const handler = window.corbellane.registerCallback((e) => window.__states.push(e.payload.state));
      await window.corbellane.invoke("plugin:event|listen", { event: "core-status", target: { kind: "Any" }, handler });`);
    const from = await w.read("return window.__states.length");
    return async () => w.read("return window.__states.slice(arguments[0])", [from]);
  };
  const untilToastGone = () => eventually("the toast to go", async () => ((await w.textOf("[data-testid=toast-title]")) === null ? true : undefined));
  // A switch of the settings screen turned to `on`, as a user turns it.
  const turn = async (section, label, on) => {
    await w.click(`[data-section=${section}]`);
    const css = `[data-testid=settings-content] button[role=switch][aria-label='${label}']`;
    const state = () => w.read("return document.querySelector(arguments[0])?.getAttribute('aria-checked')", [css]);
    if ((await state()) !== String(on)) await w.click(css);
    await eventually(`${label} ${on ? "on" : "off"}`, async () => ((await state()) === String(on) ? true : undefined));
  };
  // The way out the next connect takes, and the kill switch, set in the
  // settings as a user sets them.
  const useRoute = async ({ auto, first, killSwitch = false }) => {
    await w.click("[data-testid=tab-advanced]");
    await turn("traffic", "Block traffic if the tunnel drops", killSwitch);
    await turn("routes", "Find the way out for me", auto);
    await w.clickText("[data-testid=first-hop] button div", first);
    await eventually(`${first} chosen`, async () =>
      (await w.read("return [...document.querySelectorAll('[data-testid=first-hop] button[aria-pressed=true]')].map((b) => b.firstChild.textContent)")).join() === first ? true : undefined);
    await w.click("[data-testid=tab-simple]");
    await w.untilView("ready");
  };
  // Once the page is back at "Not connected", nothing of the connect is left:
  // no core, carrier or trial core runs, the status is idle and the desktop's
  // proxy is what it was before the connect.
  const nothingLeft = async (proxyBefore) => {
    await eventually("no way out left running", async () => (runningWaysOut().length === 0 ? true : undefined));
    assert.equal((await coreStatus()).state, "idle");
    assert.equal(await w.textOf("[data-testid=status-pill]"), "Not connected");
    assert.equal(await desktopProxy(), proxyBefore);
  };

  // The race's trial cores each wait, once started, until the test lets them
  // find their gateway; Psiphon never connects.
  const laneWaiting = record("lane-waiting");
  const lanesGo = record("lanes-go");
  const gateTheLanes = () => {
    rmSync(laneWaiting, { force: true });
    rmSync(lanesGo, { force: true });
    writeFileSync(record("velcor.script"), ["[connect]", `touch ${laneWaiting}`, `wait-file ${lanesGo}`, ...GETS_OUT, ""].join("\n"));
    writeFileSync(record("psiphon.json"), JSON.stringify({ neverConnect: true, timeoutAfterMs: 600_000 }));
  };
  let tray;
  const trayClick = async (label) => (tray ??= await trayMenu()).click(label);
  const stopsDuringTheRace = [
    { how: "Stop in the busy view", press: () => w.clickText("button", "Stop"), toast: "Disconnected" },
    { how: "the orb", press: () => w.click("button[data-state=working]"), toast: "Disconnected" },
    { how: "the tray's Connect / Disconnect", press: () => trayClick("Connect / Disconnect"), toast: "Disconnected" },
    { how: "the tray's Restore system proxy", press: () => trayClick("Restore system proxy"), toast: "Connection restored" },
  ];
  for (const { how, press, toast } of stopsDuringTheRace) {
    test(`${how} pressed during the race ends it, and lanes that would answer later connect nothing`, async () => {
      await useRoute({ auto: true, first: "Velcor" });
      const proxyBefore = await desktopProxy();
      await untilToastGone();
      gateTheLanes();
      const stopped = logged("searching: stopped before it settled on a way out");
      await w.click("button[data-state=idle]");
      await w.untilText("[data-testid=home-line]", /^Trying \d+ ways out at once$/);
      await eventually("a trial core to wait", async () => (existsSync(laneWaiting) ? true : undefined));
      const states = await statesSeen();
      await press();
      await w.untilView("ready");
      await w.untilText("[data-testid=toast-title]", toast);
      await eventually("the race to end", async () => (logged("searching: stopped before it settled on a way out") > stopped ? true : undefined));
      await nothingLeft(proxyBefore);
      // Were a lane still there, it would carry now, and the race would
      // answer a winner to connect with.
      const runs = connectRuns();
      writeFileSync(lanesGo, "");
      await nothingLeft(proxyBefore);
      assert.equal(await w.view(), "ready");
      assert.equal(connectRuns(), runs, "no core was started after the stop");
      // Nothing was started after the stop, not even for a moment.
      const seen = await states();
      const stoppedAt = seen.indexOf("idle");
      assert.ok(stoppedAt >= 0 && seen.slice(stoppedAt).every((state) => state === "idle"), `the states after the stop: ${JSON.stringify(seen)}`);
    });
  }

  test("Stop while Psiphon is still connecting ends it, with nothing left to connect later; Psiphon is named while it connects", async () => {
    await useRoute({ auto: false, first: "Psiphon" });
    const proxyBefore = await desktopProxy();
    await untilToastGone();
    // Slow to get out: it would connect long after the stop.
    writeFileSync(record("psiphon.json"), JSON.stringify({ connectAfterMs: 600_000 }));
    const started = lines("psiphon.record").length;
    await w.click("button[data-state=idle]");
    await w.untilView("busy");
    await eventually("Psiphon to start", async () => (lines("psiphon.record").length > started ? true : undefined));
    await w.untilText("[data-testid=home-line]", "Starting Psiphon");
    assert.equal(await w.read("return document.querySelector('[data-testid=busy-card]').dataset.way"), "psiphon");
    assert.match(await w.textOf("[data-testid=busy-card]"), /Psiphon — finding its way out/);
    assert.doesNotMatch(await w.textOf("[data-testid=home]"), /MASQUE|Device identity/);
    await w.clickText("button", "Stop");
    await w.untilView("ready");
    await w.untilText("[data-testid=toast-title]", "Disconnected");
    await nothingLeft(proxyBefore);
  });

  test("connected through Psiphon, the home screen names Psiphon", async () => {
    await untilToastGone();
    writeFileSync(record("psiphon.json"), JSON.stringify({}));
    await w.click("button[data-state=idle]");
    await w.untilView("connected");
    assert.match(await w.textOf("[data-testid=home-line]"), /^Psiphon · /);
    assert.equal(await w.textOf("[data-testid=tile-transport]"), "Psiphon");
    assert.doesNotMatch(await w.textOf("[data-testid=home]"), /MASQUE/);
    await disconnect();
  });

  // At the program's own timings the status of a restart changes many times
  // within one pass of its emitter: the page still shows why it restarts.
  test("moving Psiphon's exit says so on the home screen until it connects again", async () => {
    await untilToastGone();
    const proxyBefore = await desktopProxy();
    writeFileSync(record("psiphon.json"), JSON.stringify({ regions: ["DE", "NL"] }));
    await w.click("button[data-state=idle]");
    await w.untilView("connected");
    // Slow to get out again: the restart stays under way until it is stopped.
    writeFileSync(record("psiphon.json"), JSON.stringify({ regions: ["DE", "NL"], connectAfterMs: 600_000 }));
    const runs = lines("psiphon.record").length;
    await w.click("[data-testid=tab-advanced]");
    await w.click("[data-section=routes]");
    await w.click("[data-testid=exit-country] option[value=DE]");
    await w.click("[data-testid=tab-simple]");
    await w.untilView("busy");
    await eventually("Psiphon to start again", async () => (lines("psiphon.record").length > runs ? true : undefined));
    await w.untilText("[data-testid=home-line]", "Moving the exit to DE");
    await w.drawn();
    assert.equal(await w.textOf("[data-testid=home-line]"), "Moving the exit to DE");
    await w.clickText("button", "Stop");
    await w.untilView("ready");
    await nothingLeft(proxyBefore);
  });

  // A hold of traffic: the core alone with the kill switch on, killed from
  // outside; the desktop's proxy stays on the program until the hold ends.
  const hold = async () => {
    await useRoute({ auto: false, first: "Velcor", killSwitch: true });
    writeFileSync(record("velcor.script"), "");
    await untilToastGone();
    await w.click("button[data-state=idle]");
    await w.untilView("connected");
    const [core] = await eventually("the core", async () => (processesNamed("velcor-double").length === 1 ? processesNamed("velcor-double") : undefined));
    process.kill(core, "SIGKILL");
    await w.untilView("failed");
    await w.untilText("[data-testid=blocking-banner]", /^Traffic is blocked, not broken/);
    assert.equal(await desktopProxy(), "'manual'");
  };

  const endsTheHold = [
    { how: "the orb", press: () => w.click("button[data-state=failed]") },
    { how: "Ctrl+Enter", press: () => w.press(CONTROL, ENTER) },
    { how: "the tray's Connect / Disconnect", press: () => trayClick("Connect / Disconnect") },
  ];
  for (const { how, press } of endsTheHold) {
    test(`in a hold, ${how} ends it as Disconnect does and says so`, async () => {
      const proxyBefore = await desktopProxy();
      await hold();
      await press();
      await w.untilView("ready");
      await w.untilText("[data-testid=toast-title]", "Connection restored");
      assert.equal(await w.textOf("[data-testid=blocking-banner]"), null);
      await nothingLeft(proxyBefore);
    });
  }

  test("a hold's line is shown whole, and Try again with Stealth ends the hold first, then connects", async () => {
    await hold();
    // Every word of it is drawn: nothing is cut at a line count.
    const line = await w.read(`const e = document.querySelector('[data-testid=home-line]');
      return { text: e.textContent, clamp: getComputedStyle(e).webkitLineClamp, hidden: e.scrollHeight - e.clientHeight };`);
    assert.match(line.text, /tries again every 30 seconds; Restore my connection ends the hold\.$/);
    assert.equal(await w.textOf("[data-testid=status-pill]"), "Traffic held");
    assert.deepEqual([line.clamp, line.hidden <= 0], ["none", true], JSON.stringify(line));
    const runs = connectRuns();
    const restored = logged("system proxy restored");
    const states = await statesSeen();
    await w.click("[data-testid=retry-stealth]");
    await w.untilView("connected");
    // The hold ended before the new connect began: the status passed through
    // idle (the program sends only the newest status at each pass, so a stop
    // and a connect that both fall within one pass show as "connected" alone),
    // and the log put the user's proxy back before it set it again.
    // The hold's own statuses may still come first; a stop and a connect
    // that fall within one pass show without the idle between them.
    const seen = await states();
    assert.equal(seen.at(-1), "connected", JSON.stringify(seen));
    const after = seen.slice(Math.max(0, seen.findIndex((state) => state !== "error")));
    if (after.includes("idle")) assert.equal(after[0], "idle", JSON.stringify(seen));
    await eventually("the log to put the proxy back before the new connect set it", async () => {
      const now = newestLog();
      return logged("system proxy restored") > restored && now.lastIndexOf("system proxy set to") > now.lastIndexOf("system proxy restored") ? true : undefined;
    });
    assert.equal(await w.textOf("[data-testid=blocking-banner]"), null);
    // One core started, at the stealth depth.
    assert.equal(connectRuns(), runs + 1);
    const { args } = lines("velcor.record").map((l) => JSON.parse(l)).findLast((r) => r.mode === "connect");
    assert.equal(args[args.indexOf("--scan") + 1], "stealth", args.join(" "));
    await disconnect();
  });

  test("ends with the session", async () => {
    await w.quit();
  });
});
