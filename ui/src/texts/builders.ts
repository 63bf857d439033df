// Pure functions that turn a profile, a status and the log into text, and
// check and tidy the addresses a user types. No state, no commands.
import type { CoreProfile, CoreStatus, LogEntry } from "../client/records";

const blank = (text: string | null | undefined) => text == null || text.trim() === "";

// The DNS-over-HTTPS resolver the program passes with --ech-dns when ECH is
// on and no resolver is given; the same value the program uses.
export const BUILT_IN_ECH_RESOLVER = "https://1.1.1.1/dns-query";

export const REPORT_LOG_ENTRIES = 200;

// The resolvers the full tunnel can ask over DNS-over-HTTPS.
export const DOH_RESOLVERS: readonly string[] = [
  "1.1.1.1",
  "2606:4700:4700::1111",
  "1.0.0.1",
  "2606:4700:4700::1001",
  "8.8.8.8",
  "2001:4860:4860::8888",
  "8.8.4.4",
  "2001:4860:4860::8844",
  "9.9.9.9",
  "2620:fe::fe",
  "149.112.112.112",
  "2620:fe::9",
];

export function quote_for_shell(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

export function flag_with_value(flag: string, value: string | null | undefined): string {
  return blank(value) ? "" : `${flag} ${quote_for_shell(value!)}`;
}

const masque_family = (p: CoreProfile) => ["masque", "mim", "wom"].includes(p.protocol);

// The line under "What will run": the core's flags for the edited profile.
export function build_flag_preview(p: CoreProfile): string {
  const level = p.logLevel === "debug" || p.logLevel === "trace" ? p.logLevel : "info";
  const h2 = masque_family(p) && p.masqueTransport === "h2";
  const ech_off = (p.ech ?? "").trim().toLowerCase() === "off";
  const ech_set = !blank(p.ech) && !ech_off;
  const items: string[] = [
    p.protocol === "wom" ? "--wg-over-masque" : `--${p.protocol}`,
    h2 ? "--h2" : "",
    `--scan ${p.scanMode}`,
    `--ip ${p.ipFamily}`,
    `--bind ${quote_for_shell(p.socksAddress)}`,
    p.quickReconnect ? "--quick-reconnect" : "--no-quick-reconnect",
    `--validate-secs ${p.validateSecs}`,
    `--startup-secs ${p.startupSecs}`,
    `--reconnect-secs ${p.reconnectSecs}`,
    `--dns ${quote_for_shell(p.dns.join(","))}`,
    `--noize ${p.noize}`,
    p.keepaliveSecs > 0 ? `--keepalive ${p.keepaliveSecs}` : "",
    `--log-level ${level}`,
    p.dataCheck ? "" : "--no-data-check",
    p.fragmentClientHello && h2
      ? `--fragment --fragment-size ${quote_for_shell(p.fragmentSize)} --fragment-delay ${quote_for_shell(p.fragmentDelay)}`
      : "",
    p.profileRetry ? "" : "--no-profile-retry",
    p.endpointMode !== "automatic" ? flag_with_value("--peer", p.peer) : "",
    flag_with_value("--wg-peer", p.wgPeer),
    flag_with_value("--h2-peer", p.h2Peer),
    flag_with_value("--ech", p.ech),
    !ech_off && (ech_set || !blank(p.echResolver))
      ? `--ech-dns ${quote_for_shell(blank(p.echResolver) ? BUILT_IN_ECH_RESOLVER : p.echResolver!.trim())}`
      : "",
    ech_off ? "" : flag_with_value("--ech-domain", p.echDomain),
    flag_with_value("--tls-groups", p.tlsGroups),
    flag_with_value("--tls-ciphers", p.tlsCiphers),
    p.disableGrease ? "--disable-grease" : "",
    flag_with_value("--api-address", p.enrollAddress),
    p.performanceProfile !== "auto" ? `--perf ${p.performanceProfile}` : "",
    flag_with_value("--route-block", p.routeBlock),
    flag_with_value("--route-direct", p.routeDirect),
    flag_with_value("--routes", p.routesFile),
    p.gateway ? "--gateway" : "",
  ];
  return ["velcor", ...items.filter((item) => item !== "")].join(" ");
}

// The report's settings line: choice values, numbers and flags only, never
// a secret or an address.
export function build_settings_line(p: CoreProfile): string {
  const set = (text: string | null | undefined) => !blank(text);
  const pairs: [string, string | number | boolean][] = [
    ["profile", p.name],
    ["protocol", p.protocol],
    ["transport", p.masqueTransport],
    ["scan", p.scanMode],
    ["ip", p.ipFamily],
    ["noize", p.noize],
    ["fragment", p.fragmentClientHello],
    ["fragmentSize", p.fragmentSize],
    ["dataCheck", p.dataCheck],
    ["quickReconnect", p.quickReconnect],
    ["perf", p.performanceProfile],
    ["validateSecs", p.validateSecs],
    ["startupSecs", p.startupSecs],
    ["reconnectSecs", p.reconnectSecs],
    ["keepaliveSecs", p.keepaliveSecs],
    ["resolvers", p.dns.length],
    ["logLevel", p.logLevel],
    ["ech", p.ech != null && p.ech !== "" && p.ech !== "off" ? "set" : "off"],
    ["echResolver", set(p.echResolver)],
    ["echDomain", set(p.echDomain)],
    ["tlsCiphers", set(p.tlsCiphers)],
    ["tlsGroups", set(p.tlsGroups)],
    ["disableGrease", p.disableGrease],
    ["enrollAddress", set(p.enrollAddress)],
    ["routeRules", set(p.routeBlock) || set(p.routeDirect)],
    ["fullTunnel", p.fullTunnel],
    ["upstreamProxy", set(p.upstreamProxy)],
    ["routeSniff", p.routeSniff],
    ["autoReprovision", p.autoReprovision],
    ["bypassIranSites", p.bypassIranSites],
    ["endpoint", p.endpointMode],
    ["peerPinned", set(p.peer)],
    ["zeroTrust", set(p.team)],
    ["gateway", p.gateway],
    ["systemProxy", p.systemProxy],
    ["lanShare", p.lanShare.enabled],
    ["lanShareSignIn", p.lanShare.enabled && set(p.lanShare.username) && set(p.lanShare.password)],
  ];
  return `settings ${pairs.map(([k, v]) => `${k}=${v}`).join(" ")}`;
}

const IPV6_BRACKETED = /\[[0-9A-Fa-f:]+\](?::\d+)?/g;
const IPV6_FULL = /\b(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}\b/g;
const IPV6_SHORT = /\b[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4})*::(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4})*)?/g;
const IPV4 = /\b\d{1,3}(?:\.\d{1,3}){3}\b(?::\d+)?/g;

// Replaces the addresses in one line: bracketed IPv6 with a port, full and
// shortened IPv6, then IPv4 with an optional port.
export function redact_addresses(line: string): string {
  return line
    .replace(IPV6_BRACKETED, "[ipv6]:port")
    .replace(IPV6_FULL, "[ipv6]")
    .replace(IPV6_SHORT, "[ipv6]")
    .replace(IPV4, "0.0.0.0:port");
}

export type ReportOptions = { includeSystem: boolean; includeSettings: boolean; includeEvents: boolean; redact: boolean };
export type ReportInput = {
  appVersion: string;
  engineVersion: string | null | undefined;
  engineAvailable: boolean;
  system: string;
  snapshot: CoreStatus;
  profile: CoreProfile;
  logs: readonly LogEntry[];
  options: ReportOptions;
  // The time of day of a log entry in the user's local format.
  timeOfDay?: (timestamp: number) => string;
};

const local_time_of_day = (timestamp: number) => new Date(timestamp).toLocaleTimeString();

export function build_report(input: ReportInput): string {
  const { snapshot, options } = input;
  const head = [
    `app ${input.appVersion}`,
    `engine ${input.engineVersion ?? (input.engineAvailable ? "not used by this way out" : "unavailable")}`,
  ];
  const body: string[] = [];
  if (options.includeSystem) body.push(`system ${input.system}`);
  let state = `state ${snapshot.state}`;
  if (snapshot.transport != null) state += ` · ${snapshot.transport}`;
  if (snapshot.attempt > 0) state += ` · attempt ${snapshot.attempt} of ${snapshot.maxAttempts}`;
  body.push(state);
  if (options.includeSettings) body.push(build_settings_line(input.profile));
  if (options.includeEvents) {
    const time = input.timeOfDay ?? local_time_of_day;
    body.push("");
    for (const e of input.logs.slice(-REPORT_LOG_ENTRIES))
      body.push(`${time(e.timestamp)} ${e.level.toUpperCase()} ${e.stream} ${e.message}`);
  }
  const lines = options.redact ? [...head, ...body.map(redact_addresses), "", "# IP addresses replaced"] : [...head, ...body];
  return `${lines.join("\n")}\n`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function report_filename(moment: Date = new Date()): string {
  const date = `${moment.getFullYear()}${two(moment.getMonth() + 1)}${two(moment.getDate())}`;
  const time = `${two(moment.getHours())}${two(moment.getMinutes())}${two(moment.getSeconds())}`;
  return `corbellane-${date}-${time}.txt`;
}

export function canonical_ipv6(address: string): string | null {
  const halves = address.split("::");
  if (halves.length > 2) return null;
  const groups_of = (side: string) => (side === "" ? [] : side.split(":"));
  let groups: string[];
  if (halves.length === 2) {
    const before = groups_of(halves[0]);
    const after = groups_of(halves[1]);
    const missing = 8 - before.length - after.length;
    if (missing < 1) return null;
    groups = [...before, ...Array(missing).fill("0"), ...after];
  } else {
    groups = address.split(":");
    if (groups.length !== 8) return null;
  }
  if (!groups.every((g) => /^[0-9A-Fa-f]{1,4}$/.test(g))) return null;
  const words = groups.map((g) => parseInt(g, 16).toString(16));
  let best = { start: -1, length: 0 };
  for (let i = 0; i < 8; ) {
    if (words[i] !== "0") {
      i++;
      continue;
    }
    let j = i;
    while (j < 8 && words[j] === "0") j++;
    if (j - i > best.length) best = { start: i, length: j - i };
    i = j;
  }
  if (best.length < 2) return words.join(":");
  return `${words.slice(0, best.start).join(":")}::${words.slice(best.start + best.length).join(":")}`;
}

// A numeric address and port in its canonical form, or null; host names are
// never accepted.
export function canonical_endpoint(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  let host: string;
  let port: string;
  if (trimmed.startsWith("[")) {
    const close = trimmed.indexOf("]");
    if (close < 2 || trimmed[close + 1] !== ":") return null;
    host = trimmed.slice(1, close);
    port = trimmed.slice(close + 2);
  } else {
    const colon = trimmed.indexOf(":");
    if (colon <= 0 || trimmed.indexOf(":", colon + 1) !== -1) return null;
    host = trimmed.slice(0, colon);
    port = trimmed.slice(colon + 1);
  }
  if (!/^\d{1,5}$/.test(port)) return null;
  const port_value = Number(port);
  if (port_value < 1 || port_value > 65535) return null;
  if (host.includes(":")) {
    const v6 = canonical_ipv6(host);
    return v6 === null ? null : `[${v6}]:${port_value}`;
  }
  const parts = host.split(".");
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return null;
  return `${parts.map(Number).join(".")}:${port_value}`;
}

export function normalise_profile(profile: CoreProfile): CoreProfile {
  if (profile.endpointMode === "automatic") return profile;
  const peer = canonical_endpoint(profile.peer ?? "");
  return peer === null ? profile : { ...profile, peer };
}

export function endpoint_error(mode: string, text: string): string | null {
  if (mode === "automatic") return null;
  if (text.trim() === "") return "Enter an endpoint to pin";
  if (canonical_endpoint(text) === null) return "Must be a numeric address and port, like 162.159.192.18:443";
  return null;
}

export function resolvers_without_doh(resolvers: readonly string[]): string[] {
  return resolvers.filter((entry) => {
    let bare = entry.trim();
    if (bare.startsWith("[")) bare = bare.slice(1);
    if (bare.endsWith("]")) bare = bare.slice(0, -1);
    return !DOH_RESOLVERS.includes(bare);
  });
}
