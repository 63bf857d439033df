// How the gateway finder groups and sums up what a scan found.
import type { EndpointProbe } from "../../../client";

export const SCAN_LIMIT = 16;
export const BAR_GOOD_BELOW_MS = 120;
export const BAR_FAIR_BELOW_MS = 300;
export const BAR_MIN_PERCENT = 8;

export function masque_transport_label(transport: string): string {
  return transport === "h2" ? "MASQUE H2" : "MASQUE H3";
}

// The /24 of a dotted address or the /48 of a bracketed one; any other peer
// is a network of its own.
export function network_of_endpoint(peer: string): string {
  if (peer.startsWith("[")) {
    const close = peer.indexOf("]");
    const address = close < 0 ? peer.slice(1) : peer.slice(1, close);
    return `${address.split(":").slice(0, 3).join(":")}::/48`;
  }
  const pieces = peer.split(":")[0].split(".");
  return pieces.length === 4 ? `${pieces.slice(0, 3).join(".")}.0/24` : peer;
}

export type NetworkGroup = { network: string; members: EndpointProbe[] };

// Groups in the order their networks first appear, then by the round trip of
// their first member (a stable sort); members keep the scan's order.
export function group_by_network(candidates: readonly EndpointProbe[]): NetworkGroup[] {
  const groups: NetworkGroup[] = [];
  const by_key = new Map<string, NetworkGroup>();
  for (const candidate of candidates) {
    const key = network_of_endpoint(candidate.peer);
    let group = by_key.get(key);
    if (!group) {
      group = { network: key, members: [] };
      by_key.set(key, group);
      groups.push(group);
    }
    group.members.push(candidate);
  }
  return groups.sort((a, b) => a.members[0].rttMs - b.members[0].rttMs);
}

const gateways = (n: number) => `${n} gateway${n === 1 ? "" : "s"}`;

export function scan_summary(candidates: readonly EndpointProbe[]): string {
  const k = group_by_network(candidates).length;
  return k === 1 ? `${gateways(candidates.length)} answered, all on one network.` : `${gateways(candidates.length)} answered across ${k} networks.`;
}

export function group_head(members: readonly EndpointProbe[]): string {
  return `${gateways(members.length)} · best`;
}

export type BarLook = { percent: number; tone: "primary" | "warning" | "destructive" };

export function round_trip_bar(ms: number, best: number): BarLook {
  const fraction = best > 0 ? Math.min(1, best / Math.max(ms, 1)) : 1;
  const tone = ms < BAR_GOOD_BELOW_MS ? "primary" : ms < BAR_FAIR_BELOW_MS ? "warning" : "destructive";
  return { percent: Math.max(BAR_MIN_PERCENT, fraction * 100), tone };
}
