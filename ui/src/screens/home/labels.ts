// The home screen's small text builders.
import type { CoreProfile, CoreState, CoreStatus } from "../../client";
import type { Translate } from "../../texts/hooks";

export type CarryMode = "app" | "system" | "tun";
export type HomeView = "connected" | "busy" | "failed" | "ready";

export function home_view(state: CoreState): HomeView {
  switch (state) {
    case "connected":
      return "connected";
    case "starting":
    case "scanning":
    case "connecting":
    case "reconnecting":
      return "busy";
    case "error":
      return "failed";
    default:
      return "ready";
  }
}

export function carry_mode_of(profile: Pick<CoreProfile, "systemProxy" | "fullTunnel">): CarryMode {
  if (profile.fullTunnel) return "tun";
  return profile.systemProxy ? "system" : "app";
}

const TRANSPORTS: Record<string, string> = {
  "masque-h2": "MASQUE H2",
  "masque-h3": "MASQUE H3",
  wireguard: "WireGuard",
  "warp-in-warp": "WARP in WARP",
  "masque-in-masque": "MASQUE in MASQUE",
  "wireguard-over-masque-h2": "WireGuard over MASQUE H2",
  "wireguard-over-masque-h3": "WireGuard over MASQUE H3",
  psiphon: "Psiphon",
  tor: "Tor",
};

export function transport_label(transport: string | null | undefined): string {
  return (transport != null && Object.prototype.hasOwnProperty.call(TRANSPORTS, transport) && TRANSPORTS[transport]) || "MASQUE";
}

// The transport a profile starts on: its exit carrier when that is not the
// Velcor core, else the core's transport as the program names it.
export function profile_transport(profile: Pick<CoreProfile, "carriers" | "protocol" | "masqueTransport">): string {
  const exit = profile.carriers.second ?? profile.carriers.first;
  if (exit !== "velcor") return exit;
  const h2 = profile.masqueTransport === "h2";
  switch (profile.protocol) {
    case "masque":
      return h2 ? "masque-h2" : "masque-h3";
    case "wg":
      return "wireguard";
    case "mim":
      return "masque-in-masque";
    case "wom":
      return h2 ? "wireguard-over-masque-h2" : "wireguard-over-masque-h3";
    default:
      return "warp-in-warp";
  }
}

// What a connect under way is trying: the transport the program reports;
// before it reports one, the race of every way out when the profile asks for
// it, else the profile's own transport.
export function busy_way_out(snapshot: Pick<CoreStatus, "transport" | "state">, profile: CoreProfile): string {
  if (snapshot.transport) return snapshot.transport;
  if (profile.autoRoute && (snapshot.state === "scanning" || snapshot.state === "starting")) return "race";
  return profile_transport(profile);
}

export const is_masque = (transport: string) => transport === "masque-h2" || transport === "masque-h3";

export function format_uptime(startedAt: number | null, now: number = Date.now()): string {
  if (startedAt == null) return "—";
  const s = Math.max(0, Math.floor((now - startedAt) / 1000));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

export type CarryOption = { id: CarryMode; title: string; detail: string };

export const CARRY_OPTIONS: readonly CarryOption[] = [
  { id: "app", title: "This app only", detail: "Local proxy on {address}" },
  { id: "system", title: "Whole machine", detail: "Sets your system proxy" },
  { id: "tun", title: "Full tunnel", detail: "Every app, even ones that ignore proxies" },
];

export function carry_detail(t: Translate, option: CarryOption, address: string): string {
  return t(option.detail).replace("{address}", address);
}

export function carry_summary(t: Translate, mode: CarryMode, address: string): string {
  if (mode === "system") return t("Your system proxy is set, and will be put back when you disconnect.");
  if (mode === "tun") return t("Every app is captured through a network device, including the ones that ignore proxy settings.");
  return `${t("Point apps at")} ${address} ${t("to use it.")}`;
}
