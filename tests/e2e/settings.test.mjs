// The settings screen in the real window, with the Velcor double as the core:
// every section opens (and is captured in both languages), a saved setting
// survives a restart of the program, the LAN share opened from its card
// carries curl, and "Save report" writes what the preview showed.
// Started by tests/e2e/run, which provides the display, the bus and the folders.
import { strict as assert } from "node:assert";
import { execFile } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { createServer as createNetServer } from "node:net";
import { after, describe, test } from "node:test";
import { promisify } from "node:util";
import { eventually, freePort, webDriver } from "./driver.mjs";

const execute = promisify(execFile);
const program = process.env.CORBELLANE_PROGRAM;
const screensDir = process.env.CORBELLANE_SCREENS;
const identifier = "com.ostrelmark.corbellane";

// Folders of this file's own, so nothing the window test stored is seen here.
const home = join(process.env.CORBELLANE_SCRATCH, "settings");
for (const name of ["config", "state", "data", "cache"]) {
  mkdirSync(join(home, name), { recursive: true });
  process.env[`XDG_${name.toUpperCase()}_HOME`] = join(home, name);
}
const appDir = join(home, "config", identifier);
delete process.env.VELCOR_DOUBLE_SCRIPT; // the double's built-in behaviour

// The settings screen's scrolling content, as `e` in a script.
const SCROLLER = "const e = document.querySelector('[data-testid=settings-content]');";

const SECTIONS = [
  ["status", "Status"],
  ["routes", "Routes & transports"],
  ["endpoint", "Endpoint"],
  ["chain", "Exit chain"],
  ["traffic", "Traffic & DNS"],
  ["identity", "Identity"],
  ["diagnostics", "Diagnostics"],
  ["licences", "Licences & notices"],
];

// The loopback origin that answers, through the double, for the outside
// address the share's clients ask for.
async function origin() {
  const server = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/plain" });
    res.end("hello from the origin");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}
const OUTSIDE_URL = "http://www.example.org/";

// curl through `proxy`: its body and status code, or its exit code when it failed.
async function curl(proxy, url) {
  const env = { ...process.env };
  for (const name of ["http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"]) delete env[name];
  try {
    const { stdout } = await execute("curl", ["-s", "--noproxy", "", "--max-time", "20", "-w", " %{http_code}", "-x", proxy, url], { env });
    return stdout;
  } catch (error) {
    return `curl exit ${error.code}`;
  }
}

describe("the settings screen in the real window", () => {
  let w;
  let sharePort;
  let outside;
  after(() => outside && new Promise((resolve) => outside.close(resolve)));

  const openSection = async (id) => {
    await w.click(`[data-section=${id}]`);
    await eventually(`the ${id} section`, async () =>
      (await w.read("return document.querySelector('[data-testid=settings-content]')?.dataset.open")) === id ? true : undefined);
  };
  const title = () => w.textOf("[data-testid=settings-content] h2");
  const advanced = async () => {
    await w.click("[data-testid=tab-advanced]");
    await eventually("the settings screen", async () => ((await w.textOf("[data-testid=settings-screen]")) !== null ? true : undefined));
  };
  // The input labelled `label`, as a WebDriver element.
  const field = (label) =>
    eventually(`the field ${label}`, async () =>
      (await w.read(
        "const l = [...document.querySelectorAll('label')].find((e) => e.textContent.trim() === arguments[0]); return l ? document.getElementById(l.htmlFor) : null;",
        [label],
      )) ?? undefined);
  // A view that never comes says where the connection stood and what the
  // program last logged, so that a failure under load tells its cause.
  const homeView = async (name) => {
    try {
      return await eventually(`the home screen's ${name} view`, async () =>
        (await w.read("return document.querySelector('[data-testid=home]')?.dataset.view")) === name ? true : undefined);
    } catch (error) {
      const status = await w.run('return window.corbellane.invoke("core_status", {});').catch(() => undefined);
      const logs = await w.run('return window.corbellane.invoke("core_logs", {});').catch(() => undefined);
      const last = (logs?.value ?? []).slice(-15).map((l) => `${l.stream}: ${l.message}`).join("\n  ");
      throw new Error(`${error.message}; the status: ${JSON.stringify(status?.value)}; the log's last lines:\n  ${last}`);
    }
  };

  test("starts the program with the double as its core", async () => {
    outside = await origin();
    process.env.VELCOR_DOUBLE_OUTSIDE = `127.0.0.1:${outside.address().port}`;
    sharePort = await freePort();
    const profiles = join(appDir, "profiles");
    mkdirSync(profiles, { recursive: true });
    writeFileSync(
      join(profiles, "default.json"),
      JSON.stringify({ autoRoute: false, autoReconnect: false, lanShare: { enabled: false, port: sharePort, username: "", password: "" } }),
    );
    w = await webDriver(program);
    await w.open();
    await w.untilText("[data-testid=engine-version]", /2\.3\.0/);
  });

  test("Advanced opens every section, and each is captured in English and Persian", async () => {
    await advanced();
    const listed = await w.read("return [...document.querySelectorAll('nav [data-section]')].map((e) => e.dataset.section)");
    assert.deepEqual(listed, SECTIONS.map(([id]) => id));
    for (const lang of ["en", "fa"]) {
      await w.useLanguage(lang);
      for (const [id, label] of SECTIONS) {
        await openSection(id);
        const shown = await title();
        if (lang === "en") assert.equal(shown, label);
        else assert.ok(shown.length > 0);
        assert.equal(await w.read("return document.querySelector('nav [aria-current=page]')?.dataset.section"), id);
        // In Persian each section is pictured (and read) whole, a screenful
        // at a time, not only as far as its first screenful goes.
        const screenfuls = lang === "fa" ? await w.read(`${SCROLLER} e.scrollTop = 0; return Math.ceil(e.scrollHeight / e.clientHeight);`) : 1;
        for (let page = 0; page < screenfuls; page++) {
          if (page > 0) await w.read(`${SCROLLER} e.scrollTop = arguments[0] * e.clientHeight;`, [page]);
          await w.screenshot(join(screensDir, `settings-${id}-${lang}${page > 0 ? `-${page + 1}` : ""}.png`));
        }
        await w.read(`${SCROLLER} e.scrollTop = 0;`);
      }
    }
    await w.useLanguage("en");
    // The notices are shown in full, line ends and all.
    const notices = await w.read("return document.querySelector('[data-testid=full-notices]').textContent");
    assert.ok(notices.length > 11_000, `${notices.length} characters`);
    assert.ok(notices.startsWith("# Third-party notices\r\n"));
  });

  test("a setting saved with Save profile is what load_profile answers after a restart", async () => {
    await openSection("diagnostics");
    await w.clickText("[role=tab]", "debug");
    const name = await field("Profile name");
    await w.inSession("POST", `/element/${w.elementId(name)}/value`, { text: " (e2e)" });
    await eventually("the edited name", async () =>
      (await w.read("return arguments[0].value", [name])).endsWith(" (e2e)") ? true : undefined);
    await w.clickText("button", "Save profile");
    await w.untilText("[data-testid=toast-title]", "Profile saved");

    await w.close();
    await w.open();
    const loaded = await w.run("return await window.corbellane.invoke('load_profile', {});");
    assert.equal(loaded.error, undefined);
    assert.equal(loaded.value.logLevel, "debug");
    assert.match(loaded.value.name, / \(e2e\)$/);
    assert.equal(loaded.value.lanShare.port, sharePort);
    // The page of the new run shows it too.
    await advanced();
    await openSection("diagnostics");
    await eventually("debug chosen", async () =>
      (await w.read("return [...document.querySelectorAll('[role=tab]')].find((e) => e.textContent.trim() === 'debug')?.getAttribute('aria-selected')")) === "true"
        ? true
        : undefined);
  });

  test("the LAN share turned on from its card carries curl, and closes when turned off", async () => {
    const url = OUTSIDE_URL;
    const proxy = `http://127.0.0.1:${sharePort}`;
    await w.click("[data-testid=tab-simple]");
    await homeView("ready");
    await w.click("button[data-state=idle]");
    await homeView("connected");
    await advanced();
    await openSection("traffic");
    const shareSwitch = "[role=switch][aria-label='Share this connection on my network']";
    await w.click(shareSwitch);
    await w.untilText("[data-testid=share-state]", "Open");
    assert.equal(await w.read("return arguments[0].nextElementSibling.textContent", [await w.find("[data-testid=share-state]")]),
      `Point devices at 127.0.0.1:${sharePort} — HTTP or SOCKS5, same port`);
    assert.equal(await curl(proxy, url), "hello from the origin 200");
    assert.equal(await curl(`socks5h://127.0.0.1:${sharePort}`, url), "hello from the origin 200");
    for (const lang of ["en", "fa"]) {
      await w.useLanguage(lang);
      await w.screenshot(join(screensDir, `settings-traffic-shared-${lang}.png`));
    }
    await w.useLanguage("en");

    await w.click(shareSwitch);
    await eventually("the share to close", async () => ((await w.textOf("[data-testid=share-state]")) === null ? true : undefined));
    await eventually("the port to refuse", async () => ((await curl(proxy, url)).startsWith("curl exit") ? true : undefined));
  });

  // A port already taken is refused, and the share stays open on its old
  // port: the card says so, and its switch still closes it.
  test("a refused Apply on a taken port shows the share still open on its old port, and turning it off closes it", async () => {
    const url = OUTSIDE_URL;
    const proxy = `http://127.0.0.1:${sharePort}`;
    const taken = createNetServer();
    await new Promise((resolve) => taken.listen(0, "127.0.0.1", resolve));
    try {
      const shareSwitch = "[role=switch][aria-label='Share this connection on my network']";
      await w.click(shareSwitch);
      await w.untilText("[data-testid=share-state]", "Open");
      const port = await w.read("return [...document.querySelectorAll('label')].find((l) => l.textContent === 'Port').control");
      await w.inSession("POST", `/element/${w.elementId(port)}/clear`, {});
      await w.inSession("POST", `/element/${w.elementId(port)}/value`, { text: String(taken.address().port) });
      await w.clickText("button", "Apply");
      await w.untilText("[data-testid=toast-title]", "Could not share");
      assert.equal(await w.textOf("[data-testid=share-state]"), "Open");
      assert.equal(await w.read("return arguments[0].nextElementSibling.textContent", [await w.find("[data-testid=share-state]")]),
        `Point devices at 127.0.0.1:${sharePort} — HTTP or SOCKS5, same port`);
      assert.equal(await w.read("return document.querySelector(arguments[0]).getAttribute('aria-checked')", [shareSwitch]), "true");
      assert.equal(await curl(proxy, url), "hello from the origin 200");
      await w.click(shareSwitch);
      await eventually("the share to close", async () => ((await w.textOf("[data-testid=share-state]")) === null ? true : undefined));
      await eventually("the old port to refuse", async () => ((await curl(proxy, url)).startsWith("curl exit") ? true : undefined));
    } finally {
      await new Promise((resolve) => taken.close(resolve));
    }
  });

  test("Save report writes the file the preview showed", async () => {
    await openSection("diagnostics");
    await eventually("the report to list events", async () =>
      (await w.textOf("[data-testid=report-preview]"))?.includes("socks5 listening") ? true : undefined);
    // The text on screen at the moment of the press.
    const shown = await w.read(`const text = document.querySelector('[data-testid=report-preview]').textContent;
      [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Save report').click();
      return text;`);
    await w.untilText("[data-testid=toast-title]", "Report saved");
    const path = await w.textOf("[data-testid=toast-message]");
    assert.match(path, new RegExp(`^${join(appDir, "reports")}/corbellane-\\d{8}-\\d{6}\\.txt$`));
    assert.equal(readFileSync(path, "utf8"), shown);
  });

  test("disconnected, the gateway finder lists the double's endpoints by round trip, and a pick pins the peer", async () => {
    await w.click("[data-testid=tab-simple]");
    await w.click("button[data-state=live]");
    await homeView("ready");
    await advanced();
    await openSection("endpoint");
    await w.clickText("[data-testid=gateway-finder] button", "Scan");
    const rows = () => w.read("return [...document.querySelectorAll('[data-testid=gateway-row]')].map((e) => e.textContent)");
    const listed = await eventually("the scan's gateways", async () => ((await rows()).length === 5 ? rows() : undefined));
    assert.deepEqual(listed, [
      "1162.159.198.1:44340 ms",
      "2162.159.198.2:44355 ms",
      "3188.114.96.1:44370 ms",
      "4188.114.97.5:844385 ms",
      "5[2606:4700:103::1]:443100 ms",
    ]);
    assert.deepEqual(await w.read("return [...document.querySelectorAll('[data-testid=network-key]')].map((e) => e.textContent)"), [
      "162.159.198.0/24",
      "188.114.96.0/24",
      "188.114.97.0/24",
      "2606:4700:103::/48",
    ]);
    await w.clickText("[data-testid=gateway-row]", "3188.114.96.1:44370 ms");
    await w.untilText("[data-testid=toast-title]", "Endpoint pinned");
    await eventually("the pinned mark on the pick", async () =>
      (await w.read("return [...document.querySelectorAll('[data-testid=gateway-row]')].findIndex((e) => e.querySelector('[data-testid=pinned-mark]'))")) === 2
        ? true
        : undefined);
    assert.equal(await w.read("return arguments[0].value", [await field("Address")]), "188.114.96.1:443");
    for (const lang of ["en", "fa"]) {
      await w.useLanguage(lang);
      // Addresses and networks read left to right in the Persian page too.
      assert.deepEqual(await w.read("return [...document.querySelectorAll('[data-testid=network-key], [data-testid=gateway-row] bdi')].map((e) => getComputedStyle(e).direction).filter((d) => d !== 'ltr')"), []);
      await w.screenshot(join(screensDir, `settings-finder-${lang}.png`));
    }
    await w.useLanguage("en");
    await w.clickText("button", "Save profile");
    await w.untilText("[data-testid=toast-title]", "Profile saved");
    const saved = await w.run("return await window.corbellane.invoke('load_profile', {});");
    assert.equal(saved.value.peer, "188.114.96.1:443");
    assert.equal(saved.value.endpointMode, "custom-first");
  });

  test("ends with the session", async () => {
    await w.quit();
  });
});
