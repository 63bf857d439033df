// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { IDLE_STATUS, page_default_profile, type CoreProfile, type CoreStatus, type ScanResult } from "../../../client";
import { ToastContext } from "../../../kit";
import { deferred, install_fake_shell, kinded_failure, type FakeShell, type Handler } from "../../../root/fake_shell";
import { SettingsScreen } from "../SettingsScreen";
import { network_of_endpoint, round_trip_bar, scan_summary } from "./networks";

const idle: CoreStatus = IDLE_STATUS;

let shell: FakeShell;

// The Endpoint section as the settings screen shows it, with the root's
// profile state behind it.
function mount(handlers: Record<string, Handler>, initial: Partial<CoreProfile> = {}, snapshot: CoreStatus = idle) {
  shell = install_fake_shell(handlers);
  let held: CoreProfile = { ...page_default_profile(), ...initial };
  const toast = vi.fn();
  function Root() {
    const [profile, setProfile] = useState(held);
    held = profile;
    return (
      <ToastContext.Provider value={toast}>
        <SettingsScreen
          profile={profile}
          onChange={(next) => setProfile((c) => (typeof next === "function" ? next(c) : next))}
          snapshot={snapshot}
          probe={{ available: true, path: "/usr/bin/velcor", version: "1.8.0", message: "" }}
          logs={[]}
          runtime="linux · x86_64"
          appVersion="1.10.3"
          onSave={vi.fn()}
          jumpTo={{ section: "endpoint", at: 1 }}
        />
      </ToastContext.Provider>
    );
  }
  render(<Root />);
  return { latest: () => held, toast };
}

const scan_button = () => screen.getByRole("button", { name: "Scan" }) as HTMLButtonElement;
const test_button = () => screen.getByRole("button", { name: "Test pinned" }) as HTMLButtonElement;
const groups = () =>
  screen.queryAllByTestId("network-group").map((g) => ({
    network: within(g).getByTestId("network-key").textContent,
    members: within(g)
      .getAllByTestId("gateway-row")
      .map((r) => Array.from(r.children, (c) => c.textContent).filter(Boolean).join(" ")),
  }));
const result = (candidates: [string, number][], more: Partial<ScanResult> = {}): ScanResult => ({
  candidates: candidates.map(([peer, rttMs]) => ({ peer, rttMs })),
  transport: "h2",
  fellBack: false,
  ...more,
});

afterEach(() => {
  cleanup();
  shell?.remove();
});

describe("networks, bars and summaries", () => {
  it.each([
    ["162.159.192.18:443", "162.159.192.0/24"],
    ["[2001:db8:1:2::5]:443", "2001:db8:1::/48"],
    ["[2001:db8::7]:443", "2001:db8:::/48"],
    ["gw.example:443", "gw.example:443"],
    ["10.1.2:443", "10.1.2:443"],
  ])("%s belongs to %s", (peer, network) => expect(network_of_endpoint(peer)).toBe(network));

  it.each([
    [200, 50, 25, "warning"],
    [1000, 50, 8, "destructive"],
    [119, 119, 100, "primary"],
    [120, 60, 50, "warning"],
    [300, 0, 100, "destructive"],
  ])("%d ms against a best of %d fills %d%% in %s", (ms, best, percent, tone) => {
    expect(round_trip_bar(ms, best)).toEqual({ percent, tone });
  });

  it.each([
    [[["162.159.192.1:443", 40]], "1 gateway answered, all on one network."],
    [
      [
        ["162.159.192.1:443", 40],
        ["162.159.192.2:443", 41],
        ["162.159.193.1:443", 42],
        ["162.159.192.3:443", 43],
        ["162.159.193.2:443", 44],
      ],
      "5 gateways answered across 2 networks.",
    ],
  ] as [[string, number][], string][])("%j reads %s", (candidates, text) => {
    expect(scan_summary(result(candidates).candidates)).toBe(text);
  });
});

describe("gateway finder", () => {
  it("groups the scan by network, ranks by the scan's order and measures every bar against the first answer", async () => {
    mount({
      scan_endpoints: () =>
        result([
          ["162.159.192.40:443", 40],
          ["188.114.97.30:443", 30],
          ["162.159.192.45:443", 45],
        ]),
    });
    fireEvent.click(scan_button());
    await waitFor(() => expect(screen.getByTestId("finder-message").textContent).toBe("3 gateways answered across 2 networks."));
    expect(shell.calls.find((c) => c.cmd === "scan_endpoints")!.args).toMatchObject({ limit: 16, profile: { masqueTransport: "h2" } });
    expect(groups()).toEqual([
      { network: "188.114.97.0/24", members: ["2 188.114.97.30:443 30 ms"] },
      { network: "162.159.192.0/24", members: ["1 162.159.192.40:443 40 ms", "3 162.159.192.45:443 45 ms"] },
    ]);
    expect(screen.getAllByTestId("network-group")[1].textContent).toContain("2 gateways · best 40 ms");
    const widths = screen.getAllByTestId("rtt-bar").map((b) => (b.firstChild as HTMLElement).style.width);
    expect(widths).toEqual(["100%", "100%", `${(40 / 45) * 100}%`]);
  });

  it.each([
    [result([], { transport: "h3", fellBack: true }), "Nothing answered on either transport. This network is filtering hard."],
    [result([["162.159.192.1:443", 90]], { transport: "h3", fellBack: true }), "Nothing over MASQUE H2; these answered over MASQUE H3."],
  ])("a scan answering %j says %s", async (answer, text) => {
    mount({ scan_endpoints: () => answer });
    fireEvent.click(scan_button());
    await waitFor(() => expect(screen.getByTestId("finder-message").textContent).toBe(text));
  });

  it("Stop cancels the scan: the loader shows until the scan answers, then the earlier gateways stay", async () => {
    let scans = 0;
    const second = deferred<ScanResult>();
    mount({
      scan_endpoints: () => (scans++ === 0 ? result([["162.159.192.1:443", 50]]) : second.promise),
      cancel_scan: () => Promise.reject("no scan"),
    });
    fireEvent.click(scan_button());
    await waitFor(() => expect(groups()).toHaveLength(1));
    fireEvent.click(scan_button());
    expect(screen.getByText("Testing gateways over MASQUE H2. This takes a while on a filtered network.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(shell.names()).toContain("cancel_scan");
    expect(scan_button().disabled).toBe(true);
    expect(scan_button().querySelector(".animate-spin")).toBeTruthy();
    second.reject(kinded_failure("the scan was cancelled", "scan_cancelled"));
    await waitFor(() => expect(screen.getByTestId("finder-message").textContent).toBe("Scan cancelled."));
    expect(scan_button().disabled).toBe(false);
    expect(groups()).toHaveLength(1);
  });

  it("a failed scan shows its text", async () => {
    mount({ scan_endpoints: () => Promise.reject("the core reported nothing") });
    fireEvent.click(scan_button());
    expect((await screen.findByTestId("finder-error")).textContent).toBe("the core reported nothing");
  });

  it.each([
    ["automatic", "custom-first"],
    ["custom-only", "custom-only"],
  ])("picking a gateway while the mode is %s pins it with mode %s", async (mode, after) => {
    const { latest, toast } = mount({ scan_endpoints: () => result([["162.159.192.9:443", 50]]) }, { endpointMode: mode, peer: "162.159.192.1:443" });
    fireEvent.click(scan_button());
    fireEvent.click(await screen.findByTestId("gateway-row"));
    expect(latest()).toMatchObject({ peer: "162.159.192.9:443", endpointMode: after });
    expect(toast).toHaveBeenCalledWith("Endpoint pinned", "162.159.192.9:443 — set Endpoint mode to use it.");
    expect(screen.getByTestId("pinned-mark")).toBeTruthy();
  });

  it("tests the pinned endpoint in its canonical form", async () => {
    mount({ test_endpoint: (args) => ({ peer: args.endpoint, rttMs: 61 }) }, { endpointMode: "custom-first", peer: "162.159.192.018:443" });
    fireEvent.click(test_button());
    await waitFor(() => expect(screen.getByTestId("finder-message").textContent).toBe("162.159.192.18:443 answered in 61 ms."));
  });

  it("while connecting both buttons are off and the note says why; with no numeric pin Test is off", () => {
    mount({}, { endpointMode: "custom-first", peer: "162.159.192.1:443" }, { ...idle, state: "connecting" });
    expect(scan_button().disabled).toBe(true);
    expect(test_button().disabled).toBe(true);
    expect(screen.getByTestId("disconnect-first")).toBeTruthy();
    cleanup();
    mount({}, { protocol: "wg", peer: null });
    expect(scan_button().disabled).toBe(false);
    expect(test_button().disabled).toBe(true);
    expect(screen.getByTestId("not-masque").textContent).toBe(
      "Your protocol is set to WireGuard. This searches for MASQUE gateways only, so anything found here applies when you switch back to MASQUE — it will not change how WireGuard connects.",
    );
  });
});
