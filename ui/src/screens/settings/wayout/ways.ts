// The ways out the page offers and searches: the carriers, their texts, the
// singles and pairs, and how long each is given before it counts as failed.
import type { BridgeMode, CarrierChain, CarrierKind, CoreProfile, CoreState, RaceResult } from "../../../client";
import type { Translate } from "../../../texts/hooks";

export const CARRIER_CARDS: readonly { id: CarrierKind; label: string; detail: string }[] = [
  { id: "velcor", label: "Velcor", detail: "Cloudflare's network. Fast, and exits near you — it does not change your country." },
  { id: "psiphon", label: "Psiphon", detail: "Finds its own way out and can exit from another country. Slower to connect." },
  { id: "tor", label: "Tor", detail: "Three relays. The strongest against being identified, and the slowest. No UDP." },
];

export const CARRIER_NAMES: Readonly<Record<CarrierKind, string>> = { velcor: "Velcor", psiphon: "Psiphon", tor: "Tor" };

// The detail of a card that offers the carrier as the second hop.
export const SECOND_HOP_DETAILS: Readonly<Record<CarrierKind, string>> = {
  velcor: "Needs an Velcor identity already on this machine — it cannot register a new one through another carrier.",
  psiphon: "Can be pinned to a country below. Slower to connect.",
  tor: "A Tor exit relay, in a country nobody here chooses. No UDP.",
};

// Where traffic comes out when the carrier is the exit.
export const EXIT_DESCRIPTIONS: Readonly<Record<CarrierKind, string>> = {
  velcor: "Comes out on Cloudflare's network, close to you. This does not change your country.",
  psiphon: "Comes out wherever Psiphon has capacity, and can be pinned to a country below.",
  tor: "Comes out at a Tor exit relay.",
};

export const CARRIES_UDP: Readonly<Record<CarrierKind, boolean>> = { velcor: true, psiphon: false, tor: false };

export const BRIDGE_MODES: readonly (readonly [BridgeMode, string])[] = [
  ["none", "Off"],
  ["built-in", "Built-in"],
  ["custom", "Pasted"],
];
export const BRIDGE_TRANSPORTS: readonly (readonly [string, string])[] = [
  ["obfs4", "obfs4"],
  ["snowflake", "snowflake"],
  ["meek", "meek"],
];

export const SINGLE_WAYS: readonly CarrierKind[] = ["velcor", "psiphon", "tor"];
export const PAIRED_WAYS: readonly (readonly [CarrierKind, CarrierKind])[] = [
  ["velcor", "psiphon"],
  ["velcor", "tor"],
  ["psiphon", "velcor"],
  ["psiphon", "tor"],
  ["tor", "velcor"],
  ["tor", "psiphon"],
];

export const SCAN_MODE_BUDGET_MS: Readonly<Record<string, number>> = {
  turbo: 45_000,
  balanced: 140_000,
  thorough: 330_000,
  stealth: 205_000,
  verified: 68_000,
  ironclad: 195_000,
};
export const CARRIER_BUDGET_MS = { psiphon: 315_000, tor: 180_000 } as const;
export const HOP_MARGIN_MS = 15_000;
export const PAIR_POLL_MS = 500;
export const PSIPHON_POLL_MS = 5_000;
export const ELAPSED_TICK_MS = 1_000;

export function chain_label(chain: CarrierChain, t: Translate): string {
  const first = t(CARRIER_NAMES[chain.first]);
  return chain.second == null ? first : `${first} → ${t(CARRIER_NAMES[chain.second])}`;
}

export function exit_carrier(chain: CarrierChain): CarrierKind {
  return chain.second ?? chain.first;
}

// Every way out that can run here: the singles, then the pairs whose two
// carriers are both available. No list yet allows every carrier.
export function list_ways_out(available: readonly string[] | null): CarrierChain[] {
  const allowed = (c: CarrierKind) => available == null || available.includes(c);
  return [
    ...SINGLE_WAYS.filter(allowed).map((first) => ({ first, second: null })),
    ...PAIRED_WAYS.filter(([a, b]) => allowed(a) && allowed(b)).map(([first, second]) => ({ first, second })),
  ];
}

export function scan_budget_ms(profile: Pick<CoreProfile, "scanMode" | "startupSecs">): number {
  const mode = Object.prototype.hasOwnProperty.call(SCAN_MODE_BUDGET_MS, profile.scanMode) ? SCAN_MODE_BUDGET_MS[profile.scanMode] : SCAN_MODE_BUDGET_MS.balanced;
  return mode + profile.startupSecs * 1000;
}

export function way_budget_ms(chain: CarrierChain, profile: Pick<CoreProfile, "scanMode" | "startupSecs">): number {
  const hop = (c: CarrierKind) => (c === "velcor" ? scan_budget_ms(profile) : CARRIER_BUDGET_MS[c]) + HOP_MARGIN_MS;
  return hop(chain.first) + (chain.second == null ? 0 : hop(chain.second));
}

// The singles race at once, the pairs run one after the other.
export function worst_case_ms(ways: readonly CarrierChain[], profile: Pick<CoreProfile, "scanMode" | "startupSecs">): number {
  const singles = ways.filter((w) => w.second == null).map((w) => way_budget_ms(w, profile));
  const pairs = ways.filter((w) => w.second != null).reduce((sum, w) => sum + way_budget_ms(w, profile), 0);
  return (singles.length ? Math.max(...singles) : 0) + pairs;
}

export const worst_case_minutes = (ms: number) => Math.ceil(ms / 60_000);

export type Phase = "connected" | "failed" | "waiting";

export function status_phase(state: CoreState | string): Phase {
  if (state === "connected") return "connected";
  if (state === "error" || state === "idle" || state === "stopped") return "failed";
  return "waiting";
}

export function format_elapsed(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export type Outcome = "pending" | "trying" | "connected" | "failed" | "skipped";
export type SearchRow = { chain: CarrierChain; outcome: Outcome; detail: string | null };

export const OUTCOME_MARKS: Readonly<Record<Outcome, { mark: string; tone: string }>> = {
  pending: { mark: "·", tone: "text-muted-foreground/60" },
  trying: { mark: "…", tone: "text-foreground" },
  connected: { mark: "✓", tone: "font-medium text-primary" },
  failed: { mark: "✕", tone: "text-muted-foreground" },
  skipped: { mark: "–", tone: "text-muted-foreground/70" },
};

// The single rows as the race left them. A carrier raced on several lanes
// counts as connected when any of its lanes carried traffic; otherwise the
// last of its lanes speaks for it.
export function rows_after_race(rows: readonly SearchRow[], race: RaceResult, t: Translate): SearchRow[] {
  return rows.map((row) => {
    if (row.chain.second != null) return row;
    const lanes = race.lanes.filter((l) => l.carrier === row.chain.first);
    if (lanes.length === 0) return { ...row, outcome: "pending", detail: t("still running when another answered") };
    const carried = lanes.find((l) => l.outcome === "carried");
    const lane = carried ?? lanes[lanes.length - 1];
    return { ...row, outcome: carried ? "connected" : "failed", detail: lane.detail };
  });
}

// Fetched bridge lines go after what is already there, one line feed
// between, an empty part left out.
export function append_bridge_lines(current: string, lines: readonly string[]): string {
  return [current.trim(), lines.join("\n")].filter((part) => part !== "").join("\n");
}
