import { afterEach, describe, expect, it, vi } from "vitest";
import * as client from "./index";
import { OUTSIDE_SHELL_MESSAGE, page_default_profile, type CoreProfile, type EventRecord } from "./index";

type Answer = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// A stand-in for the window shell: the program's answers come from `answer`;
// the event facility is kept as the shell keeps it.
function fakeShell(answer: Answer = async () => null) {
  const callbacks = new Map<number, (r: EventRecord<unknown>) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let next = 1;
  const channel = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === "plugin:event|listen") {
        const id = next++;
        listeners.set(id, { event: args.event as string, handler: args.handler as number });
        return id;
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(args.eventId as number);
        return null;
      }
      return answer(cmd, args);
    }),
    registerCallback: vi.fn((cb: (r: EventRecord<unknown>) => void) => {
      const id = next++;
      callbacks.set(id, cb);
      return id;
    }),
    unregisterCallback: vi.fn((id: number) => void callbacks.delete(id)),
  };
  (globalThis as { window?: unknown }).window = { corbellane: channel };
  const fire = (event: string, payload: unknown) => {
    for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
  };
  const sent = () => channel.invoke.mock.calls.filter(([cmd]) => !cmd.startsWith("plugin:event|"));
  return { channel, fire, listeners, callbacks, sent };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

const profile = page_default_profile();

describe("outside the desktop shell", () => {
  it("fails every command with the preview message and sends nothing; the two flags answer false", async () => {
    (globalThis as { window?: unknown }).window = {};
    expect(client.in_desktop_shell()).toBe(false);
    await expect(client.probe_core(profile)).rejects.toBe(OUTSIDE_SHELL_MESSAGE);
    await expect(client.queue_profile_save(profile)).rejects.toBe(OUTSIDE_SHELL_MESSAGE);
    await expect(client.subscribe_core_events(() => {}, () => {})).rejects.toBe(OUTSIDE_SHELL_MESSAGE);
    await expect(client.subscribe_tray_actions(() => {})).rejects.toBe(OUTSIDE_SHELL_MESSAGE);
    await expect(client.full_tunnel_is_permitted()).resolves.toBe(false);
    await expect(client.resuming_full_tunnel()).resolves.toBe(false);
  });
});

describe("inside the desktop shell", () => {
  const lan = { enabled: true, port: 1080, username: "", password: "" };
  const chain = page_default_profile().chain;
  // Every command of the program: the wrapper, what it is called with, and
  // the arguments it sends.
  const table: [string, (...a: never[]) => Promise<unknown>, unknown[], Record<string, unknown>][] = [
    ["runtime_info", client.runtime_info, [], {}],
    ["core_status", client.core_status, [], {}],
    ["core_logs", client.core_logs, [], {}],
    ["cancel_scan", client.cancel_scan, [], {}],
    ["carriers_available", client.carriers_available, [], {}],
    ["full_tunnel_is_permitted", client.full_tunnel_is_permitted, [], {}],
    ["resuming_full_tunnel", client.resuming_full_tunnel, [], {}],
    ["restart_as_administrator", client.restart_as_administrator, [], {}],
    ["set_system_proxy", client.set_system_proxy, [true], { enabled: true }],
    ["set_lan_share", client.set_lan_share, [lan], { settings: lan }],
    ["lan_share_status", client.lan_share_status, [], {}],
    ["psiphon_status", client.psiphon_status, [], {}],
    ["psiphon_notices", client.psiphon_notices, [], {}],
    ["tor_status", client.tor_status, [], {}],
    ["tor_log", client.tor_log, [], {}],
    ["start_core", client.start_core, [profile], { profile }],
    ["stop_core", client.stop_core, [], {}],
    ["probe_core", client.probe_core, [profile], { profile }],
    ["load_profile", client.load_profile, [], {}],
    ["save_profile", client.queue_profile_save, [profile], { profile }],
    ["save_report", client.save_report, ["text", "r.txt"], { contents: "text", filename: "r.txt" }],
    ["set_full_tunnel", client.set_full_tunnel, [false], { enabled: false }],
    ["set_chain", client.set_chain, [chain], { settings: chain }],
    ["race_carriers", client.race_carriers, [profile], { profile }],
    ["set_psiphon_region", client.set_psiphon_region, ["DE"], { region: "DE" }],
    ["test_endpoint", client.test_endpoint, [profile, "1.2.3.4:443"], { profile, endpoint: "1.2.3.4:443" }],
    ["scan_endpoints", client.scan_endpoints, [profile], { profile, limit: 8 }],
    ["backup_identity", client.backup_identity, [profile], { profile }],
    ["restore_identity", client.restore_identity, [profile], { profile }],
    ["probe_carrier", client.probe_carrier, [], {}],
    ["probe_latency", client.probe_latency, [], {}],
    ["speed_test", client.speed_test, [], {}],
    ["exit_info", client.exit_info, [], {}],
    ["fetch_bridges", client.fetch_bridges, ["ir"], { country: "ir" }],
    ["chain_status", client.chain_status, [], {}],
    ["chain_nodes", client.chain_nodes, [], {}],
    ["chain_test", client.chain_test, ["sub", "n1"], { source: "sub", node: "n1" }],
    ["chain_select", client.chain_select, ["n1"], { node: "n1" }],
  ];

  it("has a wrapper for each of the program's 38 commands", () => {
    expect(new Set(table.map(([cmd]) => cmd)).size).toBe(38);
  });

  it.each(table)("%s sends its name and arguments and answers the program's value", async (cmd, fn, args, sent) => {
    const shell = fakeShell(async (c) => ({ answered: c }));
    await expect(fn(...(args as never[]))).resolves.toEqual({ answered: cmd });
    expect(shell.sent()).toEqual([[cmd, sent, undefined]]);
  });

  it.each([
    ["a plain string", "Command nope not found"],
    ["an Error", new Error("Command nope not found")],
  ])("hands a failure given as %s on as the plain error text", async (_kind, failure) => {
    fakeShell(() => Promise.reject(failure));
    await expect(client.core_status()).rejects.toBe("Command nope not found");
  });

  it("scan_endpoints sends the caller's limit when given", async () => {
    const shell = fakeShell();
    await client.scan_endpoints(profile, 3);
    expect(shell.sent()[0][1]).toEqual({ profile, limit: 3 });
  });

  it("hands subscribers only the payload, and one removal takes both core listeners away", async () => {
    const shell = fakeShell();
    const statuses: unknown[] = [];
    const batches: unknown[] = [];
    const remove = await client.subscribe_core_events((s) => statuses.push(s), (b) => batches.push(b));
    const events = [...shell.listeners.values()].map((l) => l.event);
    expect(events).toEqual(["core-status", "core-logs"]);
    expect(shell.channel.invoke).toHaveBeenCalledWith(
      "plugin:event|listen",
      expect.objectContaining({ event: "core-status", target: { kind: "Any" } }),
      undefined,
    );
    shell.fire("core-status", { state: "connected" });
    shell.fire("core-logs", [{ message: "hello" }]);
    await remove();
    shell.fire("core-status", { state: "idle" });
    expect(statuses).toEqual([{ state: "connected" }]);
    expect(batches).toEqual([[{ message: "hello" }]]);
    expect(shell.listeners.size).toBe(0);
    expect(shell.callbacks.size).toBe(0);
  });

  it("hears tray actions until removed", async () => {
    const shell = fakeShell();
    const seen: string[] = [];
    const remove = await client.subscribe_tray_actions((a) => seen.push(a));
    shell.fire("tray-action", "open-diagnostics");
    await remove();
    shell.fire("tray-action", "restore-proxy");
    expect(seen).toEqual(["open-diagnostics"]);
  });

  it("opens a link through the shell's opener", async () => {
    const shell = fakeShell();
    await client.open_url("https://github.com/o/r/releases/tag/v2");
    expect(shell.channel.invoke).toHaveBeenCalledWith(
      "plugin:opener|open_url",
      { url: "https://github.com/o/r/releases/tag/v2" },
      undefined,
    );
  });
});

// The two ordered queues: profile saves, and exit-chain applies (each of
// which restarts or stops the engine, so the last one asked must run last).
const QUEUES: { queue: string; send: (name: string) => Promise<unknown>; name_of: (args: Record<string, unknown>) => string }[] = [
  {
    queue: "the save queue",
    send: (name: string) => client.queue_profile_save({ ...profile, name }),
    name_of: (args: Record<string, unknown>) => (args.profile as CoreProfile).name,
  },
  {
    queue: "the chain queue",
    send: (name: string) => client.queue_chain_apply({ ...profile.chain, manual: name }),
    name_of: (args: Record<string, unknown>) => (args.settings as CoreProfile["chain"]).manual,
  },
];

describe.each(QUEUES)("$queue", ({ send, name_of }) => {
  it("sends calls one after another in the order asked, a failed one holding up none behind it", async () => {
    const log: string[] = [];
    const pending: (() => void)[] = [];
    fakeShell((_cmd, args) => {
      const name = name_of(args);
      log.push(`start ${name}`);
      return new Promise((resolve, reject) => {
        pending.push(() => {
          log.push(`end ${name}`);
          if (name === "first") reject("cannot do it: disk full");
          else resolve(true);
        });
      });
    });
    const calls = ["first", "second", "third"].map(send);
    const settled = Promise.allSettled(calls);
    for (let i = 0; i < 3; i++) {
      await vi.waitFor(() => expect(pending.length).toBe(i + 1));
      expect(log.filter((l) => l.startsWith("start")).length).toBe(i + 1); // only one in flight
      pending[i]();
    }
    const outcomes = await settled;
    expect(log).toEqual(["start first", "end first", "start second", "end second", "start third", "end third"]);
    expect(outcomes[0]).toEqual({ status: "rejected", reason: "cannot do it: disk full" });
    expect(outcomes.slice(1).map((o) => o.status)).toEqual(["fulfilled", "fulfilled"]);
  });
});

describe("the save queue's copy", () => {
  it("sends the profile as it was when the save was asked for", async () => {
    const shell = fakeShell(async (_c, args) => args.profile);
    const edited = page_default_profile();
    const saved = client.queue_profile_save(edited);
    edited.name = "changed afterwards";
    edited.dns.push("9.9.9.9");
    edited.chain.sources.push({ name: "s", url: "u", enabled: true });
    const sent = (await saved) as CoreProfile;
    expect(sent).toEqual(page_default_profile());
    expect(shell.sent()[0][1]).toEqual({ profile: page_default_profile() });
  });
});

describe("apply_race_winner", () => {
  const base: CoreProfile = { ...page_default_profile(), carriers: { first: "psiphon", second: "velcor" }, ech: "auto" };
  it.each([
    {
      name: "a winner with only carrier and protocol changes those two",
      winner: { carrier: "velcor" as const, protocol: "wg" },
      changes: { carriers: { first: "velcor", second: null }, protocol: "wg" },
    },
    {
      name: "a winner's none leaves the profile's value",
      winner: { carrier: "tor" as const, ech: null, peer: null, masqueTransport: "h3" },
      changes: { carriers: { first: "tor", second: null }, masqueTransport: "h3" },
    },
    {
      name: "every field the winner fixes is laid over",
      winner: {
        carrier: "velcor" as const,
        masqueTransport: "h3",
        protocol: "masque",
        fragmentClientHello: false,
        ech: "off",
        endpointMode: "custom-first",
        peer: "162.159.192.18:443",
      },
      changes: {
        carriers: { first: "velcor", second: null },
        masqueTransport: "h3",
        protocol: "masque",
        fragmentClientHello: false,
        ech: "off",
        endpointMode: "custom-first",
        peer: "162.159.192.18:443",
      },
    },
  ])("$name", ({ winner, changes }) => {
    const before = JSON.stringify(base);
    expect(client.apply_race_winner(base, winner)).toEqual({ ...base, ...changes });
    expect(JSON.stringify(base)).toBe(before);
  });
});

describe("is_unsupported_pair_error", () => {
  it.each<[string, unknown, boolean]>([
    ["of its kind", new client.KindedError("Velcor cannot register from inside another carrier", "unsupported_pair"), true],
    ["of another kind", new client.KindedError("permission was refused", "permission_refused"), false],
    ["the same words of no kind", "this profile already dials through a proxy of your own", false],
    ["no error text", "", false],
  ])("%s → %s", (_name, error, expected) => {
    expect(client.is_unsupported_pair_error(error)).toBe(expected);
  });
});

describe("a command's failure", () => {
  it.each<[string, unknown, string, string | null]>([
    ["a sentence", "the core is not running", "the core is not running", null],
    ["a sentence with its kind", { text: "the scan was cancelled", kind: "scan_cancelled" }, "the scan was cancelled", "scan_cancelled"],
    ["a kind the page does not know", { text: "it broke", kind: "something_new" }, "it broke", null],
    ["a thrown Error", new Error("channel closed"), "channel closed", null],
  ])("%s reads as its sentence and is told by its kind", async (_name, thrown, text, kind) => {
    fakeShell(() => Promise.reject(thrown));
    const failure = await client.core_status().then(
      () => null,
      (error: unknown) => error,
    );
    expect(String(failure)).toBe(text);
    expect(client.error_text(failure)).toBe(text);
    expect(client.error_kind(failure)).toBe(kind);
  });
});
