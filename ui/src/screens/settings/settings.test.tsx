// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IDLE_STATUS, page_default_profile, type CoreProfile, type CoreStatus, type LogEntry } from "../../client";
import { ToastContext } from "../../kit";
import { SettingsScreen, status_badge } from "./SettingsScreen";
import { system_proxy_help } from "./TrafficSection";
import type { SettingsScreenProps } from "./types";

const commands = vi.hoisted(() => ({
  set_lan_share: vi.fn(),
  lan_share_status: vi.fn(),
  backup_identity: vi.fn(),
  restore_identity: vi.fn(),
  save_report: vi.fn(),
}));
vi.mock("../../client", async (original) => ({ ...(await original<typeof import("../../client")>()), ...commands }));

const idle: CoreStatus = { ...IDLE_STATUS, maxAttempts: 0 };
const connected: CoreStatus = { ...idle, state: "connected", transport: "masque-h2", endpoint: "162.159.192.18:443", latencyMs: 0 };

// The screen with the root's profile state behind it; `latest()` is the edited profile.
function mount(overrides: Partial<SettingsScreenProps> & { initial?: Partial<CoreProfile> } = {}) {
  const { initial, ...props } = overrides;
  let held: CoreProfile = { ...page_default_profile(), ...initial };
  const toast = vi.fn();
  let rerender_with: (next: Partial<SettingsScreenProps>) => void = () => {};
  function Root() {
    const [profile, setProfile] = useState(held);
    const [extra, setExtra] = useState<Partial<SettingsScreenProps>>({});
    held = profile;
    rerender_with = (next) => act(() => setExtra((e) => ({ ...e, ...next })));
    return (
      <ToastContext.Provider value={toast}>
        <SettingsScreen
          profile={profile}
          onChange={(next) => setProfile((current) => (typeof next === "function" ? next(current) : next))}
          snapshot={idle}
          probe={{ available: true, path: "/usr/bin/velcor", version: "1.8.0", message: "" }}
          logs={[]}
          runtime="linux · x86_64"
          appVersion="1.10.3"
          onSave={vi.fn()}
          jumpTo={null}
          {...props}
          {...extra}
        />
      </ToastContext.Provider>
    );
  }
  render(<Root />);
  return { latest: () => held, toast, update: (next: Partial<SettingsScreenProps>) => rerender_with(next) };
}

const open_section = (label: string) => fireEvent.click(within(screen.getByRole("navigation")).getByText(label));
const open_id = () => screen.getByTestId("settings-content").dataset.open;

beforeEach(() => {
  for (const fn of Object.values(commands)) fn.mockReset();
  commands.lan_share_status.mockResolvedValue({ running: false, address: null, open: false });
});
afterEach(cleanup);

describe("settings navigation", () => {
  it("leaves Endpoint out unless the core runs alone, and a jump to it opens Routes", () => {
    mount({ initial: { carriers: { first: "psiphon", second: null } }, jumpTo: { section: "endpoint", at: 1 } });
    expect(within(screen.getByRole("navigation")).getAllByRole("button")).toHaveLength(7);
    expect(screen.queryByText("Endpoint")).toBeNull();
    expect(open_id()).toBe("routes");
  });

  it("moves off Endpoint as soon as the chain stops being the core alone", () => {
    const { update } = mount();
    open_section("Endpoint");
    expect(open_id()).toBe("endpoint");
    update({ profile: { ...page_default_profile(), carriers: { first: "velcor", second: "tor" } } });
    expect(open_id()).toBe("routes");
  });

  it("a new pick of the section already picked opens it again; clicks mark the entry current", () => {
    const { update } = mount({ jumpTo: { section: "traffic", at: 1 } });
    expect(open_id()).toBe("traffic");
    open_section("Status");
    expect(within(screen.getByRole("navigation")).getByText("Status").closest("button")!.getAttribute("aria-current")).toBe("page");
    update({ jumpTo: { section: "traffic", at: 2 } });
    expect(open_id()).toBe("traffic");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Traffic & DNS");
  });
});

describe("status badge", () => {
  it.each([
    ["connected", 0, 0, "ok", "Connected"],
    ["error", 2, 8, "bad", "Stopped"],
    ["idle", 0, 0, "outline", "Idle"],
    ["connecting", 3, 8, "warn", "Attempt 3/8"],
    ["starting", 0, 8, "warn", "Working"],
    ["stopped", 0, 0, "warn", "Working"],
  ] as const)("state %s attempt %d/%d shows %s %j", (state, attempt, maxAttempts, variant, text) => {
    mount({ snapshot: { ...idle, state, attempt, maxAttempts } });
    const badge = screen.getByTestId("status-badge");
    expect(badge.dataset.variant).toBe(variant);
    expect(badge.textContent).toBe(text);
    expect(status_badge({ state, attempt, maxAttempts }).variant).toBe(variant);
  });
});

describe("status section", () => {
  it("shows the tiles, 0 ms latency with one decimal, and a preview that follows edits before any save", () => {
    const { update } = mount({ snapshot: connected });
    expect(screen.getByText("MASQUE H2")).toBeTruthy();
    expect(screen.getByText("0.0 ms")).toBeTruthy();
    expect(screen.getByTestId("flag-preview").textContent).toContain("--dns '1.1.1.1,1.0.0.1'");
    update({ profile: { ...page_default_profile(), dns: ["9.9.9.9"] } });
    expect(screen.getByTestId("flag-preview").textContent).toContain("--dns '9.9.9.9'");
  });

  it("lists the newest 200 of 1000 entries as plain text, coloured by level", () => {
    const logs: LogEntry[] = Array.from({ length: 1000 }, (_, i) => ({
      timestamp: 1_700_000_000_000,
      stream: i === 999 ? "fatal-stream" : "core",
      level: i === 999 ? "fatal" : "info",
      message: i === 998 ? "<img src=x onerror=alert(1)><b>bold</b>" : `line ${i}`,
    }));
    mount({ logs });
    const rows = screen.getAllByTestId("log-row");
    expect(rows).toHaveLength(200);
    expect(rows[0].textContent).toContain("line 800");
    expect(rows[198].textContent).toContain("<img src=x onerror=alert(1)><b>bold</b>");
    expect(screen.getByTestId("live-log").querySelector("img, b")).toBeNull();
    expect(within(rows[199]).getByText("fatal-stream").className).toContain("text-muted-foreground");
    expect(within(rows[0]).getByText("core").className).toContain("text-primary");
  });
});

describe("traffic and DNS", () => {
  const dns_input = () => screen.getByLabelText("DNS resolvers") as HTMLInputElement;

  it("keeps the DNS text as typed while the list drops empty parts", () => {
    const { latest } = mount({ jumpTo: { section: "traffic", at: 1 } });
    fireEvent.change(dns_input(), { target: { value: "1.1.1.1, 9.9.9.9," } });
    expect(dns_input().value).toBe("1.1.1.1, 9.9.9.9,");
    expect(latest().dns).toEqual(["1.1.1.1", "9.9.9.9"]);
    fireEvent.change(dns_input(), { target: { value: "1.1.1.1, , ,9.9.9.9" } });
    expect(latest().dns).toEqual(["1.1.1.1", "9.9.9.9"]);
    // a Persian keyboard's comma separates as well
    fireEvent.change(dns_input(), { target: { value: "1.1.1.1، 9.9.9.9،8.8.8.8" } });
    expect(latest().dns).toEqual(["1.1.1.1", "9.9.9.9", "8.8.8.8"]);
  });

  it("gives the DoH help only for a full tunnel with a resolver it cannot ask", () => {
    mount({ jumpTo: { section: "traffic", at: 1 }, initial: { fullTunnel: true } });
    expect(screen.getByText("One to eight addresses, comma separated.")).toBeTruthy();
    fireEvent.change(dns_input(), { target: { value: "1.1.1.1, 1.0.0.1, 192.168.1.1" } });
    expect(screen.getByText(/Full tunnel asks resolvers over DoH/)).toBeTruthy();
  });

  it.each([
    ["windows · x86_64", "Sets the WinINET proxy. Most apps follow it; some bring their own settings."],
    ["macOS · aarch64", "Sets the SOCKS proxy on every active network service."],
    ["linux", "Sets the GNOME proxy. Desktops that ignore gsettings are unaffected."],
    ["Browser preview", "Sets the operating system's proxy settings."],
    ["Desktop shell", "Sets the operating system's proxy settings."],
  ])("system proxy help for %j", (runtime, help) => {
    expect(system_proxy_help(runtime)).toBe(help);
  });

  // On Linux the text says whose settings the program sets, as runtime_info tells.
  it.each([
    ["gnome", "Sets the GNOME proxy. Desktops that ignore gsettings are unaffected."],
    ["kde", "Sets KDE's proxy (kioslaverc). Apps with proxy settings of their own are unaffected."],
    ["file", "No desktop proxy settings were found here (GNOME's or KDE's): point apps at the proxy by hand."],
  ])("system proxy help under linux with the %s store", (store, help) => {
    expect(system_proxy_help("linux · x86_64", store)).toBe(help);
  });
});

describe("LAN share card", () => {
  const share_switch = () => screen.getByRole("switch", { name: "Share this connection on my network" });

  it("without a connection can only be switched off, which closes the share", async () => {
    commands.set_lan_share.mockResolvedValue({ running: false, address: null, open: false });
    mount({ jumpTo: { section: "traffic", at: 1 } });
    expect((share_switch() as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    const { latest } = mount({ jumpTo: { section: "traffic", at: 1 }, initial: { lanShare: { enabled: true, port: 1080, username: "", password: "" } } });
    expect((screen.getByRole("button", { name: "Apply" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(share_switch());
    await waitFor(() => expect(commands.set_lan_share).toHaveBeenCalledWith({ enabled: false, port: 1080, username: "", password: "" }));
    expect(latest().lanShare.enabled).toBe(false);
  });

  it("opens while connected and shows where devices point", async () => {
    commands.set_lan_share.mockResolvedValue({ running: true, address: "192.0.2.7:1080", open: true });
    mount({ jumpTo: { section: "traffic", at: 1 }, snapshot: connected });
    await waitFor(() => expect(commands.lan_share_status).toHaveBeenCalled());
    fireEvent.click(share_switch());
    expect(await screen.findByText("Point devices at 192.0.2.7:1080 — HTTP or SOCKS5, same port")).toBeTruthy();
    expect(screen.getByTestId("share-state").textContent).toBe("Open");
  });

  it("a refused share turns itself off in the profile and says why", async () => {
    commands.set_lan_share.mockRejectedValue("port 1080 is already in use; pick another");
    const { latest, toast } = mount({ jumpTo: { section: "traffic", at: 1 }, snapshot: connected });
    fireEvent.click(share_switch());
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Could not share", "port 1080 is already in use; pick another", true));
    expect(latest().lanShare.enabled).toBe(false);
    expect(share_switch().getAttribute("aria-checked")).toBe("false");
  });

  // The share stays open on its old port when a new one is taken: the card
  // says so, and its switch still closes it.
  it("a refused Apply on another port shows the share still open, and its switch closes it", async () => {
    const open_before = { running: true, address: "192.0.2.7:1080", open: true };
    commands.lan_share_status.mockResolvedValue(open_before);
    commands.set_lan_share.mockRejectedValueOnce("port 8080 is already in use; pick another");
    const { latest, toast } = mount({
      jumpTo: { section: "traffic", at: 1 },
      snapshot: connected,
      initial: { lanShare: { enabled: true, port: 1080, username: "", password: "" } },
    });
    fireEvent.change(screen.getByLabelText("Port"), { target: { value: "8080" } });
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Could not share", "port 8080 is already in use; pick another", true));
    expect(latest().lanShare.enabled).toBe(true);
    expect(share_switch().getAttribute("aria-checked")).toBe("true");
    expect(screen.getByTestId("share-state").textContent).toBe("Open");
    expect(screen.getByText("Point devices at 192.0.2.7:1080 — HTTP or SOCKS5, same port")).toBeTruthy();
    commands.set_lan_share.mockResolvedValue({ running: false, address: null, open: false });
    fireEvent.click(share_switch());
    await waitFor(() => expect(commands.set_lan_share).toHaveBeenLastCalledWith({ enabled: false, port: 8080, username: "", password: "" }));
    await waitFor(() => expect(screen.queryByTestId("share-state")).toBeNull());
  });

  it("reads the port as digits, refuses 0 in the field, and warns about an open share", async () => {
    const { latest } = mount({
      jumpTo: { section: "traffic", at: 1 },
      snapshot: connected,
      initial: { lanShare: { enabled: true, port: 1080, username: "guest", password: "" } },
    });
    const port = screen.getByLabelText("Port") as HTMLInputElement;
    fireEvent.change(port, { target: { value: "80a80" } });
    expect(latest().lanShare.port).toBe(8080);
    fireEvent.change(port, { target: { value: "" } });
    expect(port.value).toBe("0");
    expect(latest().lanShare.port).toBe(8080);
    expect(screen.getByText("Pick a port from 1 to 65535.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Apply" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("open-share-warning")).toBeTruthy();
    // On Linux nothing asks before the port answers on the network.
    const note = screen.getByTestId("lan-share-note").textContent ?? "";
    expect(note).toMatch(/open to every network this machine is on as soon as it is on; nothing asks first/);
    expect(note).not.toMatch(/Windows/);
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "   " } });
    expect(screen.getByTestId("open-share-warning")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "s3cret" } });
    expect(screen.queryByTestId("open-share-warning")).toBeNull();
  });
});

describe("identity backup", () => {
  const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

  it.each([
    ["idle", false, "Use an identity saved from this or another device"],
    ["error", false, "Use an identity saved from this or another device"],
    ["connected", true, "Disconnect before importing an identity"],
    ["connecting", true, "Disconnect before importing an identity"],
  ] as const)("restore while %s: disabled %s", (state, disabled, help) => {
    mount({ jumpTo: { section: "identity", at: 1 }, snapshot: { ...idle, state } });
    expect(button("Restore from a backup").disabled).toBe(disabled);
    expect(screen.getByText(help)).toBeTruthy();
  });

  it.each([
    ["saved", ["Back up your identity", "Identity saved. Keep it somewhere safe."]],
    ["cancelled", null],
    [new Error("there is no identity to export yet"), ["That did not work", "There is no identity to export yet", true]],
    ["that location cannot be written to", ["That did not work", "that location cannot be written to", true]],
  ] as const)("a backup answering %j shows %j", async (answer, shown) => {
    let finish: (v: unknown) => void = () => {};
    commands.backup_identity.mockReturnValue(
      new Promise((resolve, reject) => {
        finish = () => (answer === "saved" || answer === "cancelled" ? resolve(answer) : reject(answer));
      }),
    );
    const { toast } = mount({ jumpTo: { section: "identity", at: 1 } });
    fireEvent.click(button("Save a backup"));
    expect(button("Save a backup").disabled).toBe(true);
    expect(commands.backup_identity).toHaveBeenCalledWith(expect.objectContaining({ name: "Adaptive · Iran" }));
    await act(async () => finish(undefined));
    await waitFor(() => expect(button("Save a backup").disabled).toBe(false));
    if (shown === null) expect(toast).not.toHaveBeenCalled();
    else expect(toast).toHaveBeenCalledWith(...shown);
  });

  it("masks the secret and the token and stores an emptied field as null", () => {
    const { latest } = mount({ jumpTo: { section: "identity", at: 1 }, initial: { accessClientSecret: "s", accessToken: "k", team: "acme" } });
    expect((screen.getByLabelText("Access client secret") as HTMLInputElement).type).toBe("password");
    expect((screen.getByLabelText("Existing token") as HTMLInputElement).type).toBe("password");
    fireEvent.change(screen.getByLabelText("Team"), { target: { value: "" } });
    expect(latest().team).toBeNull();
  });
});

describe("diagnostics report", () => {
  const logs: LogEntry[] = [{ timestamp: 1_700_000_000_000, stream: "core", level: "info", message: "dialled 162.159.192.18:443" }];

  it("saves exactly the previewed text, which follows the options at once", async () => {
    commands.save_report.mockResolvedValue("/home/u/reports/corbellane-1.txt");
    const { toast } = mount({ jumpTo: { section: "diagnostics", at: 1 }, logs, snapshot: connected });
    const preview = () => screen.getByTestId("report-preview").textContent!;
    expect(preview()).not.toContain("162.159.192.18");
    fireEvent.click(screen.getByRole("switch", { name: "Replace IP addresses" }));
    expect(preview()).toContain("dialled 162.159.192.18:443");
    fireEvent.click(screen.getByRole("button", { name: "Save report" }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Report saved", "/home/u/reports/corbellane-1.txt"));
    const [contents, filename] = commands.save_report.mock.calls[0];
    expect(contents).toBe(preview());
    expect(filename).toMatch(/^corbellane-\d{8}-\d{6}\.txt$/);
  });

  it("a refused save and a missing clipboard each say what failed", async () => {
    commands.save_report.mockRejectedValue("the report is empty");
    const { toast, latest } = mount({ jumpTo: { section: "diagnostics", at: 1 }, initial: { corePath: "/opt/velcor" } });
    fireEvent.click(screen.getByRole("button", { name: "Save report" }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Save failed", "the report is empty", true));
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("Copy failed", expect.any(String), true));
    fireEvent.change(screen.getByLabelText("Core executable"), { target: { value: "" } });
    expect(latest().corePath).toBeNull();
  });
});

describe("licences", () => {
  it("shows the notices unchanged, with their CR LF line ends", () => {
    mount({ jumpTo: { section: "licences", at: 1 } });
    const text = screen.getByTestId("full-notices").textContent!;
    expect(text.startsWith("# Third-party notices\r\n")).toBe(true);
    expect(text).not.toMatch(/[^\r]\n/);
    const headings = text.split("\r\n").filter((line) => line.startsWith("#"));
    expect(headings).toEqual([
      "# Third-party notices",
      "## Velcor connection core",
      "### TLS library of the core",
      "### Trademark terms and independence",
      "## mihomo chain engine",
      "## Psiphon tunnel core",
      "### Bootstrap server list",
      "## Tor and its pluggable transport",
      "## Iran routing lists",
      "## Cloudflare WARP",
      "## Fonts",
      "## Corbellane's own dependencies",
    ]);
  });
});

describe("routes", () => {
  const card = (id: string) => document.querySelector(`[data-protocol="${id}"]`) as HTMLButtonElement;
  const split = () => screen.getByRole("switch", { name: "Split the TLS opening" }) as HTMLButtonElement;

  it("protocol cards keep the framing they do not set, and the split switch follows H2", () => {
    const { latest } = mount({ jumpTo: { section: "routes", at: 1 } });
    fireEvent.click(card("h3"));
    fireEvent.click(card("wg"));
    expect(latest()).toMatchObject({ protocol: "wg", masqueTransport: "h3" });
    expect(card("wg").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(card("wom"));
    expect(screen.getByRole("tab", { name: "H3" }).getAttribute("aria-selected")).toBe("true");
    expect(split().disabled).toBe(true);
    expect(screen.getByText("Applies to MASQUE H2, including the outer H2 hop of nested transports.")).toBeTruthy();
  });

  it("fragment fields show only while an H2 hop splits, and leaving H2 keeps the stored choice", () => {
    const { latest } = mount({ jumpTo: { section: "routes", at: 1 }, initial: { protocol: "mim", masqueTransport: "h2", fragmentClientHello: true } });
    expect(screen.getByTestId("fragment-fields")).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole("tab", { name: "H3" }));
    expect(latest().masqueTransport).toBe("h3");
    expect(screen.queryByTestId("fragment-fields")).toBeNull();
    expect(split().disabled).toBe(true);
    expect(latest().fragmentClientHello).toBe(true);
  });

  it.each([
    ["", 5],
    ["500", 300],
    ["12.6", 13],
  ])("startup deadline typed %j writes %d", (typed, written) => {
    const { latest } = mount({ jumpTo: { section: "routes", at: 1 } });
    fireEvent.change(screen.getByLabelText("Startup deadline"), { target: { value: typed } });
    expect(latest().startupSecs).toBe(written);
  });

  it("without the core alone shows the note, and the TLS card only with auto route or a Velcor hop", () => {
    mount({ jumpTo: { section: "routes", at: 1 }, initial: { carriers: { first: "psiphon", second: null }, autoRoute: false } });
    expect(screen.getByText(/belong to the Velcor engine/)).toBeTruthy();
    expect(screen.queryByText("TLS and ECH")).toBeNull();
    cleanup();
    mount({ jumpTo: { section: "routes", at: 1 }, initial: { carriers: { first: "psiphon", second: null }, autoRoute: true } });
    expect(screen.getByText("TLS and ECH")).toBeTruthy();
  });
});

describe("pinned endpoint", () => {
  it.each([
    ["[2606:4700::1]:443", null, "Every attempt goes here. Nothing else is tried."],
    ["[2606:4700:0:0:0:0:0:1]:443", null, "Reads as [2606:4700::1]:443. Every attempt goes here. Nothing else is tried."],
    ["162.159.192.018:443", null, "Reads as 162.159.192.18:443. Every attempt goes here. Nothing else is tried."],
    ["gw:443", "Must be a numeric address and port, like 162.159.192.18:443", null],
    ["  ", "Enter an endpoint to pin", null],
  ])("address %j: error %j, help %j", (typed, error, help) => {
    mount({ jumpTo: { section: "endpoint", at: 1 }, initial: { endpointMode: "custom-only" } });
    fireEvent.change(screen.getByLabelText("Address"), { target: { value: typed } });
    if (error) expect(screen.getByText(error)).toBeTruthy();
    else expect(screen.getByTestId("pinned-help").textContent).toBe(help);
  });

  it("going back to Automatic keeps the address and says it is not used", () => {
    const { latest } = mount({ jumpTo: { section: "endpoint", at: 1 }, initial: { endpointMode: "custom-first", peer: "162.159.192.18:443" } });
    fireEvent.mouseDown(screen.getByRole("tab", { name: "Automatic" }));
    expect(latest()).toMatchObject({ endpointMode: "automatic", peer: "162.159.192.18:443" });
    expect(screen.getByText("A saved address is kept but not used while this is Automatic.")).toBeTruthy();
  });
});
