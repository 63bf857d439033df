// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { IDLE_STATUS, OUTSIDE_SHELL_MESSAGE, page_default_profile, type CoreProfile, type CoreStatus, type RaceResult } from "../../../client";
import { deferred, install_fake_shell, kinded_failure, type FakeShell, type Handler } from "../../../root/fake_shell";
import type { Clock } from "./clock";
import { forget_way_out_search } from "./search_store";
import { WayOutCard } from "./WayOutCard";
import { chain_label, format_elapsed, list_ways_out, way_budget_ms } from "./ways";

// A clock that moves only when told to (or when the search sleeps), firing
// the timers that fall due on the way.
function virtual_clock() {
  let time = 1_000_000;
  let next_id = 1;
  const timers = new Map<number, { at: number; fn: () => void; every: number | null }>();
  const advance = (ms: number) => {
    const end = time + ms;
    for (;;) {
      const due = [...timers.entries()].filter(([, x]) => x.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, timer] = due;
      time = timer.at;
      if (timer.every == null) timers.delete(id);
      else timer.at += timer.every;
      timer.fn();
    }
    time = end;
  };
  const add = (ms: number, fn: () => void, every: number | null) => {
    const id = next_id++;
    timers.set(id, { at: time + ms, fn, every });
    return () => void timers.delete(id);
  };
  const clock: Clock & { advance: (ms: number) => void } = {
    now: () => time,
    sleep: async (ms) => advance(ms),
    after: (ms, fn) => add(ms, fn, null),
    every: (ms, fn) => add(ms, fn, ms),
    advance,
  };
  return clock;
}

const status = (state: CoreStatus["state"], lastError: string | null = null): CoreStatus => ({ ...IDLE_STATUS, state, lastError });

let shell: FakeShell | null = null;
let clock = virtual_clock();

function mount(handlers: Record<string, Handler> | null, initial: Partial<CoreProfile> = {}) {
  clock = virtual_clock();
  shell = handlers ? install_fake_shell({ stop_core: () => status("idle"), ...handlers }) : null;
  let held: CoreProfile = { ...page_default_profile(), ...initial };
  let edit: (fields: Partial<CoreProfile>) => void = () => {};
  function Root() {
    const [profile, setProfile] = useState(held);
    held = profile;
    edit = (fields) => act(() => setProfile((p) => ({ ...p, ...fields })));
    return <WayOutCard profile={profile} onChange={(next) => setProfile((c) => (typeof next === "function" ? next(c) : next))} clock={clock} />;
  }
  const view = render(<Root />);
  return { latest: () => held, edit: (fields: Partial<CoreProfile>) => edit(fields), view };
}

const sent = (cmd: string) => shell!.calls.filter((c) => c.cmd === cmd);
const rows = () => screen.queryAllByTestId("search-row").map((r) => `${r.dataset.outcome} ${r.textContent!.slice(1)}`);
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const search_done = () => waitFor(() => expect(screen.getByRole("button", { name: "Find one that works" })).toBeTruthy());
const ALL = ["velcor", "psiphon", "tor"];

afterEach(() => {
  cleanup();
  forget_way_out_search();
  shell?.remove();
  shell = null;
});

describe("ways out and budgets", () => {
  it("lists the singles, then the six pairs, each pair only when both carriers are here", () => {
    const label = (t: string) => t;
    expect(list_ways_out(null).map((w) => chain_label(w, label))).toEqual([
      "Velcor",
      "Psiphon",
      "Tor",
      "Velcor → Psiphon",
      "Velcor → Tor",
      "Psiphon → Velcor",
      "Psiphon → Tor",
      "Tor → Velcor",
      "Tor → Psiphon",
    ]);
    expect(list_ways_out(["velcor", "tor"]).map((w) => chain_label(w, label))).toEqual(["Velcor", "Tor", "Velcor → Tor", "Tor → Velcor"]);
    expect(way_budget_ms({ first: "velcor", second: "psiphon" }, page_default_profile())).toBe(185_000 + 330_000);
    expect(way_budget_ms({ first: "velcor", second: "tor" }, page_default_profile())).toBe(380_000);
  });

  it.each([
    [ALL, "balanced", 53],
    [ALL, "turbo", 47],
    [ALL, "thorough", 67],
    [ALL, "no-such-mode", 53],
    [["velcor"], "balanced", 4],
    [null, "balanced", 53],
  ])("with %j and scan mode %s the worst case reads %d minutes", async (available, scanMode, minutes) => {
    mount({ carriers_available: () => (available === null ? Promise.reject("unavailable") : available) }, { scanMode, startupSecs: 30 });
    await waitFor(() => expect(sent("carriers_available")).toHaveLength(1));
    await waitFor(() =>
      expect(screen.getByTestId("search-note").textContent).toBe(`Worst case ${minutes} minutes, if nothing gets out at all — and seconds when the first one does.`),
    );
    if (available?.length === 1) expect(within(screen.getByTestId("first-hop")).getAllByRole("button")).toHaveLength(1);
  });

  it.each([
    [7, "0:07"],
    [750, "12:30"],
    [0, "0:00"],
  ])("%d seconds show as %s", (s, text) => expect(format_elapsed(s)).toBe(text));
});

describe("carrier choice", () => {
  it("a first hop equal to the second leaves one hop; Tor behind another hop takes no bridges", () => {
    const { latest } = mount(null, { carriers: { first: "velcor", second: "tor" } });
    expect(screen.getByTestId("tor-second-hop")).toBeTruthy();
    expect(screen.queryByText("Bridges")).toBeNull();
    expect(screen.getByTestId("no-udp-note")).toBeTruthy();
    fireEvent.click(within(screen.getByTestId("first-hop")).getByText("Tor"));
    expect(latest().carriers).toEqual({ first: "tor", second: null });
    expect(screen.getByText("Bridges")).toBeTruthy();
    fireEvent.click(within(screen.getByTestId("second-hop")).getByText("Velcor"));
    expect(latest().carriers).toEqual({ first: "tor", second: "velcor" });
    expect(screen.getByTestId("velcor-second-note")).toBeTruthy();
    expect(screen.getByTestId("way-out-summary").textContent).toContain("Tor → Velcor");
  });
});

describe("the way-out search", () => {
  const lanes = (...list: [string, "carried" | "failed", string | null][]): RaceResult["lanes"] =>
    list.map(([carrier, outcome, detail]) => ({ carrier: carrier as "velcor", transport: null, outcome, detail, seconds: 3 }));

  it("marks the singles from the race: any carried lane of a carrier connects its row, a missing lane stays pending", async () => {
    mount({
      carriers_available: () => ALL,
      race_carriers: () => ({
        winner: { carrier: "velcor" },
        lanes: lanes(["velcor", "carried", "h2 carried"], ["psiphon", "failed", "no tunnel in 300 s"], ["velcor", "failed", "h3 timed out"]),
      }),
      start_core: () => status("connected"),
    });
    await waitFor(() => expect(sent("carriers_available")).toHaveLength(1));
    press("Find one that works");
    await search_done();
    expect(rows()).toEqual([
      "connected Velcor — carrying traffic",
      "failed Psiphon — no tunnel in 300 s",
      "pending Tor — still running when another answered",
      ...["Velcor → Psiphon", "Velcor → Tor", "Psiphon → Velcor", "Psiphon → Tor", "Tor → Velcor", "Tor → Psiphon"].map((l) => `pending ${l}`),
    ]);
    expect(sent("start_core")).toHaveLength(1);
    expect(screen.queryByTestId("search-error")).toBeNull();
  });

  it("starts the winner with its own endpoint mode and lays only its fields over the profile as edited meanwhile", async () => {
    const race = deferred<RaceResult>();
    const { latest, edit } = mount(
      {
        carriers_available: () => ["velcor"],
        race_carriers: () => race.promise,
        start_core: () => status("connected"),
      },
      { endpointMode: "automatic", carriers: { first: "tor", second: null } },
    );
    await waitFor(() => expect(sent("carriers_available")).toHaveLength(1));
    press("Find one that works");
    await waitFor(() => expect(sent("race_carriers")).toHaveLength(1));
    expect(rows()).toEqual(["trying Velcor"]);
    edit({ name: "edited meanwhile", dns: ["9.9.9.9"] });
    race.resolve({
      winner: { carrier: "velcor", protocol: "masque", masqueTransport: "h3", endpointMode: "custom-only", peer: "162.159.192.7:443" },
      lanes: lanes(["velcor", "carried", null]),
    });
    await search_done();
    const started = sent("start_core")[0].args.profile as CoreProfile;
    expect(started).toMatchObject({ endpointMode: "custom-only", peer: "162.159.192.7:443", masqueTransport: "h3", carriers: { first: "velcor", second: null } });
    expect(latest()).toMatchObject({
      name: "edited meanwhile",
      dns: ["9.9.9.9"],
      endpointMode: "automatic",
      peer: "162.159.192.7:443",
      masqueTransport: "h3",
      carriers: { first: "velcor", second: null },
    });
  });

  // A start answers while the core is still starting: the row and the
  // search wait for it to carry.
  it("the winner's row says it carries, and the search ends, only once its connection does", async () => {
    const asked = deferred<CoreStatus>();
    let polls = 0;
    mount({
      carriers_available: () => ["velcor"],
      race_carriers: () => ({ winner: { carrier: "velcor" }, lanes: lanes(["velcor", "carried", null]) }),
      start_core: () => status("starting"),
      core_status: () => (++polls === 1 ? status("connecting") : asked.promise),
    });
    await waitFor(() => expect(sent("carriers_available")).toHaveLength(1));
    press("Find one that works");
    await waitFor(() => expect(polls).toBe(2));
    expect(rows()).toEqual(["trying Velcor"]);
    expect(screen.getByRole("button", { name: "Stop searching" })).toBeTruthy();
    asked.resolve(status("connected"));
    await search_done();
    expect(rows()).toEqual(["connected Velcor — carrying traffic"]);
  });

  it("a winner that does not start says why and the pairs are tried", async () => {
    let starts = 0;
    const { latest } = mount({
      carriers_available: () => ["velcor", "tor"],
      race_carriers: () => ({ winner: { carrier: "tor" }, lanes: lanes(["velcor", "failed", "blocked"], ["tor", "carried", null]) }),
      start_core: () => (starts++ === 0 ? Promise.reject("tor is missing from this installation") : status("starting")),
      core_status: () => status("connected"),
      probe_carrier: () => null,
    });
    await waitFor(() => expect(sent("carriers_available")).toHaveLength(1));
    press("Find one that works");
    await search_done();
    expect(rows()).toEqual(["failed Velcor — blocked", "failed Tor — tor is missing from this installation", "connected Velcor → Tor — carrying traffic", "pending Tor → Velcor"]);
    expect(screen.getByTestId("search-error").textContent).toBe("tor is missing from this installation");
    expect(latest().carriers).toEqual({ first: "velcor", second: "tor" });
    expect((sent("start_core")[1].args.profile as CoreProfile).carriers).toEqual({ first: "velcor", second: "tor" });
  });

  type Script = { start: Handler; status: Handler; probe?: Handler };
  it.each<[string, Script, string, string]>([
    ["refused as unsupported", { start: () => Promise.reject(kinded_failure("this profile already dials through a proxy of your own", "unsupported_pair")), status: () => status("idle") }, "skipped", "this profile already dials through a proxy of your own"],
    ["refused in the same words but of no kind", { start: () => Promise.reject("this profile already dials through a proxy of your own"), status: () => status("idle") }, "failed", "this profile already dials through a proxy of your own"],
    ["connected but never proven", { start: () => status("starting"), status: () => status("connected"), probe: () => "the exit did not answer" }, "failed", "connected, but nothing proved who it was through it — the exit did not answer (380s)"],
    ["a probe that cannot run", { start: () => status("starting"), status: () => status("connected"), probe: () => Promise.reject("x") }, "failed", "connected, but nothing proved who it was through it — the probe could not run (380s)"],
    ["never connected", { start: () => status("starting"), status: () => status("connecting") }, "failed", "did not connect within its own deadline (380s)"],
    ["status unanswered", { start: () => status("starting"), status: () => Promise.reject("busy") }, "failed", "did not connect within its own deadline (380s)"],
    ["stopped with a reason", { start: () => status("starting"), status: () => status("error", "the carrier chain broke") }, "failed", "the carrier chain broke"],
    ["stopped without one", { start: () => status("starting"), status: () => status("idle") }, "failed", "stopped without saying why"],
  ])("a pair %s ends %s", async (_name, script, outcome, detail) => {
    const stops: number[] = [];
    mount({
      carriers_available: () => ["velcor", "tor"],
      race_carriers: () => ({ winner: null, lanes: lanes(["velcor", "failed", "blocked"], ["tor", "failed", "blocked"]) }),
      start_core: script.start,
      core_status: script.status,
      probe_carrier: script.probe ?? (() => null),
      stop_core: () => {
        stops.push(clock.now());
        return status("idle");
      },
    });
    await waitFor(() => expect(sent("carriers_available")).toHaveLength(1));
    press("Find one that works");
    await search_done();
    expect(rows().slice(2)).toEqual([`${outcome} Velcor → Tor — ${detail}`, `${outcome} Tor → Velcor — ${detail}`]);
    expect(screen.getByTestId("search-error").textContent).toBe("Nothing got out. Every way out was tried; the list above says how each one failed.");
    // A pair that runs out its budget is stopped when the budget ends.
    if (detail.endsWith("(380s)")) expect(stops).toContain(1_000_000 + 380_000);
  });

  it("Stop during a pair stops the core at once; that row stays trying, later ones pending, no error", async () => {
    const pair_start = deferred<CoreStatus>();
    mount({
      carriers_available: () => ["velcor", "tor"],
      race_carriers: () => ({ winner: null, lanes: lanes(["velcor", "failed", null], ["tor", "failed", null]) }),
      start_core: () => pair_start.promise,
      core_status: () => status("connecting"),
    });
    await waitFor(() => expect(sent("carriers_available")).toHaveLength(1));
    press("Find one that works");
    await waitFor(() => expect(sent("start_core")).toHaveLength(1));
    expect(screen.getByTestId("search-note").textContent).toMatch(/^Searching · 0:00 · each carrier is given the time it needs/);
    const stops = sent("stop_core").length;
    press("Stop searching");
    expect(sent("stop_core")).toHaveLength(stops + 1);
    pair_start.resolve(status("starting"));
    await search_done();
    expect(rows().slice(2)).toEqual(["trying Velcor → Tor", "pending Tor → Velcor"]);
    expect(screen.queryByTestId("search-error")).toBeNull();
    expect(sent("core_status")).toHaveLength(0);
  });

  it("a search outlives its card: coming back shows it running, with Stop and its rows, and offers no second one", async () => {
    const race = deferred<RaceResult>();
    const { view, latest } = mount({ carriers_available: () => ["velcor"], race_carriers: () => race.promise, start_core: () => status("connected") });
    await waitFor(() => expect(sent("carriers_available")).toHaveLength(1));
    press("Find one that works");
    await waitFor(() => expect(sent("race_carriers")).toHaveLength(1));
    view.unmount();
    render(<WayOutCard profile={latest()} onChange={() => undefined} clock={clock} />);
    expect(screen.getByRole("button", { name: "Stop searching" })).toBeTruthy();
    expect(rows()).toEqual(["trying Velcor"]);
    race.resolve({ winner: { carrier: "velcor" }, lanes: lanes(["velcor", "carried", null]) });
    await search_done();
    expect(rows()).toEqual(["connected Velcor — carrying traffic"]);
    expect(sent("race_carriers")).toHaveLength(1);
  });

  it("outside the desktop shell every way fails with the shell's message", async () => {
    mount(null);
    press("Find one that works");
    await search_done();
    const shown = rows();
    expect(shown.slice(0, 3)).toEqual(["trying Velcor", "trying Psiphon", "trying Tor"]);
    expect(shown.slice(3).every((r) => r.startsWith("failed ") && r.endsWith(` — ${OUTSIDE_SHELL_MESSAGE}`))).toBe(true);
    expect(screen.getByTestId("search-error").textContent).toBe("Nothing got out. Every way out was tried; the list above says how each one failed.");
  });
});

describe("exit country", () => {
  it("polls Psiphon while the chain holds it, again on every hop change, and never after", async () => {
    const { edit, view } = mount({ carriers_available: () => ALL, psiphon_status: () => ({ availableRegions: ["DE", "NL"] }) }, { carriers: { first: "psiphon", second: null } });
    const polls = () => sent("psiphon_status").length;
    await waitFor(() => expect(polls()).toBe(1));
    expect(within(screen.getByLabelText("Exit country")).getAllByRole("option").map((o) => o.textContent)).toEqual(["Best available", "DE", "NL"]);
    act(() => clock.advance(5_000));
    expect(polls()).toBe(2);
    edit({ carriers: { first: "velcor", second: null } });
    act(() => clock.advance(20_000));
    expect(polls()).toBe(2);
    edit({ carriers: { first: "velcor", second: "psiphon" } });
    expect(polls()).toBe(3);
    edit({ carriers: { first: "tor", second: "psiphon" } });
    expect(polls()).toBe(4);
    view.unmount();
    act(() => clock.advance(20_000));
    expect(polls()).toBe(4);
  });

  it("a chosen country is kept in the profile and sent; a refusal is shown", async () => {
    const { latest } = mount(
      {
        carriers_available: () => ALL,
        psiphon_status: () => ({ availableRegions: ["DE"] }),
        set_psiphon_region: () => Promise.reject("the exit country is a Psiphon setting, and this connection is using Velcor"),
      },
      { carriers: { first: "psiphon", second: null } },
    );
    await waitFor(() => expect(screen.getAllByRole("option")).toHaveLength(2));
    fireEvent.change(screen.getByLabelText("Exit country"), { target: { value: "DE" } });
    expect(latest().psiphon.egressRegion).toBe("DE");
    expect(await screen.findByTestId("exit-country-error")).toBeTruthy();
    expect(sent("set_psiphon_region")[0].args).toEqual({ region: "DE" });
    expect((screen.getByLabelText("Exit country") as HTMLSelectElement).disabled).toBe(false);
  });
});

describe("bridge fetch", () => {
  const country = () => screen.getByLabelText("Country you are connecting from") as HTMLInputElement;
  const fetch_button = () => screen.getByRole("button", { name: "Fetch" }) as HTMLButtonElement;
  const tor = (customBridges: string) => ({ carriers: { first: "tor" as const, second: null }, tor: { bridges: "custom" as const, transport: "obfs4", customBridges } });

  it("takes two letters, upper-cased", () => {
    mount(null, tor(""));
    fireEvent.change(country(), { target: { value: "i" } });
    expect(fetch_button().disabled).toBe(true);
    fireEvent.change(country(), { target: { value: "ir" } });
    expect(country().value).toBe("IR");
    expect(fetch_button().disabled).toBe(false);
    fireEvent.change(country(), { target: { value: "irq" } });
    expect(country().value).toBe("IR");
  });

  it.each([
    ["", ["obfs4 A"], "obfs4 A", "1 bridge added"],
    ["A\n", ["obfs4 B", "obfs4 C", "obfs4 D"], "A\nobfs4 B\nobfs4 C\nobfs4 D", "3 bridges added"],
    ["  A  \n\n", [], "A", "0 bridges added"],
  ])("lines fetched into %j give %j", async (before, lines, after, message) => {
    const { latest } = mount({ carriers_available: () => ALL, fetch_bridges: () => lines }, tor(before));
    fireEvent.change(country(), { target: { value: "ir" } });
    fireEvent.click(fetch_button());
    expect(await screen.findByTestId("bridge-message")).toHaveProperty("textContent", message);
    expect(latest().tor.customBridges).toBe(after);
    expect(sent("fetch_bridges")[0].args).toEqual({ country: "IR" });
  });

  it("a refusal is shown and changes nothing", async () => {
    const { latest } = mount({ carriers_available: () => ALL, fetch_bridges: () => Promise.reject("Tor's bridge service had nothing for ir.") }, tor("A"));
    fireEvent.change(country(), { target: { value: "IR" } });
    fireEvent.click(fetch_button());
    expect((await screen.findByTestId("bridge-error")).textContent).toBe("Tor's bridge service had nothing for ir.");
    expect(latest().tor.customBridges).toBe("A");
    expect(fetch_button().disabled).toBe(false);
  });
});
