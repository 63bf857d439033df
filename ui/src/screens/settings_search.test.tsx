// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { IDLE_STATUS, page_default_profile } from "../client";
import { AppRoot } from "../root/AppRoot";
import { install_fake_shell } from "../root/fake_shell";
import { FA_TEXTS } from "../texts/fa";
import { translate } from "../texts/language";
import { NO_ENTRY_BY_DESIGN } from "../../tools/check-texts";
import { SETTINGS_SECTIONS } from "./settings/SettingsScreen";
import { SETTINGS_INDEX, search_settings } from "./settings/settings_index";
import { SettingsSearchDialog } from "./SettingsSearchDialog";

const en = (text: string) => text;
const fa = (text: string) => translate("fa", text);
const labels = (query: string, t = en) => search_settings(query, t).map((r) => r.label);

const FIRST_EIGHT = [
  "Live event log",
  "What will run",
  "Round-trip chart",
  "Speed test",
  "Protocol",
  "Search depth",
  "Addresses",
  "Reuse the last working edge",
];
const TRAFFIC = [
  "DNS resolvers",
  "Set the system proxy while connected",
  "Block traffic if the tunnel drops",
  "Keep me connected",
  "Share this connection on my network",
  "Local proxy address",
  "Iranian sites bypass the tunnel",
  "Routing rules",
];

afterEach(() => {
  cleanup();
  delete window.corbellane;
});

describe("the settings index", () => {
  it("holds 49 rows, each under a section the navigation lists, with a title and keywords in lower case", () => {
    const sections = SETTINGS_SECTIONS.flatMap((g) => g.sections.map((s) => [s.id, s.label]));
    expect(SETTINGS_INDEX).toHaveLength(49);
    for (const row of SETTINGS_INDEX) {
      expect(sections).toContainEqual([row.section, row.where]);
      expect(row.keywords).toBe(row.keywords.toLowerCase());
    }
  });

  it("has a Persian text for every label and title, except those shown as written", () => {
    const as_written = [...NO_ENTRY_BY_DESIGN, "Cloudflare Zero Trust"];
    const missing = SETTINGS_INDEX.flatMap((r) => [r.label, r.where]).filter((text) => !(text in FA_TEXTS) && !as_written.includes(text));
    expect(missing).toEqual([]);
  });
});

describe("search_settings", () => {
  it.each([
    ["", FIRST_EIGHT],
    ["   ", FIRST_EIGHT],
    ["dns", TRAFFIC],
    ["  DNS ", TRAFFIC],
    ["kill switch", ["Block traffic if the tunnel drops"]],
    ["tor", ["Back up your identity", "Where the source lives"]],
    ["ech", ["ECH resolver", "ECH key domain", "Encrypted Client Hello"]],
    ["iden", ["Register again if the identity is refused", "Back up your identity", "Cloudflare Zero Trust", "Send web traffic to Gateway"]],
    // a label start (100), then keywords (30) in index order
    ["speed", ["Speed test", "Round-trip chart", "Nodes", "Iranian sites bypass the tunnel"]],
    // labels holding it (70) before keywords holding it (30)
    ["proxy", ["Dial through a local proxy", "Set the system proxy while connected", "Local proxy address", "Route through a second hop", "Share this connection on my network"]],
    ["closed fail", []], // words matched only unbroken and in order
    ["zzzz", []],
  ])("%j gives %j", (query, expected) => expect(labels(query)).toEqual(expected));

  it("matches the translated label and title in Persian and still the English ones", () => {
    expect(labels("گره", fa)[0]).toBe("Nodes");
    expect(labels("زنجیرهٔ خروج", fa)).toEqual(["Route through a second hop", "Subscriptions", "Configs pasted by hand", "Nodes"]);
    // the ECH resolver's Persian label names it a DNS server
    expect(labels("dns", fa)).toEqual([TRAFFIC[0], "ECH resolver", ...TRAFFIC.slice(1, -1)]);
  });

  // Typed on an Arabic keyboard layout, or with Arabic-Indic or Persian
  // digits, a query finds what its Persian (or 0-9) spelling finds.
  it.each([
    ["پروكسي", "پروکسی"],
    ["ترافيك", "ترافیک"],
    ["زنجيرة خروج", "زنجیرهٔ خروج"],
    ["انتقالها", "انتقال‌ها"],
    ["١٨١٩", "1819"],
    ["۱۸۱۹", "1819"],
  ])("%j finds what %j does", (typed, spelled) => {
    expect(labels(spelled, fa).length).toBeGreaterThan(0);
    expect(labels(typed, fa)).toEqual(labels(spelled, fa));
  });

  it("keeps to the limit it is given", () => {
    expect(search_settings("", en, 3).map((r) => r.label)).toEqual(FIRST_EIGHT.slice(0, 3));
    expect(search_settings("dns", en, 20).map((r) => r.label)).toEqual([...TRAFFIC, "ECH resolver"]);
  });
});

describe("SettingsSearchDialog", () => {
  function mount() {
    const onPick = vi.fn();
    const onClose = vi.fn();
    const view = render(<SettingsSearchDialog open onClose={onClose} onPick={onPick} />);
    const input = screen.getByRole("textbox");
    const selected = () => screen.getAllByRole("option").findIndex((o) => o.getAttribute("aria-selected") === "true");
    const type = (text: string) => fireEvent.change(input, { target: { value: text } });
    return { onPick, onClose, input, selected, type, view };
  }

  it("opens empty with the first eight rows, takes the focus on the next turn, and counts what it shows", async () => {
    const { input } = mount();
    expect(screen.getAllByRole("option")).toHaveLength(8);
    expect(screen.getByTestId("search-count").textContent).toBe("8 of 49 settings");
    await waitFor(() => expect(document.activeElement).toBe(input));
  });

  it("moves with the arrows within the results, the keys kept from the page; Enter picks and closes", () => {
    const { input, selected, type, onPick, onClose } = mount();
    const page = vi.fn();
    window.addEventListener("keydown", page);
    type("ech");
    const key = (k: string) => fireEvent.keyDown(input, { key: k });
    const steps: [string, number][] = [
      ["ArrowUp", 0],
      ["ArrowDown", 1],
      ["ArrowDown", 2],
      ["ArrowDown", 2],
      ["ArrowUp", 1],
    ];
    for (const [k, at] of steps) {
      expect(key(k)).toBe(false); // default prevented
      expect(selected()).toBe(at);
    }
    expect(key("Enter")).toBe(false);
    expect(page).not.toHaveBeenCalled();
    window.removeEventListener("keydown", page);
    expect(onPick).toHaveBeenCalledWith("routes");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a new query starts the selection again at the top", () => {
    const { input, selected, type } = mount();
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(selected()).toBe(2);
    type("dns");
    expect(selected()).toBe(0);
  });

  it("with nothing matching says so with the query, counts 0 of 49, and Enter and arrows pick nothing", () => {
    const { input, type, onPick, onClose } = mount();
    type("zzzz");
    expect(screen.getByTestId("search-nothing").textContent).toBe("Nothing matches “zzzz”.");
    expect(screen.getByTestId("search-count").textContent).toBe("0 of 49 settings");
    for (const k of ["ArrowDown", "ArrowUp", "Enter"]) fireEvent.keyDown(input, { key: k });
    expect(onPick).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it("pointing selects, a click picks; Escape and the backdrop close, a click inside does not", () => {
    const { input, selected, type, onPick, onClose } = mount();
    type("kill");
    type("");
    const options = screen.getAllByRole("option");
    fireEvent.mouseMove(options[3].querySelector("button")!);
    expect(selected()).toBe(3);
    fireEvent.click(screen.getByRole("dialog"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(options[4].querySelector("button")!);
    expect(onPick).toHaveBeenLastCalledWith("routes");
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByTestId("search-backdrop"));
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it("forgets the query when closed and opened again", () => {
    const { type, view } = mount();
    type("dns");
    view.rerender(<SettingsSearchDialog open={false} onClose={vi.fn()} onPick={vi.fn()} />);
    expect(screen.queryByRole("dialog")).toBeNull();
    view.rerender(<SettingsSearchDialog open onClose={vi.fn()} onPick={vi.fn()} />);
    expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe("");
    expect(screen.getAllByRole("option")).toHaveLength(8);
  });
});

describe("from the root", () => {
  it("Ctrl+K, “kill switch” and Enter open Traffic & DNS in the Advanced mode", async () => {
    const shell = install_fake_shell({
      runtime_info: () => ({ os: "linux", arch: "x86_64" }),
      load_profile: () => ({ ...page_default_profile(), autoRoute: false }),
      core_status: () => IDLE_STATUS,
      core_logs: () => [],
      probe_core: () => ({ available: true, path: "/x/velcor", version: "2.3.0", message: "ok" }),
      resuming_full_tunnel: () => false,
      full_tunnel_is_permitted: () => true,
      lan_share_status: () => ({ running: false, address: null, open: false }),
    });
    render(<AppRoot />);
    // The dialog and the settings screen are chunks of their own, loaded on
    // first use: a busy machine takes its time.
    const loaded = { timeout: 30_000 };
    await waitFor(() => expect(shell.names()).toContain("probe_core"), loaded);
    act(() => void fireEvent.keyDown(window, { key: "k", ctrlKey: true }));
    const input = await screen.findByRole("textbox", { name: "Search settings" }, loaded);
    fireEvent.change(input, { target: { value: "kill switch" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(screen.getByTestId("settings-content").dataset.open).toBe("traffic"), loaded);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
