// What the end-to-end tests share: waiting on a condition, free loopback
// ports, child processes that never outlive the test, and a WebDriver
// session on the real program (started through WebKitWebDriver).
import { strict as assert } from "node:assert";
import { execFile, spawn } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { after } from "node:test";
import { promisify } from "node:util";
import {
  LATIN_ALLOWED,
  SAFETY_WORDS,
  backwardsLines,
  boxedControls,
  coveredValues,
  cutSafetyTexts,
  latinOnScreen,
  misdirectedFields,
  reorderedLatinRuns,
  script,
  wrappedLogTimes,
} from "../../ui/tests/reader.mjs";

export const LIMIT_MS = 60_000;
const cut = promisify(execFile);
const run = promisify(execFile);

// Polls `probe` until it answers something other than undefined, or fails
// with `what` once the (generous) limit has passed.
export async function eventually(what, probe, limitMs = LIMIT_MS) {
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

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

export const children = new Set();
export function start(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "inherit", "inherit"] });
  children.add(child);
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  child.exited.then(() => children.delete(child));
  return child;
}
export async function stop(child) {
  if (!children.has(child)) return;
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await child.exited;
  clearTimeout(timer);
}
after(async () => {
  for (const child of [...children]) await stop(child);
});

// The processes below `pid`, each with its name: [{ pid, name }].
export function descendants(pid) {
  const found = [];
  const childrenOf = (p) => {
    try {
      return readdirSync(`/proc/${p}/task`).flatMap((t) =>
        readFileSync(`/proc/${p}/task/${t}/children`, "utf8").split(" ").filter(Boolean).map(Number));
    } catch {
      return [];  // it ended meanwhile
    }
  };
  for (let queue = childrenOf(pid); queue.length > 0; ) {
    const next = queue.shift();
    let name;
    try {
      name = readFileSync(`/proc/${next}/comm`, "utf8").trim();
    } catch {
      continue;
    }
    found.push({ pid: next, name });
    queue.push(...childrenOf(next));
  }
  return found;
}

// The pids of every running process of that name that this run started: a
// process of the name is taken when its environment holds this run's scratch
// folder, which every program the window starts inherits (also one that
// outlived its parent), so the doubles of other runs on the machine, seen in
// the same /proc, are never counted or killed. A name is cut to its first 15
// characters, as the kernel keeps it.
const OWN_RUN = Buffer.from(`\0CORBELLANE_SCRATCH=${process.env.CORBELLANE_SCRATCH}\0`);
export function processesNamed(name) {
  return readdirSync("/proc").filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      if (readFileSync(`/proc/${p}/comm`, "utf8").trim() !== name.slice(0, 15)) return false;
      return Buffer.concat([Buffer.from([0]), readFileSync(`/proc/${p}/environ`)]).includes(OWN_RUN);
    } catch {
      return false;
    }
  }).map(Number);
}

export async function gdbus(...args) {
  const { stdout } = await run("gdbus", ["call", "--session", ...args], { timeout: 20_000 });
  return stdout.trim();
}
export const TRAY_MENU_PATH = "/org/ayatana/NotificationItem/corbellane/Menu";

// The tray menu of the program under WebDriver. That program runs beside
// others, so it has no well-known bus name: the connection that exports the
// menu is looked up. `click(label)` clicks the item of that label.
export async function trayMenu() {
  const layoutOf = (name) => gdbus("--dest", name, "--object-path", TRAY_MENU_PATH, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]");
  const owner = await eventually("a connection that exports the tray menu", async () => {
    const names = await gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
      "org.freedesktop.DBus.ListNames");
    for (const [name] of names.matchAll(/:\d+\.\d+/g)) {
      try {
        await layoutOf(name);
        return name;
      } catch {
        // not this one
      }
    }
    return undefined;
  });
  return {
    owner,
    async click(label) {
      const layout = await layoutOf(owner);
      const id = [...layout.matchAll(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`, "g"))].map((m) => m[1])[0];
      assert.ok(id, `${label} in ${layout}`);
      await gdbus("--dest", owner, "--object-path", TRAY_MENU_PATH, "--method", "com.canonical.dbusmenu.Event", "--", id, "clicked", "<0>", "0");
    },
  };
}

// Keys as WebDriver names them.
export const CONTROL = "\uE009";
export const ENTER = "\uE007";

// WebKitWebDriver on a free port; `open()` starts the program in a new
// session, `close()` ends the session (and with it the program).
export async function webDriver(program) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = start("WebKitWebDriver", [`--port=${port}`]);
  let session;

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
  await eventually("WebKitWebDriver to listen", async () => ((await wd("GET", "/status")).ready ? true : undefined));

  const inSession = (method, path, body) => wd(method, `/session/${session}${path}`, body);
  const find = (css) => inSession("POST", "/element", { using: "css selector", value: css });
  const elementId = (element) => Object.values(element)[0];
  // Reads from the page: `script` is the body of a function.
  const read = (script, args = []) => inSession("POST", "/execute/sync", { script, args });
  // `script` is the body of an async function; what it returns is answered.
  const run = (script, args = []) =>
    inSession("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        (async () => { ${script} })(...arguments).then((value) => done({ value }), (error) => done({ error: String(error) }));`,
      args,
    });
  const textOf = (css) => read("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", [css]);
  // A click that lands on something drawn over the element (a toast on its
  // way out, a dialog still fading) is tried again until the element takes
  // it, as a user would click again; any other refusal fails at once.
  const clickOn = async (element, what) => {
    const until = Date.now() + LIMIT_MS;
    for (;;) {
      try {
        await inSession("POST", `/element/${elementId(element)}/click`, {});
        return;
      } catch (error) {
        if (!/element click intercepted/.test(error.message) || Date.now() >= until) throw new Error(`clicking ${what}: ${error.message}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  // A control drawn disabled (Connect for a moment after a stop) is clicked
  // once it takes clicks again, as a user would.
  const click = async (css) => {
    const element = await eventually(`${css} to take clicks`, async () => {
      const found = await find(css);
      return (await read("return arguments[0].disabled === true", [found])) ? undefined : found;
    });
    await clickOn(element, css);
  };
  // Clicks the element matching `css` whose text is `text` (as a user would, through WebDriver).
  const clickText = async (css, text) => {
    const element = await eventually(`${css} reading ${text}`, async () => {
      const found = await read(
        "return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]) ?? null;",
        [css, text],
      );
      return found ?? undefined;
    });
    await clickOn(element, `${css} reading ${text}`);
  };
  const type = async (css, text) => {
    const element = await eventually(css, () => find(css));
    await inSession("POST", `/element/${elementId(element)}/value`, { text });
  };
  const untilText = (css, expected) =>
    eventually(`${css} to read ${expected}`, async () => {
      const text = await textOf(css);
      return (expected instanceof RegExp ? expected.test(text ?? "") : text === expected) ? text : undefined;
    });
  // The home screen's view (ready, busy, connected, failed), waited for.
  const view = () => read("const e = document.querySelector('[data-testid=home]'); return e ? e.dataset.view : null;");
  const untilView = (name) =>
    eventually(`the ${name} view`, async () => {
      if ((await view()) === name) return true;
      throw new Error(`the page shows ${await view()}: ${await textOf("[data-testid=status-pill]")}, ${await textOf("[data-testid=home-line]")}`);
    });
  // Keys pressed on the window as the user presses them.
  const press = (...keys) =>
    inSession("POST", "/actions", {
      actions: [{ type: "key", id: "keyboard", actions: [...keys.map((value) => ({ type: "keyDown", value })), ...[...keys].reverse().map((value) => ({ type: "keyUp", value }))] }],
    });
  const language = () => read("return document.documentElement.lang");
  const useLanguage = async (lang) => {
    if ((await language()) === lang) return;
    await click("[data-testid=language]");
    await eventually(`the page in ${lang}`, async () => ((await language()) === lang ? true : undefined));
    if (lang === "fa") assert.equal(await read("return document.documentElement.dir"), "rtl");
  };
  // What a Persian reader would stumble on: Latin-script words outside the
  // reasoned list, fields and sentences drawn in the wrong direction, an
  // address or path drawn out of its order, a value under its field's unit,
  // a safety text cut short, a box for a non-joiner, a log time on two lines.
  const persianFindings = async () => [
    ...(await read(script(latinOnScreen), [LATIN_ALLOWED])),
    ...(await read(script(misdirectedFields))),
    ...(await read(script(boxedControls))),
    ...(await read(script(backwardsLines))),
    ...(await read(script(reorderedLatinRuns))),
    ...(await read(script(coveredValues))),
    ...(await read(script(cutSafetyTexts), [SAFETY_WORDS])),
    ...(await read(script(wrappedLogTimes))).map((time) => `the log time ${time} wraps`),
  ];
  // Every Persian screen captured is also read as a Persian reader would.
  // The window's picture is the last one it drew: the page is let draw the
  // frame it is at before the picture is taken.
  const drawn = () => run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  const screenshot = async (file) => {
    await drawn();
    const png = await inSession("GET", "/screenshot");
    writeFileSync(file, Buffer.from(png, "base64"));
    if ((await language()) === "fa") assert.deepEqual(await persianFindings(), [], file);
  };
  // A picture of the element matching `css` with a margin around it, cut
  // out of the window's with netpbm (WebKitWebDriver's own element pictures
  // come out black); the window's picture is checked as any other.
  const screenshotOf = async (css, file) => {
    const box = await eventually(css, () =>
      read("const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map((v) => v * devicePixelRatio);", [css]).then((b) => b ?? undefined));
    await screenshot(file);
    const [x, y, width, height] = box.map(Math.round);
    const m = 8;
    const cutOut = `pngtopnm '${file}' | pamcut -left ${Math.max(0, x - m)} -top ${Math.max(0, y - m)} -width ${width + 2 * m} -height ${height + 2 * m} | pnmtopng > '${file}.cut' && mv '${file}.cut' '${file}'`;
    await cut("sh", ["-c", cutOut], { timeout: 20_000 });
  };

  return {
    wd,
    inSession,
    find,
    elementId,
    read,
    run,
    textOf,
    click,
    clickText,
    type,
    untilText,
    view,
    untilView,
    press,
    language,
    useLanguage,
    persianFindings,
    screenshot,
    screenshotOf,
    drawn,
    get session() {
      return session;
    },
    async open(args = ["--automation"]) {
      const created = await wd("POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args } } },
      });
      session = created.sessionId;
      assert.ok(session);
      await eventually("the page to load", async () => ((await inSession("GET", "/url")).startsWith("app://localhost/") ? true : undefined));
      // The document's first frame draws the home screen but answers
      // nothing: the tests start once the live page has taken its place.
      await eventually("the live page", async () =>
        (await read("return document.readyState !== 'loading' && !document.querySelector('[data-first-frame]')")) ? true : undefined,
      );
    },
    async close() {
      await wd("DELETE", `/session/${session}`);
      session = undefined;
    },
    async quit() {
      if (session) await this.close();
      await stop(driver);
    },
  };
}
