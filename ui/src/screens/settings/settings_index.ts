// Every setting the search dialog can find, and how a query is scored against
// them. A new setting is one more line in SETTINGS_ROWS, under the id of the
// section that shows it; the section's title comes from the navigation's
// registry, so it is never written twice.
import type { Translate } from "../../texts/hooks";
import { SETTINGS_SECTIONS, type SectionId } from "./SettingsScreen";

export type SettingsIndexRow = {
  // The setting's name as its section shows it (English, translated when shown).
  label: string;
  section: SectionId;
  // The section's title in the navigation (English, translated when shown).
  where: string;
  // Lower-case English words, matched but never shown or translated.
  keywords: string;
};

// [label, section, keywords]. The order breaks ties and is the list offered
// before anything is typed.
const SETTINGS_ROWS: readonly (readonly [string, SectionId, string])[] = [
  ["Live event log", "status", "log console output events stderr debug what is happening"],
  ["What will run", "status", "command line arguments flags cli invocation"],
  ["Round-trip chart", "status", "latency ping ms speed graph chart rtt"],
  ["Speed test", "status", "throughput download mbps bandwidth how fast"],
  ["Protocol", "routes", "masque h2 h3 wireguard wg warp in warp gool wom wg-over-masque tcp quic udp transport"],
  ["Search depth", "routes", "scan mode turbo balanced thorough stealth verified edges ironclad how hard to look"],
  ["Addresses", "routes", "ipv4 ipv6 dual stack ip family v4 v6"],
  ["Reuse the last working edge", "routes", "quick reconnect cached gateway faster connect"],
  ["End-to-end data check", "routes", "verify tunnel really works data check validation"],
  ["Resource profile", "routes", "performance cpu concurrency low medium high auto"],
  ["Timeouts", "routes", "validation deadline startup deadline reconnect delay seconds timeout"],
  ["Split the TLS opening", "routes", "fragment client hello dpi censorship filtering bypass"],
  ["Obfuscation profile", "routes", "noize noise padding gfw firewall aggressive hide traffic fingerprint"],
  ["Encrypted Client Hello", "routes", "ech sni hostname hiding"],
  ["TLS 1.2 cipher suites", "routes", "tls ciphers boring ssl fingerprint"],
  ["Disable GREASE", "routes", "tls grease fingerprint"],
  ["WARP registration address", "routes", "enroll address account endpoint registration"],
  ["ECH resolver", "routes", "ech dns doh udp tcp https resolver"],
  ["ECH key domain", "routes", "ech domain https key"],
  ["TLS groups", "routes", "key exchange curves x25519 tls"],
  ["WireGuard keepalive", "routes", "keepalive udp mapping nat"],
  ["Endpoint scanner", "endpoint", "scan gateways find ip addresses test candidates rank"],
  ["Pinned endpoint", "endpoint", "custom peer address force specific gateway ip port"],
  ["How the gateway is chosen", "endpoint", "automatic custom first custom only endpoint mode"],
  ["Per-protocol overrides", "endpoint", "h2 peer wireguard peer separate address"],
  ["Dial through a local proxy", "routes", "upstream proxy socks5 http chain behind another vpn local proxy"],
  ["Match domain rules on sniffed names", "routes", "sniff sni host header domain rules match bare address route"],
  ["Register again if the identity is refused", "routes", "reprovision identity refused device cloudflare account handshake nothing passes"],
  ["Route through a second hop", "chain", "chain proxy exit country change ip location second hop mihomo geo"],
  ["Subscriptions", "chain", "sub subscription link config nodes servers add"],
  ["Configs pasted by hand", "chain", "vless vmess trojan shadowsocks ss hysteria tuic paste uri manual config"],
  ["Nodes", "chain", "node ping delay speed test which server pick select"],
  ["Set the system proxy while connected", "traffic", "whole machine system proxy windows wininet browser all apps"],
  ["Block traffic if the tunnel drops", "traffic", "kill switch killswitch fail closed leak protection block traffic drop"],
  ["Keep me connected", "traffic", "auto reconnect retry keep alive stay connected reconnection"],
  ["Share this connection on my network", "traffic", "lan share network other devices phone tv wifi hotspot proxy for phone username password"],
  ["Local proxy address", "traffic", "socks5 socks port 1819 bind listener point apps at"],
  ["DNS resolvers", "traffic", "dns resolver 1.1.1.1 leak nameserver"],
  ["Iranian sites bypass the tunnel", "traffic", "iran iranian ir domestic local sites bypass direct split geo digikala disconnect speed"],
  ["Routing rules", "traffic", "route block direct bypass split tunnel exclude sites rules file"],
  ["Cloudflare Zero Trust", "identity", "team access client id secret token enrolment organisation login"],
  ["Send web traffic to Gateway", "identity", "gateway policy filtering organisation"],
  ["Back up your identity", "identity", "backup save restore import export reinstall device registration file"],
  ["Core executable", "diagnostics", "velcor path binary engine location"],
  ["Log detail", "diagnostics", "log level verbose trace debug info warn error"],
  ["Profile name", "diagnostics", "name profile label"],
  ["Build a report", "diagnostics", "diagnostics report share support bug redact save copy"],
  ["Licences & notices", "licences", "licence license gpl agpl open source copyright legal notice attribution third party mihomo velcor"],
  ["Where the source lives", "licences", "source code repository github corresponding source obligation download"],
];

function section_title(id: SectionId): string {
  for (const group of SETTINGS_SECTIONS) for (const s of group.sections) if (s.id === id) return s.label;
  throw new Error(`the settings index names a section the navigation does not have: ${id}`);
}

export const SETTINGS_INDEX: readonly SettingsIndexRow[] = SETTINGS_ROWS.map(([label, section, keywords]) => ({
  label,
  section,
  where: section_title(section),
  keywords,
}));

export const SEARCH_LIMIT = 8;

// A text as the search compares it: lower case, the Arabic keyboard's
// letters (ك ي ى ة ۀ) as their Persian forms, Arabic-Indic and Persian digits
// as 0-9, and no non-joiners, vowel marks or stretching, which a reader
// types or leaves out at will.
const ARABIC_FORMS: Readonly<Record<string, string>> = { ك: "ک", ي: "ی", ى: "ی", ة: "ه", ۀ: "ه" };

export function search_form(text: string): string {
  return text
    .toLowerCase()
    .replace(/[كيىةۀ]/g, (c) => ARABIC_FORMS[c])
    .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x0660))
    .replace(/[\u06F0-\u06F9]/g, (d) => String(d.charCodeAt(0) - 0x06f0))
    .replace(/[\u064B-\u065F\u0670]|[\u200C\u0640]/g, "");
}

function score(row: SettingsIndexRow, q: string, translate: Translate): number {
  const label = [row.label, translate(row.label)].map(search_form);
  if (label.some((text) => text.startsWith(q))) return 100;
  if (label.some((text) => text.includes(q))) return 70;
  if ([row.where, translate(row.where)].some((text) => search_form(text).includes(q))) return 40;
  if (row.keywords.includes(q)) return 30;
  return 0;
}

// The best `limit` rows for a query, query and texts compared in their
// search form: label starts (100), label contains (70), section title
// contains (40), keywords hold the query unbroken (30); ties keep the index
// order, and rows matching nothing drop out.
export function search_settings(query: string, translate: Translate, limit: number = SEARCH_LIMIT): SettingsIndexRow[] {
  const q = search_form(query.trim());
  if (q === "") return SETTINGS_INDEX.slice(0, limit);
  return SETTINGS_INDEX.map((row, place) => ({ row, place, score: score(row, q, translate) }))
    .filter((r) => r.score > 0)
    .sort((a, b) => b.score - a.score || a.place - b.place)
    .slice(0, limit)
    .map((r) => r.row);
}
