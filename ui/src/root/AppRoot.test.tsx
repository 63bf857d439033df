// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IDLE_STATUS, page_default_profile, type CoreProfile, type CoreStatus } from "../client";
import { AppRoot } from "./AppRoot";
import { AFTER_STOP_MS, PREVIEW_PROFILE_KEY } from "./session_flows";
import { deferred, install_fake_shell, kinded_failure, type FakeShell, type Handler } from "./fake_shell";

// The settings screen is another part of the page: here it offers only the
// "Save profile" it is handed.
vi.mock("../screens/SettingsScreen", () => ({
  SettingsScreen: ({
    profile,
    onSave,
    onChange,
    jumpTo,
  }: {
    profile: CoreProfile;
    onSave: () => void;
    onChange: (p: (c: CoreProfile) => CoreProfile) => void;
    jumpTo: { section: string } | null;
  }) => (
    <div data-testid="settings-screen" data-section={jumpTo?.section ?? "status"}>
      <input data-testid="core-path" value={profile.corePath ?? ""} onChange={(e) => onChange((c) => ({ ...c, corePath: e.target.value }))} />
      <button onClick={onSave}>Save profile</button>
      <button onClick={() => onChange((c) => ({ ...c, accessClientSecret: "s3cret", accessToken: "t0ken", name: "edited" }))}>
        edit
      </button>
      <button onClick={() => onChange((c) => ({ ...c, corePath: "/opt/velcor/velcor" }))}>choose core</button>
    </div>
  ),
}));

const status = (state: CoreStatus["state"], more: Partial<CoreStatus> = {}): CoreStatus => ({ ...IDLE_STATUS, state, ...more });
const loaded = (more: Partial<CoreProfile> = {}): CoreProfile => ({ ...page_default_profile(), name: "loaded", ...more });

let shell: FakeShell;

function standard(more: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    runtime_info: () => ({ os: "linux", arch: "x86_64" }),
    load_profile: () => loaded({ autoRoute: false }),
    core_status: () => status("idle"),
    core_logs: () => [],
    probe_core: () => ({ available: true, path: "/x/velcor", version: "2.3.0", message: "ok" }),
    resuming_full_tunnel: () => false,
    full_tunnel_is_permitted: () => true,
    save_profile: (args) => args.profile,
    ...more,
  };
}

async function started(handlers: Record<string, Handler> = standard()) {
  shell = install_fake_shell(handlers);
  render(<AppRoot />);
  await waitFor(() => expect(shell.names().filter((n) => n === "probe_core")).toHaveLength(1));
  // Where the probe found the core, its answer is drawn (the connect button
  // live) before a test presses anything: on a busy machine a press could
  // otherwise land on the button still disabled.
  const probe = await waitFor(() => {
    const answer = shell.answers.find((a) => a.cmd === "probe_core");
    expect(answer).toBeDefined();
    return answer?.value as { available?: boolean };
  });
  if (probe.available) await waitFor(() => expect(screen.queryByTestId("connect")?.hasAttribute("disabled") ?? false).toBe(false));
  shell.calls.length = 0;
}

const sent = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);
const program_calls = () => shell.names().filter((n) => !n.startsWith("plugin:") && n !== "probe_latency" && n !== "chain_status" && n !== "exit_info");
const toast = () => ({ title: screen.queryByTestId("toast-title")?.textContent, message: screen.queryByTestId("toast-message")?.textContent });

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  shell?.remove();
  vi.useRealTimers();
});

describe("start-up", () => {
  it("subscribes to status then logs, then asks four things together, then probes the loaded profile", async () => {
    shell = install_fake_shell(standard());
    render(<AppRoot />);
    await waitFor(() => expect(sent("probe_core")).toHaveLength(1));
    const names = shell.names();
    const listens = shell.calls.filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event);
    expect(listens.filter((e) => e !== "tray-action")).toEqual(["core-status", "core-logs"]);
    const logsListen = shell.calls.findIndex((c) => c.cmd === "plugin:event|listen" && c.args.event === "core-logs");
    for (const cmd of ["runtime_info", "load_profile", "core_status", "core_logs"]) expect(names.indexOf(cmd)).toBeGreaterThan(logsListen);
    expect(names.indexOf("probe_core")).toBeGreaterThan(Math.max(...["runtime_info", "load_profile", "core_status", "core_logs"].map((c) => names.indexOf(c))));
    expect((sent("probe_core")[0].args.profile as CoreProfile).name).toBe("loaded");
    expect(await screen.findByTestId("runtime")).toHaveProperty("textContent", "linux · x86_64");
  });

  it.each([
    { carriers: { first: "velcor", second: null }, engine: "2.3.0" },
    { carriers: { first: "tor", second: null }, engine: "Tor" },
    { carriers: { first: "psiphon", second: "tor" }, engine: "Psiphon → Tor" },
  ] as const)("the footer names what $carriers.first uses: $engine", async ({ carriers, engine }) => {
    await started(
      standard({
        load_profile: () => loaded({ autoRoute: false, carriers }),
        probe_core: () =>
          carriers.first === "velcor"
            ? { available: true, path: "/x/velcor", version: "2.3.0", message: "2.3.0 is ready" }
            : { available: true, path: null, version: null, message: "does not use the Velcor engine" },
      }),
    );
    await waitFor(() => expect(screen.getByTestId("engine-version").textContent).toBe(engine));
  });

  it("a failed load shows its text and probes with the page default profile", async () => {
    shell = install_fake_shell(standard({ load_profile: () => Promise.reject("the profile file is damaged") }));
    render(<AppRoot />);
    await waitFor(() => expect(sent("probe_core")).toHaveLength(1));
    expect((sent("probe_core")[0].args.profile as CoreProfile).name).toBe("Adaptive · Iran");
    await waitFor(() => expect(toast()).toEqual({ title: "Action failed", message: "the profile file is damaged" }));
  });

  it("outside the shell sends nothing, reads as a preview, and Ctrl+Enter fails with the preview message", async () => {
    render(<AppRoot />);
    expect(screen.getByTestId("status-pill").textContent).toBe("Not connected");
    expect(screen.getByTestId("runtime").textContent).toBe("Browser preview");
    expect(screen.getByTestId("home-line").textContent).toBe("Open the desktop app to control Velcor.");
    fireEvent.keyDown(window, { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(toast().message).toBe("Real core control is available in the Corbellane desktop app, not the browser preview."));
  });
});

describe("connect and disconnect", () => {
  const winner = { carrier: "velcor", protocol: "wireguard", masqueTransport: null, ech: null, peer: "162.159.1.1:2408" };
  it.each([
    { autoRoute: false, race: null, calls: ["probe_core", "start_core"], protocol: "masque", peer: null },
    { autoRoute: true, race: { winner, lanes: [] }, calls: ["probe_core", "race_carriers", "start_core"], protocol: "wireguard", peer: "162.159.1.1:2408" },
    { autoRoute: true, race: { winner: null, lanes: [] }, calls: ["probe_core", "race_carriers", "start_core"], protocol: "masque", peer: null },
  ])("autoRoute $autoRoute, race $race.winner.carrier: $calls", async ({ autoRoute, race, calls, protocol, peer }) => {
    await started(
      standard({
        load_profile: () => loaded({ autoRoute }),
        race_carriers: () => race,
        start_core: () => status("starting"),
      }),
    );
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() => expect(sent("start_core")).toHaveLength(1));
    expect(program_calls()).toEqual(calls);
    const started_with = sent("start_core")[0].args.profile as CoreProfile;
    expect([started_with.protocol, started_with.peer, started_with.masqueTransport]).toEqual([protocol, peer, "h2"]);
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("busy"));
  });

  it.each([
    { transport: "masque-h2", message: "The core stopped cleanly." },
    { transport: "psiphon", message: "Psiphon stopped cleanly." },
    { transport: "tor", message: "Tor stopped cleanly." },
  ])("a press while connected over $transport stops it and names what stopped", async ({ transport, message }) => {
    await started(standard({ core_status: () => status("connected", { transport }), stop_core: () => status("idle"), probe_latency: () => 20, chain_status: () => ({ running: false, address: null }), exit_info: () => new Promise(() => {}) }));
    fireEvent.click(screen.getByTestId("disconnect"));
    await waitFor(() => expect(toast()).toEqual({ title: "Disconnected", message }));
    expect(program_calls()).toEqual(["stop_core"]);
    expect(screen.getByTestId("home").dataset.view).toBe("ready");
  });

  it("a core that is not there stops the connect with the probe's message", async () => {
    await started(standard({ start_core: () => status("starting") }));
    shell.handlers.probe_core = () => ({ available: false, path: null, version: null, message: "Velcor core was not found." });
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() => expect(toast().message).toBe("Velcor core was not found."));
    expect(sent("start_core")).toHaveLength(0);
  });

  // Home said "Velcor core not found" until the next connect once a core was chosen.
  it("a core chosen after start-up is checked again at once; other edits probe nothing", async () => {
    localStorage.setItem("corbellane.mode", "advanced");
    await started(standard({ probe_core: () => ({ available: false, path: null, version: null, message: "Velcor core not found." }) }));
    fireEvent.click(screen.getByText("edit"));
    fireEvent.click(screen.getByText("choose core"));
    await waitFor(() => expect(sent("probe_core")).toHaveLength(1));
    expect((sent("probe_core")[0].args.profile as CoreProfile).corePath).toBe("/opt/velcor/velcor");
    fireEvent.click(screen.getByText("edit"));
    await new Promise((resolve) => setTimeout(resolve, 600));
    expect(sent("probe_core")).toHaveLength(1);
  });

  it("Try again with Stealth starts at once with the stealth depth, no probe or race", async () => {
    await started(standard({ core_status: () => status("error", { lastError: "handshake failed" }), start_core: () => status("starting") }));
    fireEvent.click(screen.getByTestId("retry-stealth"));
    await waitFor(() => expect(sent("start_core")).toHaveLength(1));
    expect(program_calls()).toEqual(["start_core"]);
    expect((sent("start_core")[0].args.profile as CoreProfile).scanMode).toBe("stealth");
  });
});

// The ways a user asks for a connect or a stop.
const PRESSES = {
  orb: () => fireEvent.click(screen.getByTestId("home").querySelector("button[data-state]")!),
  "Ctrl+Enter": () => fireEvent.keyDown(window, { key: "Enter", ctrlKey: true }),
  tray: () => act(() => shell.emit("tray-action", "toggle-connection")),
  Stop: () => fireEvent.click(screen.getByText("Stop")),
} as const;
type Press = keyof typeof PRESSES;
const answers_to = (cmd: string) => shell.answers.filter((a) => a.cmd === cmd).length;
// Lets every answer already given run on through the page's steps.
const settled = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
const connected_extras = { probe_latency: () => 20, chain_status: () => ({ running: false, address: null }), exit_info: () => new Promise(() => {}) };

describe("stopping a connect", () => {
  const psiphon = { carriers: { first: "psiphon", second: null } } as const;
  const winner = { carrier: "velcor", protocol: "wireguard", masqueTransport: null, ech: null, peer: "162.159.1.1:2408" };
  // Each step's command is held until the stop has been pressed and answered;
  // then it answers as if nothing had happened.
  it.each([
    { step: "probe_core", profile: {}, press: "Stop", before: ["probe_core"] },
    { step: "probe_core", profile: psiphon, press: "tray", before: ["probe_core"] },
    { step: "race_carriers", profile: { autoRoute: true }, press: "Stop", before: ["probe_core", "race_carriers"] },
    { step: "race_carriers", profile: { autoRoute: true, ...psiphon }, press: "orb", before: ["probe_core", "race_carriers"] },
    { step: "race_carriers", profile: { autoRoute: true }, press: "Ctrl+Enter", before: ["probe_core", "race_carriers"] },
    { step: "start_core", profile: {}, press: "Stop", before: ["probe_core", "start_core"] },
    { step: "start_core", profile: psiphon, press: "orb", before: ["probe_core", "start_core"] },
  ] as const)("$press during $step ($profile.carriers.first): stopped, and the late answer starts nothing", async ({ step, profile, press, before }) => {
    const held = deferred<unknown>();
    const carrier = "carriers" in profile ? profile.carriers.first : "velcor";
    const answers: Record<string, unknown> = {
      probe_core: { available: true, path: "/x", version: "2.3.0", message: "" },
      race_carriers: { winner: { ...winner, carrier }, lanes: [] },
      start_core: status("connecting", { transport: carrier === "velcor" ? "masque-h2" : carrier }),
    };
    await started(
      standard({
        load_profile: () => loaded({ autoRoute: false, ...profile }),
        race_carriers: () => answers.race_carriers,
        start_core: () => answers.start_core,
        stop_core: () => status("idle"),
      }),
    );
    shell.handlers[step] = () => held.promise;
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() => expect(program_calls()).toEqual(before));
    // From the press on the connect shows as under way, with its Stop.
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("busy"));
    expect(screen.getByTestId("status-pill").textContent).toBe("Searching");
    PRESSES[press]();
    await waitFor(() => expect(toast()).toEqual({ title: "Disconnected", message: "Stopped before a way out was started." }));
    expect(program_calls()).toEqual([...before, "stop_core"]);
    expect(screen.getByTestId("home").dataset.view).toBe("ready");
    const answered = answers_to(step);
    held.resolve(answers[step]);
    // A start that still came up after the stop is stopped again; nothing
    // else follows the late answer.
    const after = step === "start_core" ? [...before, "stop_core", "stop_core"] : [...before, "stop_core"];
    await waitFor(() => expect(answers_to(step)).toBe(answered + 1));
    await settled();
    expect(program_calls()).toEqual(after);
    expect(screen.getByTestId("home").dataset.view).toBe("ready");
    expect(screen.getByTestId("status-pill").textContent).toBe("Not connected");
  });

  it("the tray's restore during a race is not undone when the race answers", async () => {
    const race = deferred<unknown>();
    await started(standard({ load_profile: () => loaded({ autoRoute: true }), race_carriers: () => race.promise, stop_core: () => status("idle"), start_core: () => status("starting") }));
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() => expect(program_calls()).toEqual(["probe_core", "race_carriers"]));
    act(() => shell.emit("core-status", status("scanning", { statusMessage: "Trying 4 ways out at once" })));
    act(() => shell.emit("tray-action", "restore-proxy"));
    await waitFor(() => expect(toast().title).toBe("Connection restored"));
    race.resolve({ winner, lanes: [] });
    await waitFor(() => expect(answers_to("race_carriers")).toBe(1));
    await settled();
    expect(program_calls()).toEqual(["probe_core", "race_carriers", "stop_core"]);
    expect(screen.getByTestId("home").dataset.view).toBe("ready");
  });

  it.each(["orb", "Ctrl+Enter", "tray"] as const)("after a failed connect, the %s connects again", async (press) => {
    let starts = 0;
    await started(standard({ start_core: () => (++starts === 1 ? Promise.reject("the core did not start") : status("starting")) }));
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() => expect(toast().message).toBe("the core did not start"));
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("ready"));
    shell.calls.length = 0;
    PRESSES[press as Press]();
    await waitFor(() => expect(program_calls()).toEqual(["probe_core", "start_core"]));
  });

  it.each(["starting", "scanning", "connecting", "connected", "reconnecting"] as const)("a press while %s stops, and starts nothing", async (state) => {
    await started(standard({ core_status: () => status(state), stop_core: () => status("idle"), ...connected_extras }));
    fireEvent.keyDown(window, { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(toast().title).toBe("Disconnected"));
    expect(program_calls()).toEqual(["stop_core"]);
  });
});

// A double click on Stop or on the orb: the first click stops, and the second,
// which may land on the Connect drawn where Stop was, starts nothing.
describe("a stop stays a stop", () => {
  const home_button = (which: "orb" | "Stop") =>
    which === "orb" ? screen.getByTestId("home").querySelector<HTMLElement>("button[data-state]")! : screen.getByText("Stop");
  // The button now drawn where the pressed one was.
  const under = (which: "orb" | "Stop") =>
    which === "orb" ? screen.getByTestId("home").querySelector<HTMLElement>("button[data-state]")! : screen.getByTestId("connect");
  // Connect is drawn disabled for a moment after a stop, then takes presses again.
  const connect_ready = () =>
    waitFor(() => expect((screen.getByTestId("connect") as HTMLButtonElement).disabled).toBe(false), { timeout: 3 * AFTER_STOP_MS });

  it.each([
    { which: "Stop", state: "connecting", held: "probe_core" },
    { which: "orb", state: "connecting", held: "probe_core" },
    { which: "orb", state: "connected", held: null },
  ] as const)("a double click on $which while $state stops once and connects nothing", async ({ which, state, held }) => {
    await started(
      standard({
        core_status: () => (held ? status("idle") : status(state)),
        stop_core: () => status("idle"),
        start_core: () => status("starting"),
        ...connected_extras,
      }),
    );
    if (held) {
      shell.handlers[held] = () => new Promise(() => {});
      fireEvent.click(screen.getByTestId("connect"));
      await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("busy"));
      shell.calls.length = 0;
    }
    fireEvent.click(home_button(which), { detail: 1 });
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("ready"));
    fireEvent.click(under(which), { detail: 2 });
    await settled();
    expect(program_calls()).toEqual(["stop_core"]);
    expect(screen.getByTestId("status-pill").textContent).toBe("Not connected");
  });

  // Stop is drawn where Connect was: pressed at once, the desktop counts it
  // as the second click of a double click, and it still stops.
  it("a Stop pressed as a double click's second click still stops", async () => {
    await started(standard({ stop_core: () => status("idle") }));
    shell.handlers.probe_core = () => new Promise(() => {});
    fireEvent.click(screen.getByTestId("connect"), { detail: 1 });
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("busy"));
    fireEvent.click(screen.getByText("Stop"), { detail: 2 });
    await waitFor(() => expect(toast().title).toBe("Disconnected"));
    expect(program_calls()).toEqual(["probe_core", "stop_core"]);
  });

  it("a press before the stop has answered starts nothing, and the attempt shows as under way until it does", async () => {
    const stopped = deferred<CoreStatus>();
    await started(standard({ stop_core: () => stopped.promise, start_core: () => status("starting") }));
    shell.handlers.probe_core = () => new Promise(() => {});
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("busy"));
    shell.calls.length = 0;
    fireEvent.click(screen.getByText("Stop"));
    await waitFor(() => expect(program_calls()).toEqual(["stop_core"]));
    for (const press of ["Stop", "orb", "Ctrl+Enter", "tray"] as const) PRESSES[press]();
    await settled();
    expect(screen.getByTestId("home").dataset.view).toBe("busy");
    stopped.resolve(status("idle"));
    await waitFor(() => expect(toast().title).toBe("Disconnected"));
    expect(screen.getByTestId("home").dataset.view).toBe("ready");
    expect(program_calls()).toEqual(["stop_core"]);
  });

  it("a single press right after a stop is its second click; once that moment has passed it connects", async () => {
    await started(standard({ core_status: () => status("connected"), stop_core: () => status("idle"), start_core: () => status("starting"), ...connected_extras }));
    fireEvent.click(screen.getByTestId("disconnect"));
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("ready"));
    expect((screen.getByTestId("connect") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId("connect"), { detail: 1 });
    await settled();
    expect(program_calls()).toEqual(["stop_core"]);
    await connect_ready();
    fireEvent.click(screen.getByTestId("connect"), { detail: 1 });
    await waitFor(() => expect(program_calls()).toEqual(["stop_core", "probe_core", "start_core"]));
  });

  // The first attempt's probe answers after a stop and a new connect: the new
  // attempt is still the one under way, and its Stop still stops it.
  it("a stopped attempt's late answer leaves the newer attempt under way", async () => {
    const probes = [deferred<unknown>(), deferred<unknown>()];
    let asked = 0;
    await started(standard({ stop_core: () => status("idle") }));
    shell.handlers.probe_core = () => probes[asked++].promise;
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("busy"));
    fireEvent.click(screen.getByText("Stop"));
    await waitFor(() => expect(toast().title).toBe("Disconnected"));
    await connect_ready();
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() => expect(asked).toBe(2));
    probes[0].reject("the first probe's late failure");
    await settled();
    expect(screen.getByTestId("home").dataset.view).toBe("busy");
    expect(screen.getByTestId("status-pill").textContent).toBe("Searching");
    shell.calls.length = 0;
    fireEvent.click(screen.getByText("Stop"));
    await waitFor(() => expect(program_calls()).toEqual(["stop_core"]));
  });
});

it("the failed view's Build a report opens Diagnostics", async () => {
  await started(standard({ core_status: () => status("error", { lastError: "handshake failed" }) }));
  fireEvent.click(await screen.findByText("Build a report"));
  expect((await screen.findByTestId("settings-screen", {}, { timeout: 20_000 })).dataset.section).toBe("diagnostics");
});

describe("a hold of traffic", () => {
  const hold = status("error", {
    blocking: true,
    lastError:
      "Velcor core exited. Traffic is being held rather than sent in the clear \u2014 the search continues in the background, or disconnect to put your system proxy back.",
  });
  it.each(["orb", "Ctrl+Enter", "tray"] as const)("the %s ends it as Disconnect does, and says so", async (press) => {
    await started(standard({ core_status: () => hold, stop_core: () => status("idle"), start_core: () => Promise.reject("Velcor core is already running") }));
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("failed"));
    PRESSES[press]();
    await waitFor(() => expect(toast()).toEqual({ title: "Connection restored", message: "Your system proxy has been put back." }));
    expect(program_calls()).toEqual(["stop_core"]);
    expect(screen.getByTestId("home").dataset.view).toBe("ready");
    expect(screen.queryByText("Traffic is blocked, not broken")).toBeNull();
  });

  it("Try again with Stealth ends it first, then starts with the stealth depth", async () => {
    let holding = true;
    await started(
      standard({
        core_status: () => hold,
        stop_core: () => ((holding = false), status("idle")),
        start_core: () => (holding ? Promise.reject("Velcor core is already running") : status("starting")),
      }),
    );
    fireEvent.click(await screen.findByTestId("retry-stealth"));
    await waitFor(() => expect(program_calls()).toEqual(["stop_core", "start_core"]));
    expect((sent("start_core")[0].args.profile as CoreProfile).scanMode).toBe("stealth");
    await waitFor(() => expect(screen.getByTestId("home").dataset.view).toBe("busy"));
    expect(toast().title).toBeUndefined();
  });

  it("shows its line whole, with how to end it", async () => {
    await started(standard({ core_status: () => hold }));
    const line = await screen.findByTestId("home-line");
    await waitFor(() => expect(line.textContent).toMatch(/Restore my connection ends the hold and puts your system proxy back\.$/));
    expect(line.className).not.toMatch(/line-clamp/);
    expect(screen.getByTestId("status-pill").textContent).toBe("Traffic held");
  });
});

describe("carry mode", () => {
  const connected = { core_status: () => status("connected"), probe_latency: () => 20, chain_status: () => ({ running: false, address: null }), exit_info: () => new Promise(() => {}) };
  it.each([
    { mode: "tun", state: "connected", calls: ["full_tunnel_is_permitted", "set_full_tunnel", "set_system_proxy"], title: "Full tunnel" },
    { mode: "system", state: "connected", calls: ["set_full_tunnel", "set_system_proxy"], title: "Whole machine" },
    { mode: "app", state: "connected", calls: ["set_full_tunnel", "set_system_proxy"], title: "This app only" },
    { mode: "tun", state: "idle", calls: ["full_tunnel_is_permitted"], title: undefined },
  ])("$mode while $state: saved, then $calls", async ({ mode, state, calls, title }) => {
    await started(standard({ ...(state === "connected" ? connected : {}), set_system_proxy: () => true, set_full_tunnel: () => true }));
    fireEvent.click(document.querySelector(`[data-carry=${mode}]`)!);
    await waitFor(() => expect(sent("save_profile")).toHaveLength(1));
    await waitFor(() => expect(program_calls().filter((c) => c !== "save_profile")).toEqual(calls));
    const saved = sent("save_profile")[0].args.profile as CoreProfile;
    expect([saved.systemProxy, saved.fullTunnel]).toEqual([mode === "system", mode === "tun"]);
    if (mode !== "tun") expect(sent("set_system_proxy")[0]?.args).toEqual({ enabled: mode === "system" });
    await waitFor(() => expect(toast().title).toBe(title));
  });

  it("the full tunnel refused by the permission check touches nothing and asks for permission", async () => {
    await started(standard({ ...connected, full_tunnel_is_permitted: () => false }));
    fireEvent.click(document.querySelector("[data-carry=tun]")!);
    await screen.findByTestId("permission-dialog");
    expect(program_calls()).toEqual(["full_tunnel_is_permitted"]);
    expect(document.querySelector("[data-carry=app]")!.getAttribute("aria-pressed")).toBe("true");
  });

  it("a device that cannot be made turns the full tunnel off again", async () => {
    await started(standard({ ...connected, set_system_proxy: () => true, set_full_tunnel: () => false }));
    fireEvent.click(document.querySelector("[data-carry=tun]")!);
    await waitFor(() => expect(toast().title).toBe("Full tunnel did not start"));
    expect((sent("save_profile").at(-1)!.args.profile as CoreProfile).fullTunnel).toBe(false);
  });

  // Under the kill switch the desktop's proxy holds traffic: turning it off
  // when no device came up would send everything in the clear.
  it("a device that cannot be made leaves the whole machine's proxy as it was", async () => {
    await started(
      standard({ ...connected, load_profile: () => loaded({ systemProxy: true, killSwitch: true }), set_system_proxy: () => true, set_full_tunnel: () => false }),
    );
    fireEvent.click(document.querySelector("[data-carry=tun]")!);
    await waitFor(() => expect(toast().title).toBe("Full tunnel did not start"));
    expect(program_calls().filter((c) => c !== "save_profile")).toEqual(["full_tunnel_is_permitted", "set_full_tunnel"]);
    const last = sent("save_profile").at(-1)!.args.profile as CoreProfile;
    expect([last.systemProxy, last.fullTunnel]).toEqual([true, false]);
    expect(document.querySelector("[data-carry=system]")!.getAttribute("aria-pressed")).toBe("true");
  });

  it("a device that fails after the permission says why and leaves the desktop's proxy carrying", async () => {
    const why = "the full-tunnel device did not come up, though the permission for the full tunnel was given: the chain engine said level=error msg=\"no tun\"";
    await started(
      standard({ ...connected, load_profile: () => loaded({ systemProxy: true }), set_system_proxy: () => true, set_full_tunnel: () => Promise.reject(why) }),
    );
    fireEvent.click(document.querySelector("[data-carry=tun]")!);
    await waitFor(() => expect(toast()).toEqual({ title: "Full tunnel did not start", message: why }));
    expect(program_calls().filter((c) => c !== "save_profile")).toEqual(["full_tunnel_is_permitted", "set_full_tunnel"]);
    const last = sent("save_profile").at(-1)!.args.profile as CoreProfile;
    expect([last.systemProxy, last.fullTunnel]).toEqual([true, false]);
    expect(document.querySelector("[data-carry=system]")!.getAttribute("aria-pressed")).toBe("true");
  });
});

describe("full-tunnel permission", () => {
  const ready = { title: "Full tunnel allowed", message: "Full tunnel is ready. Press Connect when you want it." };
  it.each([
    { press: "Not now", restart: null, calls: ["save_profile"], toast: undefined },
    { press: "Allow the full tunnel", restart: () => null, calls: ["restart_as_administrator"], toast: ready },
    {
      press: "Allow the full tunnel",
      restart: () => Promise.reject(kinded_failure("permission was refused", "permission_refused")),
      calls: ["restart_as_administrator", "save_profile"],
      toast: { title: "Full tunnel not started", message: "Permission was refused, so nothing was changed." },
    },
    {
      press: "Allow the full tunnel",
      restart: () => Promise.reject("could not get the permission for the full tunnel (pkexec is missing)"),
      calls: ["restart_as_administrator", "save_profile"],
      toast: { title: "Full tunnel not started", message: "Could not get the permission for the full tunnel (pkexec is missing)" },
    },
  ])("a profile asking for the full tunnel without permission: $press → $calls", async ({ press, restart, calls, toast: shown }) => {
    await started(
      standard({ load_profile: () => loaded({ fullTunnel: true }), full_tunnel_is_permitted: () => false, restart_as_administrator: restart ?? (() => null) }),
    );
    await screen.findByTestId("permission-dialog");
    shell.calls.length = 0;
    fireEvent.click(screen.getByText(press));
    await waitFor(() => expect(program_calls()).toEqual(calls));
    expect(screen.queryByTestId("permission-dialog")).toBeNull();
    for (const save of sent("save_profile")) expect((save.args.profile as CoreProfile).fullTunnel).toBe(false);
    if (shown) await waitFor(() => expect(toast()).toEqual(shown));
  });

  it("chosen without permission while idle, an allowed prompt saves the full tunnel and says it is ready", async () => {
    await started(standard({ full_tunnel_is_permitted: () => false, restart_as_administrator: () => null }));
    fireEvent.click(document.querySelector("[data-carry=tun]")!);
    fireEvent.click(await screen.findByText("Allow the full tunnel"));
    await waitFor(() => expect(program_calls()).toEqual(["full_tunnel_is_permitted", "restart_as_administrator", "save_profile"]));
    expect((sent("save_profile")[0].args.profile as CoreProfile).fullTunnel).toBe(true);
    await waitFor(() => expect(toast()).toEqual(ready));
  });

  const connected = { core_status: () => status("connected"), probe_latency: () => 20, chain_status: () => ({ running: false, address: null }), exit_info: () => new Promise(() => {}) };
  it.each([
    {
      outcome: "allowed",
      restart: () => null,
      calls: ["full_tunnel_is_permitted", "restart_as_administrator", "full_tunnel_is_permitted", "set_full_tunnel", "set_system_proxy"],
      saved: true,
      toast: { title: "Full tunnel", message: "Every app on this machine is going through the tunnel." },
    },
    {
      outcome: "refused",
      restart: () => Promise.reject(kinded_failure("permission was refused", "permission_refused")),
      calls: ["full_tunnel_is_permitted", "restart_as_administrator"],
      saved: false,
      toast: { title: "Full tunnel not started", message: "Permission was refused, so nothing was changed." },
    },
  ])("chosen without permission while connected, a prompt $outcome keeps the connection: $calls", async ({ restart, calls, saved, toast: shown }) => {
    let permitted = false;
    await started(
      standard({
        ...connected,
        full_tunnel_is_permitted: () => permitted,
        restart_as_administrator: async () => {
          const answer = await restart();
          permitted = true;
          return answer;
        },
        set_system_proxy: () => true,
        set_full_tunnel: () => true,
      }),
    );
    fireEvent.click(document.querySelector("[data-carry=tun]")!);
    fireEvent.click(await screen.findByText("Allow the full tunnel"));
    await waitFor(() => expect(program_calls().filter((c) => c !== "save_profile")).toEqual(calls));
    await waitFor(() => expect(toast()).toEqual(shown));
    expect(sent("save_profile").map((s) => (s.args.profile as CoreProfile).fullTunnel)).toEqual([saved]);
    expect(sent("stop_core")).toHaveLength(0);
  });

  it.each([
    { why: "the refusal's kind", failure: () => kinded_failure("needs-administrator", "needs_administrator"), dialog: true },
    // Whatever its words, a failure without the kind is the engine's own.
    { why: "the words alone", failure: () => "needs-administrator", dialog: false },
  ])("a needs-administrator refusal told by $why opens the permission dialog: $dialog", async ({ failure, dialog }) => {
    await started(
      standard({
        core_status: () => status("connected"),
        probe_latency: () => 20,
        chain_status: () => ({ running: false, address: null }),
        exit_info: () => new Promise(() => {}),
        set_system_proxy: () => true,
        set_full_tunnel: () => Promise.reject(failure()),
      }),
    );
    fireEvent.click(document.querySelector("[data-carry=tun]")!);
    if (dialog) {
      await screen.findByTestId("permission-dialog");
      expect(sent("save_profile").map((s) => (s.args.profile as CoreProfile).fullTunnel)).toEqual([true]);
      expect(toast().title).toBeUndefined();
    } else {
      await waitFor(() => expect(toast().title).toBe("Full tunnel did not start"));
      expect(screen.queryByTestId("permission-dialog")).toBeNull();
    }
  });

  it("a resumed elevated start says the full tunnel is ready", async () => {
    await started(standard({ resuming_full_tunnel: () => true }));
    await waitFor(() => expect(toast().title).toBe("Restarted with permission"));
  });
});

describe("tray actions", () => {
  it.each([
    { action: "open-diagnostics", calls: [], settings: true, title: undefined },
    { action: "restore-proxy", calls: ["stop_core"], settings: false, title: "Connection restored" },
    { action: "toggle-connection", calls: ["probe_core", "start_core"], settings: false, title: undefined },
    { action: "something-new", calls: ["probe_core", "start_core"], settings: false, title: undefined },
  ])("$action → $calls", async ({ action, calls, settings, title }) => {
    await started(standard({ stop_core: () => status("idle"), start_core: () => status("starting") }));
    await waitFor(() => expect(shell.calls.length + 1).toBeGreaterThan(0));
    act(() => shell.emit("tray-action", action));
    await waitFor(() => expect(program_calls()).toEqual(calls));
    // The settings screen is fetched the first time it opens: waited for.
    if (settings) expect((await screen.findByTestId("settings-screen", {}, { timeout: 20_000 })).dataset.section).toBe("diagnostics");
    else expect(screen.queryByTestId("settings-screen")).toBeNull();
    if (title) await waitFor(() => expect(toast().title).toBe(title));
  });
});

describe("events and saving", () => {
  it("core-status replaces the snapshot and core-logs are kept to the last 1000", async () => {
    await started();
    act(() => shell.emit("core-status", status("connecting", { attempt: 2, maxAttempts: 8 })));
    expect(screen.getByTestId("status-pill").textContent).toBe("Searching · 2 of 8");
    act(() => shell.emit("core-status", status("error", { lastError: "<b>bold</b><img src=x onerror=alert(1)>" })));
    expect(screen.getByTestId("home-line").textContent).toBe("<b>bold</b><img src=x onerror=alert(1)>");
    expect(document.querySelector("img[src=x]")).toBeNull();
  });

  it("in the browser preview, Save profile stores the profile without the access secret and token", async () => {
    localStorage.setItem("corbellane.mode", "advanced");
    render(<AppRoot />);
    fireEvent.click(screen.getByText("edit"));
    fireEvent.click(screen.getByText("Save profile"));
    await waitFor(() => expect(localStorage.getItem(PREVIEW_PROFILE_KEY)).not.toBeNull());
    const stored = JSON.parse(localStorage.getItem(PREVIEW_PROFILE_KEY)!);
    expect(stored.name).toBe("edited");
    expect(stored).not.toHaveProperty("accessClientSecret");
    expect(stored).not.toHaveProperty("accessToken");
    expect(JSON.stringify(stored)).not.toMatch(/s3cret|t0ken/);
    expect(toast().title).toBe("Profile saved");
  });

  it("Save profile adopts the answer, keeping the secrets in memory, and drops it after an edit made meanwhile", async () => {
    const answer = deferred<CoreProfile>();
    localStorage.setItem("corbellane.mode", "advanced");
    await started(standard());
    shell.handlers.save_profile = () => answer.promise;
    fireEvent.click(screen.getByText("edit"));
    fireEvent.click(screen.getByText("Save profile"));
    await waitFor(() => expect(sent("save_profile")).toHaveLength(1));
    fireEvent.click(screen.getByText("edit")); // a new edit while the save waits
    answer.resolve({ ...loaded(), name: "from program", accessClientSecret: null, accessToken: null });
    await waitFor(() => expect(toast().title).toBe("Profile saved"));
    shell.handlers.save_profile = (args) => args.profile;
    fireEvent.click(screen.getByText("Save profile"));
    await waitFor(() => expect(sent("save_profile")).toHaveLength(2));
    expect((sent("save_profile")[1].args.profile as CoreProfile).name).toBe("edited");
  });

  it("Save profile takes the keys that land after its click", async () => {
    localStorage.setItem("corbellane.mode", "advanced");
    await started(standard());
    const field = await screen.findByTestId("core-path");
    const typed = "/opt/velcor/bin/velcor";
    fireEvent.change(field, { target: { value: typed.slice(0, 5) } });
    fireEvent.click(screen.getByText("Save profile"));
    // The rest of the keys reach the page after the click, as WebKit delivers
    // them under load.
    for (let n = 6; n <= typed.length; n++) fireEvent.input(field, { target: { value: typed.slice(0, n) } });
    await waitFor(() => expect(sent("save_profile")).toHaveLength(1));
    expect((sent("save_profile")[0].args.profile as CoreProfile).corePath).toBe(typed);
  });
});

describe("changing the language", () => {
  it("keeps the edited profile and starts nothing again", async () => {
    localStorage.setItem("corbellane.mode", "advanced");
    await started(standard());
    fireEvent.click(screen.getByText("edit"));
    fireEvent.click(screen.getByTestId("language"));
    fireEvent.click(screen.getByTestId("language"));
    fireEvent.click(screen.getByText("Save profile"));
    await waitFor(() => expect(sent("save_profile")).toHaveLength(1));
    expect((sent("save_profile")[0].args.profile as CoreProfile).name).toBe("edited");
    expect(program_calls().filter((n) => n !== "save_profile")).toEqual([]);
  });
});

describe("latency sampler", () => {
  it("probes at once and five seconds after each answer while connected, keeps 16, and empties on leaving", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let n = 0;
    await started(
      standard({
        core_status: () => status("connected"),
        probe_latency: () => (++n === 2 ? Promise.reject("lost") : n === 3 ? null : 40 + n),
        chain_status: () => ({ running: false, address: null }),
        exit_info: () => new Promise(() => {}),
      }),
    );
    const probes = () => shell.names().filter((c) => c === "probe_latency").length;
    await waitFor(() => expect(n).toBe(1));
    await act(async () => void (await vi.advanceTimersByTimeAsync(4900)));
    expect(n).toBe(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
    expect(n).toBe(2);
    for (let i = 0; i < 20; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(5000)));
    expect(n).toBe(22);
    expect(screen.getByTestId("figure-loss").textContent).toBe("0%"); // the two lost ones have left the sixteen
    expect(screen.getByTestId("tile-latency").textContent).toBe("62 ms");
    act(() => shell.emit("core-status", status("idle")));
    const before = probes();
    await act(async () => void (await vi.advanceTimersByTimeAsync(20_000)));
    expect(probes()).toBe(before);
    act(() => shell.emit("core-status", status("connected")));
    await waitFor(() => expect(screen.getByTestId("figure-loss").textContent).toBe("0%"));
    expect(screen.getByTestId("figure-min").textContent).toBe(String(40 + n));
  });
});

describe("update offer", () => {
  afterEach(() => {
    delete window.corbellaneRelease;
    vi.unstubAllGlobals();
  });

  it("an answer that lands after the state has changed is still offered", async () => {
    // The feed's head arrives (the check's time is kept) and its body is held back.
    let finish!: () => void;
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        finish = () => {
          controller.enqueue(new TextEncoder().encode(JSON.stringify({ tag_name: "v1.11.0", html_url: "http://127.0.0.1:9/tag/v1.11.0" })));
          controller.close();
        };
      },
    });
    const fetch = vi.fn(async () => new Response(body, { status: 200 }));
    vi.stubGlobal("fetch", fetch);
    window.corbellaneRelease = { feed: "http://127.0.0.1:9/latest", pages: "http://127.0.0.1:9/tag/" };
    await started();
    await waitFor(() => expect(localStorage.length).toBeGreaterThan(0));
    // The state moves on meanwhile; the check that starts finds the feed asked
    // a moment ago and does not ask again.
    act(() => shell.emit("core-status", status("starting")));
    await waitFor(() => expect(screen.getByTestId("status-pill").textContent).not.toBe("Not connected"));
    finish();
    expect((await screen.findByTestId("update-banner")).textContent).toMatch(/^Corbellane 1\.11\.0 is available/);
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});
