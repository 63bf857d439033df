// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { page_default_profile, type ChainNode, type ChainSettings, type CoreProfile } from "../../client";
import { ToastContext } from "../../kit";
import { deferred, install_fake_shell, type FakeShell, type Handler } from "../../root/fake_shell";
import { ExitChainSection, short_subscription_url, subscription_name, unusable_label } from "./ExitChainSection";

const node = (name: string, source = "manual", extra: Partial<ChainNode> = {}): ChainNode => ({
  name,
  source,
  kind: "vless",
  delay: null,
  unusable: null,
  unusableKind: null,
  ...extra,
});

// The section over a scripted shell: the engine runs when `engine.running`,
// set_chain answers by default with whether the chain is on.
function mount(chain: Partial<ChainSettings> = {}, opts: { connected?: boolean; handlers?: Record<string, Handler>; running?: boolean; nodes?: ChainNode[] } = {}) {
  const engine = { running: opts.running ?? false, nodes: opts.nodes ?? [] };
  const shell = install_fake_shell({
    chain_status: () => ({ running: engine.running, address: engine.running ? "127.0.0.1:1819" : null }),
    chain_nodes: () => engine.nodes,
    set_chain: (args) => (args.settings as ChainSettings).enabled,
    ...opts.handlers,
  });
  let held: CoreProfile = { ...page_default_profile() };
  held.chain = { ...held.chain, ...chain };
  const toast = vi.fn();
  function Root() {
    const [profile, setProfile] = useState(held);
    held = profile;
    return (
      <ToastContext.Provider value={toast}>
        <ExitChainSection
          profile={profile}
          onChange={(next) => setProfile((current) => (typeof next === "function" ? next(current) : next))}
          connected={opts.connected ?? false}
        />
      </ToastContext.Provider>
    );
  }
  render(<Root />);
  return { shell, engine, toast, latest: () => held.chain };
}

const sent = (shell: FakeShell) => shell.calls.filter((c) => c.cmd === "set_chain").map((c) => c.args.settings as ChainSettings);
const button = (name: string) => screen.getByRole("button", { name });

afterEach(() => {
  cleanup();
  delete window.corbellane;
});

describe("subscription texts", () => {
  it.each([
    ["https://sub.example.net:8443/api/v1/client?token=secret", 0, "https://sub.example.net:8443/…", "sub.example.net"],
    ["https://nodes.example.org/abc", 1, "https://nodes.example.org/…", "nodes.example.org"],
    ["not a link", 2, "…", "Subscription 3"],
    ["", 0, "…", "Subscription 1"],
  ])("%s (after %i sources)", (url, count, short, name) => {
    expect(short_subscription_url(url)).toBe(short);
    expect(subscription_name(url, count)).toBe(name);
  });

  it.each([
    ["reality", "not supported"],
    ["quic", "needs WireGuard"],
  ] as const)("an unusable node of kind %s reads %s", (kind, label) => expect(unusable_label(kind)).toBe(label));
});

describe("the switches and the status line", () => {
  it("turning the chain on while disconnected sends it, says to connect first and hides Start now", async () => {
    const { shell, latest } = mount();
    fireEvent.click(screen.getByRole("switch", { name: "Route through a second hop" }));
    await waitFor(() => expect(sent(shell)).toHaveLength(1));
    expect(sent(shell)[0]).toMatchObject({ enabled: true, throughTunnel: true });
    expect(latest().enabled).toBe(true);
    await waitFor(() => expect(screen.getByTestId("chain-status").textContent).toBe("Waiting for the tunnel. Turn off the switch above to run without it."));
    expect(screen.getByTestId("chain-nodes-empty").textContent).toBe("Connect first, or turn off “Dial nodes through the tunnel”.");
    expect(screen.queryByRole("button", { name: "Start now" })).toBeNull();
  });

  it("with the nodes dialled directly Start now shows while disconnected and sends the settings again", async () => {
    const { shell } = mount({ enabled: true, throughTunnel: false, manual: "ss://x@h:1#A" });
    await waitFor(() => expect(shell.names()).toContain("chain_status"));
    fireEvent.click(button("Start now"));
    await waitFor(() => expect(sent(shell)).toEqual([{ ...page_default_profile().chain, enabled: true, throughTunnel: false, manual: "ss://x@h:1#A" }]));
  });

  it("a running engine shows its address; a refused start shows the program's text in the box", async () => {
    const refusal = "add a subscription or a config before turning the chain on";
    const { engine } = mount({ enabled: true }, { connected: true, running: true, handlers: { set_chain: () => Promise.reject(refusal) } });
    await waitFor(() => expect(screen.getByTestId("chain-status").textContent).toBe("Carrying traffic on 127.0.0.1:1819"));
    engine.running = false;
    fireEvent.click(screen.getByRole("switch", { name: "Dial nodes through the tunnel" }));
    await waitFor(() => expect(screen.getByTestId("chain-error").textContent).toBe(`The chain did not start${refusal}`));
    expect(screen.getByTestId("chain-status").textContent).toBe("Switched on, but not running.");
  });
});

describe("subscriptions and pasted configs", () => {
  it("adds, names, shortens, switches and removes subscriptions, sending each change", async () => {
    const { shell, latest } = mount({ enabled: true });
    const field = screen.getByLabelText("Add a subscription");
    expect(button("Add")).toHaveProperty("disabled", true);
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.change(field, { target: { value: " https://sub.example.net:8443/path?token=t " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(sent(shell)).toHaveLength(1));
    expect((field as HTMLInputElement).value).toBe("");
    fireEvent.change(field, { target: { value: "https://b.example.org/x" } });
    fireEvent.click(button("Add"));
    fireEvent.change(field, { target: { value: "no link here" } });
    fireEvent.click(button("Add"));
    await waitFor(() => expect(sent(shell)).toHaveLength(3));
    expect(latest().sources).toEqual([
      { name: "sub.example.net", url: "https://sub.example.net:8443/path?token=t", enabled: true },
      { name: "b.example.org", url: "https://b.example.org/x", enabled: true },
      { name: "Subscription 3", url: "no link here", enabled: true },
    ]);
    const rows = within(screen.getByTestId("subscriptions")).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "sub.example.nethttps://sub.example.net:8443/…",
      "b.example.orghttps://b.example.org/…",
      "Subscription 3…",
    ]);

    fireEvent.click(screen.getByRole("switch", { name: "b.example.org" }));
    fireEvent.click(button("Remove sub.example.net"));
    await waitFor(() => expect(sent(shell)).toHaveLength(5));
    expect(sent(shell)[4].sources).toEqual([
      { name: "b.example.org", url: "https://b.example.org/x", enabled: false },
      { name: "Subscription 3", url: "no link here", enabled: true },
    ]);
  });

  it("typing configs sends nothing; Apply sends them", async () => {
    const { shell, latest } = mount({ enabled: true });
    await waitFor(() => expect(shell.names()).toContain("chain_status"));
    fireEvent.change(screen.getByLabelText("Configs pasted by hand"), { target: { value: "vless://a@h:1#A\ntrojan://b@h:2#B" } });
    expect(latest().manual).toBe("vless://a@h:1#A\ntrojan://b@h:2#B");
    expect(sent(shell)).toEqual([]);
    fireEvent.click(button("Apply"));
    await waitFor(() => expect(sent(shell).map((s) => s.manual)).toEqual(["vless://a@h:1#A\ntrojan://b@h:2#B"]));
  });
});

describe("applies are queued", () => {
  it("a change made while an apply is under way waits for it and builds on it, so the newest settings run last", async () => {
    const held = deferred<boolean>();
    let first = true;
    const { shell } = mount(
      { enabled: true, manual: "ss://x@h:1#A" },
      { connected: true, handlers: { set_chain: () => (first ? ((first = false), held.promise) : true) } },
    );
    fireEvent.click(screen.getByRole("switch", { name: "Dial nodes through the tunnel" }));
    await waitFor(() => expect(sent(shell)).toHaveLength(1));
    fireEvent.click(screen.getByRole("switch", { name: "Route through a second hop" }));
    fireEvent.click(button("Apply")); // disabled while starting: nothing more is asked
    await act(async () => {});
    expect(sent(shell)).toHaveLength(1); // the second waits for the first
    expect(screen.getByTestId("chain-nodes-empty")).toBeTruthy();
    await act(async () => held.resolve(true));
    await waitFor(() => expect(sent(shell)).toHaveLength(2));
    expect(sent(shell).map((s) => [s.enabled, s.throughTunnel])).toEqual([
      [true, false],
      [false, false],
    ]);
  });
});

describe("the nodes card", () => {
  const listed = [node("Alpha", "sub.example.net"), node("Alpha", "manual"), node("Beta"), node("Gamma", "manual", { unusable: "REALITY is not understood by this build", unusableKind: "reality" })];

  it("lists the engine's nodes; a test sets the delay of every node with that name, or says why not", async () => {
    const delays: Record<string, unknown> = { Alpha: 77, Beta: null };
    const { shell, toast } = mount(
      { enabled: true },
      {
        connected: true,
        running: true,
        nodes: listed,
        handlers: { chain_test: (args) => (args.node === "Beta" ? delays.Beta : args.node === "Alpha" ? delays.Alpha : Promise.reject("engine gone")) },
      },
    );
    const rows = await screen.findAllByRole("listitem");
    expect(rows.map((r) => r.dataset.node)).toEqual(["Alpha", "Alpha", "Beta", "Gamma"]);
    const gamma = rows[3];
    expect(within(gamma).getByTestId("node-value").textContent).toBe("not supported");
    expect(within(gamma).getByTestId("node-value").title).toBe("REALITY is not understood by this build");
    expect(within(gamma).getByRole("button", { name: "Test" })).toHaveProperty("disabled", true);
    expect(within(gamma).getByRole("button", { name: "Use" })).toHaveProperty("disabled", true);

    fireEvent.click(within(rows[1]).getByRole("button", { name: "Test" }));
    await waitFor(() => expect(screen.getAllByTestId("node-value").map((v) => v.textContent)).toEqual(["77 ms", "77 ms", "—", "not supported"]));
    expect(shell.calls.find((c) => c.cmd === "chain_test")?.args).toEqual({ source: "manual", node: "Alpha" });

    fireEvent.click(within(rows[2]).getByRole("button", { name: "Test" }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Not usable", "Beta could not be reached through the tunnel.", true));
    delays.Alpha = Promise.reject("the engine did not answer");
    fireEvent.click(within(rows[0]).getByRole("button", { name: "Test" }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Test failed", "the engine did not answer", true));
  });

  it("Use picks the node, applies it, and says the exit changed only once the restart is done", async () => {
    const restart = deferred<boolean>();
    const { shell, toast, latest } = mount(
      { enabled: true },
      { connected: true, running: true, nodes: listed, handlers: { chain_select: () => null, set_chain: () => restart.promise } },
    );
    const beta = (await screen.findAllByRole("listitem"))[2];
    fireEvent.click(within(beta).getByRole("button", { name: "Use" }));
    await waitFor(() => expect(sent(shell)).toHaveLength(1));
    expect(shell.calls.find((c) => c.cmd === "chain_select")?.args).toEqual({ node: "Beta" });
    expect(shell.names().indexOf("chain_select")).toBeLessThan(shell.names().indexOf("set_chain"));
    expect(sent(shell)[0].node).toBe("Beta");
    expect(latest().node).toBe("Beta");
    expect(within(beta).getByRole("button", { name: "In use" })).toHaveProperty("disabled", true); // busy until the restart answers
    expect(toast).not.toHaveBeenCalled();
    await act(async () => restart.resolve(true));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Exit changed", "Traffic now leaves through Beta."));
    await waitFor(() => expect(within(beta).getByRole("button", { name: "In use" })).toHaveProperty("disabled", false));
  });

  it.each<[string, Record<string, Handler>, string, number]>([
    ["the pick is refused", { chain_select: () => Promise.reject("no node named Beta") }, "no node named Beta", 0],
    ["the restart fails", { chain_select: () => null, set_chain: () => Promise.reject("the chain engine did not start") }, "the chain engine did not start", 1],
  ])("Use says it could not switch when %s", async (_case, handlers, text, applies) => {
    const { shell, toast } = mount({ enabled: true }, { connected: true, running: true, nodes: listed, handlers });
    const beta = (await screen.findAllByRole("listitem"))[2];
    fireEvent.click(within(beta).getByRole("button", { name: "Use" }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Could not switch", text, true));
    expect(toast).toHaveBeenCalledTimes(1);
    expect(sent(shell)).toHaveLength(applies);
  });
});
