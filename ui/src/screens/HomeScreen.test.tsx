// @vitest-environment jsdom
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { IDLE_STATUS, page_default_profile, type CoreInfo, type CoreProfile, type CoreStatus, type ExitInfo } from "../client";
import { install_fake_shell, type FakeShell } from "../root/fake_shell";
import { HomeScreen } from "./HomeScreen";
import { ExitInfoCard } from "./home/ExitInfoCard";
import { format_uptime, transport_label } from "./home/labels";
import { busy_progress } from "./home/StateCards";

const present: CoreInfo = { available: true, path: "/x/velcor", version: "2.3.0", message: "" };
const missing: CoreInfo = { available: false, path: null, version: null, message: "Velcor core was not found." };
let shell: FakeShell | undefined;

afterEach(() => {
  cleanup();
  shell?.remove();
  shell = undefined;
  vi.useRealTimers();
});

function home_view(
  state: CoreStatus["state"],
  probe: CoreInfo,
  more: Partial<CoreStatus> = {},
  profile: Partial<CoreProfile> = {},
  latency: (number | null)[] = [],
) {
  const noop = () => {};
  return (
    <HomeScreen
      snapshot={{ ...IDLE_STATUS, state, ...more }}
      profile={{ ...page_default_profile(), ...profile }}
      probe={probe}
      carry="app"
      latency={latency}
      onCarry={noop}
      onToggle={noop}
      onAdvanced={noop}
      onRetryStealth={noop}
      onReport={noop}
      onProfile={noop}
    />
  );
}

function home(state: CoreStatus["state"], probe: CoreInfo, more: Partial<CoreStatus> = {}, profile: Partial<CoreProfile> = {}) {
  return render(home_view(state, probe, more, profile));
}

const orb = () => document.querySelector<HTMLButtonElement>("button[data-state]")!;

describe("the four views", () => {
  it.each([
    { state: "idle", probe: present, view: "ready", orb: "idle", disabled: false },
    { state: "stopped", probe: present, view: "ready", orb: "idle", disabled: false },
    { state: "idle", probe: missing, view: "ready", orb: "idle", disabled: true },
    { state: "error", probe: missing, view: "failed", orb: "failed", disabled: true },
    // A hold is ended from the orb, core or no core.
    { state: "error", probe: missing, view: "failed", orb: "failed", disabled: false, blocking: true },
    { state: "connecting", probe: missing, view: "busy", orb: "working", disabled: false },
    { state: "reconnecting", probe: missing, view: "busy", orb: "working", disabled: false },
  ] as const)("$state with the core $probe.available: $view, orb $orb, disabled $disabled", ({ state, probe, view, orb: look, disabled, ...more }) => {
    shell = install_fake_shell({ chain_status: () => ({ running: false, address: null }) });
    home(state, probe, { blocking: "blocking" in more });
    expect(screen.getByTestId("home").dataset.view).toBe(view);
    expect(orb().dataset.state).toBe(look);
    expect(orb().disabled).toBe(disabled);
    if (view === "ready") {
      const connect = screen.getByTestId("connect") as HTMLButtonElement;
      expect([connect.textContent, connect.disabled]).toEqual([probe.available ? "Connect" : "Velcor core not found", !probe.available]);
      expect(screen.getByTestId("home-line").textContent).toBe(probe.available ? "Corbellane finds a route that works here." : probe.message);
    }
    if (view === "failed") expect((screen.getByTestId("retry-stealth") as HTMLButtonElement).disabled).toBe(false);
    if (view === "busy") expect(screen.getByText("Stop")).toBeTruthy();
  });

  it.each([
    [0, 25, 2, false],
    [5, 60, 3, true],
    [8, 90, 3, true],
    [12, 90, 3, true],
  ])("attempt %i: progress %i %%, %i steps, attempt line %s", (attempt, progress, steps, line) => {
    home("scanning", present, { attempt, transport: "masque-h3" });
    expect(busy_progress(attempt)).toBe(progress);
    expect(document.querySelectorAll("[data-step]")).toHaveLength(steps);
    expect(screen.queryByTestId("busy-attempt")?.textContent ?? null).toBe(line ? `Attempt ${attempt} of 8.` : null);
    if (attempt > 0) expect(screen.getByText("MASQUE H2 — no reply")).toBeTruthy();
  });

  const chain = (first: "velcor" | "psiphon" | "tor") => ({ carriers: { first, second: null } });
  it.each([
    { way: "Velcor MASQUE", snapshot: { transport: "masque-h2" }, profile: {}, rows: ["Device identity ready", "MASQUE H2 — testing gateways"], note: /two MASQUE transports/ },
    { way: "Psiphon", snapshot: { transport: "psiphon" }, profile: chain("psiphon"), rows: ["Psiphon — finding its way out"], note: /Psiphon has to fetch/ },
    { way: "Tor before it reports", snapshot: { state: "starting" }, profile: { ...chain("tor"), autoRoute: false }, rows: ["Tor — finding its way out"], note: null },
    { way: "the race", snapshot: { statusMessage: "Trying 4 ways out at once" }, profile: { autoRoute: true }, rows: ["Every way out, tried at once"], note: /first way out/ },
    { way: "WireGuard", snapshot: { transport: "wireguard", attempt: 2 }, profile: {}, rows: ["Device identity ready", "WireGuard — testing gateways"], note: null },
  ] as const)("the busy card names $way", ({ snapshot, profile, rows, note }) => {
    home("scanning", present, snapshot, profile);
    expect([...document.querySelectorAll("[data-step]")].map((r) => r.textContent)).toEqual(rows);
    const shown = screen.queryByTestId("busy-note")?.textContent ?? null;
    if (note) expect(shown).toMatch(note);
    else expect(shown).toBeNull();
  });

  it.each([
    { transport: "psiphon", label: "Psiphon" },
    { transport: "tor", label: "Tor" },
    { transport: "masque-h3", label: "MASQUE H3" },
  ])("connected over $transport: the headline and the Transport tile say $label", ({ transport, label }) => {
    shell = install_fake_shell({ chain_status: () => ({ running: false, address: null }), probe_latency: () => 20, exit_info: () => new Promise(() => {}) });
    home("connected", present, { transport });
    expect(screen.getByTestId("home-line").textContent).toMatch(new RegExp(`^${label} · `));
    expect(screen.getByTestId("tile-transport").textContent).toBe(label);
  });

  it.each([
    { profile: { protocol: "wg" }, protocol: "WireGuard", foot: false },
    { profile: { protocol: "masque", masqueTransport: "h3" }, protocol: "MASQUE H3", foot: true },
  ])("What will happen reads the profile: $protocol", ({ profile, protocol, foot }) => {
    home("idle", present, { transport: "masque-h2" }, profile);
    expect(screen.getByTestId("summary-protocol").textContent).toBe(protocol);
    expect(screen.queryByText(/Retries alternate MASQUE H2 and H3/) !== null).toBe(foot);
  });

  // The rows of What will happen, by id, and its two sentences.
  const plan = () => ({
    rows: Object.fromEntries([...document.querySelectorAll("[data-testid^=summary-]")].map((e) => [e.getAttribute("data-testid")!.slice(8), e.textContent])),
    plan: screen.getByTestId("idle-plan").textContent,
    retries: screen.queryByTestId("idle-retries")?.textContent ?? null,
  });
  it.each([
    {
      what: "Tor: its bridges, none of the core's settings",
      profile: { ...chain("tor"), tor: { bridges: "built-in", transport: "snowflake", customBridges: "" } },
      rows: { way: "Tor", bridges: "Built-in · snowflake", proxy: "127.0.0.1:1819" },
    },
    { what: "Psiphon: its exit country", profile: { ...chain("psiphon"), psiphon: { egressRegion: "DE" } }, rows: { way: "Psiphon", exit: "DE", proxy: "127.0.0.1:1819" } },
  ] as const)("What will happen with $what", ({ profile, rows }) => {
    home("idle", present, {}, profile);
    expect(plan().rows).toEqual(rows);
  });

  it.each([
    { autoRoute: true, autoReconnect: true, plan: /^The route is found for you/, retries: /^Retries alternate MASQUE H2 and H3/ },
    { autoRoute: false, autoReconnect: false, plan: /^Find the way out for me is off/, retries: /^Keep me connected is off/ },
  ])("What will happen with the search $autoRoute and keeping connected $autoReconnect", ({ autoRoute, autoReconnect, plan: said, retries }) => {
    home("idle", present, {}, { autoRoute, autoReconnect });
    expect(plan().plan).toMatch(said);
    expect(plan().retries).toMatch(retries);
  });

  // The advice answers the way out that failed: Tor is not helped by the
  // core's search depth, nor by another 180 s at the stealth depth.
  it.each([
    { way: "tor", profile: chain("tor"), first: /^1\s+Turn bridges on in Way out/, stealth: false },
    { way: "tor", profile: { ...chain("tor"), tor: { bridges: "built-in", transport: "obfs4", customBridges: "" } }, first: /^1\s+Ask Tor for new bridges/, stealth: false },
    { way: "psiphon", profile: chain("psiphon"), first: /^1\s+Try again: Psiphon/, stealth: false },
    { way: "masque-h2", profile: {}, first: /^1\s+Switch search depth to Stealth/, stealth: true },
  ] as const)("a failed connect over $way is answered with its own advice", ({ way, profile, first, stealth }) => {
    home("error", present, { transport: way, lastError: "it failed" }, profile);
    const card = screen.getByTestId("error-card");
    expect(card.querySelector("p")!.textContent).toMatch(first);
    expect(/search depth|obfuscation|IPv4/i.test(card.textContent!)).toBe(stealth);
    expect(screen.queryByTestId("retry-stealth") !== null).toBe(stealth);
  });

  // A hold names what it is and the control that ends it; no core settings.
  it.each([
    { retrying: true, line: /tries again every 30 seconds; Restore my connection ends the hold\.$/, step: /every 30 seconds/ },
    { retrying: false, line: /Restore my connection ends the hold and puts your system proxy back\.$/, step: /stopped trying/ },
  ])("a hold that is trying again: $retrying", ({ retrying, line, step }) => {
    home("error", present, {
      blocking: true,
      transport: "masque-h2",
      lastError: "Velcor core exited",
      statusMessage: retrying ? "Traffic is blocked while the tunnel is down · trying again every 30s" : null,
    });
    expect(screen.getByTestId("home-line").textContent).toMatch(line);
    expect(orb().getAttribute("aria-label")).toBe("Traffic held");
    expect(screen.getByTestId("hold-card").textContent).toMatch(step);
    expect(screen.getByTestId("hold-reason").textContent).toBe("Velcor core exited");
    expect(screen.queryByTestId("error-card")).toBeNull();
    expect(screen.getByTestId("home").textContent).not.toMatch(/search depth|disconnect/i);
  });

  it("texts from the program are shown as text, never as markup", () => {
    home("error", present, { lastError: '<img src=x onerror="window.hit=1">failed' });
    expect(screen.getByTestId("home-line").textContent).toBe('<img src=x onerror="window.hit=1">failed');
    expect(document.querySelector("img[src=x]")).toBeNull();
  });
});

describe("connected panel", () => {
  it("shows the edge, the newest round trip falling back to the status, and the uptime ticking each second", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const start = Date.now() - (3600 + 120 + 3) * 1000;
    shell = install_fake_shell({ chain_status: () => ({ running: false, address: null }), exit_info: () => new Promise(() => {}) });
    home("connected", present, { endpoint: "162.159.192.1:443", latencyMs: 41.6, startedAt: start });
    expect(screen.getByTestId("tile-edge").textContent).toBe("162.159.192.1:443");
    expect(screen.getByTestId("tile-latency").textContent).toBe("42 ms");
    expect(screen.getByTestId("tile-uptime").textContent).toBe("1:02:03");
    await act(async () => void (await vi.advanceTimersByTimeAsync(2000)));
    expect(screen.getByTestId("tile-uptime").textContent).toBe("1:02:05");
    expect(screen.getByText("Taking the first measurement…")).toBeTruthy();
  });

  it("keeps the uptime true through the panel's other changes, a new start and a stop", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const start = Date.now() - (3600 + 120 + 3) * 1000;
    shell = install_fake_shell({ chain_status: () => ({ running: false, address: null }), exit_info: () => new Promise(() => {}) });
    const view = (more: Partial<CoreStatus>, latency: (number | null)[] = []) =>
      home_view("connected", present, { endpoint: "162.159.192.1:443", startedAt: start, ...more }, {}, latency);
    const uptime = () => screen.getByTestId("tile-uptime").textContent;
    const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    const { rerender } = render(view({ latencyMs: 40 }));
    await tick(2000);
    // The panel drawn again for a new round trip: the figure neither goes
    // back to the first one drawn nor stops.
    rerender(view({ latencyMs: 55 }, [55]));
    expect(screen.getByTestId("tile-latency").textContent).toBe("55 ms");
    expect(uptime()).toBe("1:02:05");
    await tick(1000);
    expect(uptime()).toBe("1:02:06");
    // A reconnect counts from its own start.
    rerender(view({ startedAt: Date.now() }));
    expect(uptime()).toBe("0:00:00");
    await tick(3000);
    expect(uptime()).toBe("0:00:03");
    // No start: a dash, and the clock of the last one no longer writes.
    rerender(view({ startedAt: null }));
    expect(uptime()).toBe("—");
    await tick(2000);
    expect(uptime()).toBe("—");
  });

  it.each([
    [null, "—"],
    [0, "0:00:05"],
    [-60_000, "0:00:00"],
  ])("format_uptime of a start %s ms before 5 s ago reads %s", (offset, text) => {
    const now = 1_000_000_000;
    expect(format_uptime(offset === null ? null : now - 5000 - offset, now)).toBe(text);
  });

  it.each([
    ["masque-h3", "MASQUE H3"],
    ["wireguard-over-masque-h2", "WireGuard over MASQUE H2"],
    ["something-else", "MASQUE"],
    [null, "MASQUE"],
  ])("transport %s reads %s", (transport, label) => {
    expect(transport_label(transport)).toBe(label);
  });
});

describe("what websites see", () => {
  const answer: ExitInfo = { ip: "104.28.1.1", country: "DE", colo: "", warp: false, gateway: false, chained: true };
  it("shows the address without a colo, the node badge, and retries a failed lookup four times in all", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let calls = 0;
    shell = install_fake_shell({ exit_info: () => (++calls < 4 ? Promise.reject("connect first — there is nothing to look up") : answer) });
    render(<ExitInfoCard address="127.0.0.1:1819" retryMs={2500} />);
    expect(screen.getByTestId("exit-line").textContent).toBe("Checking…");
    for (let i = 0; i < 3; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(2500)));
    await waitFor(() => expect(screen.getByTestId("exit-line").textContent).toBe("104.28.1.1 · DE"));
    expect(calls).toBe(4);
    expect(screen.getByTestId("exit-badge").textContent).toBe("Through your node");
  });

  it("the fourth failure replaces the line and shows no badge", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    shell = install_fake_shell({ exit_info: () => Promise.reject("connect first — there is nothing to look up") });
    render(<ExitInfoCard address="127.0.0.1:1819" retryMs={2500} />);
    for (let i = 0; i < 4; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(2500)));
    expect(screen.getByTestId("exit-line").textContent).toBe("connect first — there is nothing to look up");
    expect(screen.queryByTestId("exit-badge")).toBeNull();
  });
});
