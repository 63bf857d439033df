import type { CoreProfile } from "../../client";
import { Card, CardContent, ChoiceTabs, NumberField, SettingRow, Separator, Switch, TextField, cn } from "../../kit";
import { BUILT_IN_ECH_RESOLVER } from "../../texts/builders";
import { useTranslate } from "../../texts/hooks";
import { ECH_KEY_DOMAIN_HELP } from "../../texts/places";
import { CardTitled } from "./TrafficSection";
import { chain_includes, chain_is_velcor_only, type ChangeProfile } from "./types";
import { WayOutCard } from "./wayout/WayOutCard";

export const PROTOCOL_CARDS: readonly { id: string; label: string; detail: string; writes: Partial<CoreProfile> }[] = [
  { id: "h2", label: "MASQUE H2", detail: "TCP. Survives networks that block UDP.", writes: { protocol: "masque", masqueTransport: "h2" } },
  { id: "h3", label: "MASQUE H3", detail: "QUIC. Lower overhead where UDP gets through.", writes: { protocol: "masque", masqueTransport: "h3" } },
  { id: "wom", label: "WireGuard over MASQUE", detail: "WireGuard inside MASQUE. The outer hop can use H2 or H3.", writes: { protocol: "wom" } },
  { id: "wg", label: "WireGuard", detail: "UDP, with an obfuscation profile sweep.", writes: { protocol: "wg" } },
  { id: "mim", label: "MASQUE in MASQUE", detail: "Two nested hops. Slower, for networks that spot a single one.", writes: { protocol: "mim" } },
  { id: "gool", label: "WARP in WARP", detail: "Nested tunnel. Slower, harder to classify.", writes: { protocol: "gool" } },
];

export const selected_protocol_card = (p: Pick<CoreProfile, "protocol" | "masqueTransport">) => (p.protocol === "masque" ? p.masqueTransport : p.protocol);

// The TLS opening can be split only where an H2 MASQUE hop carries it.
export const fragmentation_applies = (p: Pick<CoreProfile, "protocol" | "masqueTransport">) =>
  ["masque", "mim", "wom"].includes(p.protocol) && p.masqueTransport === "h2";

const nullable = (text: string) => (text === "" ? null : text);

export function TlsEchCard({ profile, onChange }: { profile: CoreProfile; onChange: ChangeProfile }) {
  const t = useTranslate();
  const set = (fields: Partial<CoreProfile>) => onChange((current) => ({ ...current, ...fields }));
  return (
    <CardTitled title={t("TLS and ECH")} description={t("Applies to Velcor handshakes and registration, including Velcor hops in a carrier chain.")}>
      <div className="grid grid-cols-2 gap-4">
        <TextField
          label="Encrypted Client Hello"
          mono
          value={profile.ech ?? ""}
          placeholder="off, auto, or base64"
          help="Hides the name on H2/H3 and WARP registration. A requested ECH attempt fails if no usable key is offered or accepted."
          onChange={(v) => set({ ech: nullable(v) })}
        />
        <TextField
          label="TLS groups"
          mono
          value={profile.tlsGroups ?? ""}
          placeholder="X25519:P-256:P-384"
          help="Key exchange groups in order, separated by ':'. Empty uses the core default."
          onChange={(v) => set({ tlsGroups: nullable(v) })}
        />
        <TextField
          label="TLS 1.2 cipher suites"
          mono
          value={profile.tlsCiphers ?? ""}
          placeholder="ECDHE-RSA-AES128-GCM-SHA256"
          help="BoringSSL names separated by ':'. Empty uses the core default. Does not select TLS 1.3 cipher suites."
          onChange={(v) => set({ tlsCiphers: nullable(v) })}
        />
        <TextField
          label="WARP registration address"
          mono
          value={profile.enrollAddress ?? ""}
          placeholder="host:443"
          help="Optional host/IP with a port; default 443. Changes registration's network destination while preserving its Host, SNI and certificate checks."
          onChange={(v) => set({ enrollAddress: nullable(v) })}
        />
        <TextField
          label="ECH resolver"
          mono
          value={profile.echResolver ?? ""}
          placeholder={BUILT_IN_ECH_RESOLVER}
          help="udp://IP, tcp://IP or https:// DoH. Empty uses protected DoH through the upstream carrier. Saved while ECH is off, used only when on."
          onChange={(v) => set({ echResolver: nullable(v) })}
        />
        <TextField
          label="ECH key domain"
          mono
          value={profile.echDomain ?? ""}
          placeholder="cloudflare-ech.com"
          help={ECH_KEY_DOMAIN_HELP}
          onChange={(v) => set({ echDomain: nullable(v) })}
        />
        <TextField
          label="Dial through a local proxy"
          mono
          value={profile.upstreamProxy}
          placeholder="socks5://host:port"
          help="The endpoint search goes through it too, so it never reveals the address the tunnel hides."
          onChange={(v) => set({ upstreamProxy: v })}
        />
      </div>
      <Separator className="my-3" />
      <SettingRow first title="Disable GREASE" help="Off by default: GREASE remains enabled. Does not disable encryption or certificate verification.">
        <Switch checked={profile.disableGrease} onCheckedChange={(v) => set({ disableGrease: v })} aria-label={t("Disable GREASE")} />
      </SettingRow>
    </CardTitled>
  );
}

const SCAN_MODES = [
  ["turbo", "turbo"],
  ["balanced", "balanced"],
  ["thorough", "thorough"],
  ["stealth", "stealth"],
  ["verified", "Verified edges"],
  ["ironclad", "ironclad"],
] as const;
const IP_FAMILIES = [
  ["both", "both"],
  ["v4", "IPv4"],
  ["v6", "IPv6"],
] as const;
const PERFORMANCE = [
  ["auto", "auto"],
  ["low", "low"],
  ["medium", "medium"],
  ["high", "high"],
] as const;
const NOIZE = [
  ["off", "off"],
  ["light", "light"],
  ["firewall", "firewall"],
  ["balanced", "balanced"],
  ["gfw", "gfw"],
  ["aggressive", "aggressive"],
] as const;
const FRAMING = [
  ["h2", "H2"],
  ["h3", "H3"],
] as const;

export function RoutesSection({ profile, onChange }: { profile: CoreProfile; onChange: ChangeProfile }) {
  const t = useTranslate();
  const set = (fields: Partial<CoreProfile>) => onChange((current) => ({ ...current, ...fields }));
  const show_tls = profile.autoRoute || chain_includes(profile.carriers, "velcor");
  if (!chain_is_velcor_only(profile.carriers))
    return (
      <>
        <WayOutCard profile={profile} onChange={onChange} />
        <Card>
          <CardContent className="pt-5 text-body text-muted-foreground">
            {t("The transport, search and anti-blocking settings belong to the Velcor engine. Choose Velcor above to see them.")}
          </CardContent>
        </Card>
        {show_tls && <TlsEchCard profile={profile} onChange={onChange} />}
      </>
    );
  const selected = selected_protocol_card(profile);
  const fragments = fragmentation_applies(profile);
  return (
    <>
      <WayOutCard profile={profile} onChange={onChange} />
      <CardTitled title={t("Protocol")} description={t("Retries alternate the two MASQUE transports automatically.")}>
        <div className="grid grid-cols-2 gap-3">
          {PROTOCOL_CARDS.map((card) => (
            <button
              key={card.id}
              type="button"
              aria-pressed={card.id === selected}
              data-protocol={card.id}
              onClick={() => set(card.writes)}
              className={cn(
                "rounded-lg border p-3 text-start",
                card.id === selected ? "border-primary bg-primary/10 ring-1 ring-primary" : "hover:bg-accent",
              )}
            >
              <div className="text-label font-semibold">
                <bdi dir="ltr">{card.label}</bdi>
              </div>
              <div className="text-small text-muted-foreground">{t(card.detail)}</div>
            </button>
          ))}
        </div>
      </CardTitled>
      {(profile.protocol === "wom" || profile.protocol === "mim") && (
        <Card>
          <CardContent className="pt-2">
            <SettingRow first title="Outer MASQUE framing">
              <ChoiceTabs value={profile.masqueTransport} options={FRAMING} onChange={(v) => set({ masqueTransport: v })} />
            </SettingRow>
          </CardContent>
        </Card>
      )}
      <CardTitled title={t("Search")}>
        <SettingRow first title="Search depth" help="Deeper searches take longer but survive stricter filtering.">
          <ChoiceTabs value={profile.scanMode} options={SCAN_MODES} onChange={(v) => set({ scanMode: v })} />
        </SettingRow>
        {profile.scanMode === "verified" && (
          <p className="text-body text-muted-foreground">
            {t("Prioritises known gateways and verifies the current path. Historical results do not guarantee reachability.")}
          </p>
        )}
        <SettingRow title="Addresses" help="Turn off IPv6 where the network handles it badly.">
          <ChoiceTabs value={profile.ipFamily} options={IP_FAMILIES} onChange={(v) => set({ ipFamily: v })} />
        </SettingRow>
        <SettingRow title="Reuse the last working edge" help="Verify the cached gateway before scanning fresh.">
          <Switch checked={profile.quickReconnect} onCheckedChange={(v) => set({ quickReconnect: v })} aria-label={t("Reuse the last working edge")} />
        </SettingRow>
        <SettingRow title="End-to-end data check" help="Expose the proxy only after a real tunnelled request succeeds.">
          <Switch checked={profile.dataCheck} onCheckedChange={(v) => set({ dataCheck: v })} aria-label={t("End-to-end data check")} />
        </SettingRow>
        <SettingRow title="Resource profile" help="How much concurrency the core gives the scan.">
          <ChoiceTabs value={profile.performanceProfile} options={PERFORMANCE} onChange={(v) => set({ performanceProfile: v })} />
        </SettingRow>
        <Separator className="my-3" />
        <div className="grid grid-cols-3 gap-4">
          <NumberField label="Validation deadline" unit="sec" min={1} max={120} value={profile.validateSecs} onChange={(v) => set({ validateSecs: v })} />
          <NumberField label="Startup deadline" unit="sec" min={5} max={300} value={profile.startupSecs} onChange={(v) => set({ startupSecs: v })} />
          <NumberField label="Reconnect delay" unit="sec" min={0} max={120} value={profile.reconnectSecs} onChange={(v) => set({ reconnectSecs: v })} />
        </div>
      </CardTitled>
      <CardTitled
        title={t("Anti-blocking")}
        description={
          profile.protocol === "masque"
            ? t("Both cost a little on a healthy network and only matter on a filtered one.")
            : t("Obfuscation applies to WireGuard. Manual TLS and ECH settings also affect WARP registration.")
        }
      >
        <SettingRow
          first
          title="Split the TLS opening"
          help={fragments ? "Defeats filtering that reads only the first packet." : "Applies to MASQUE H2, including the outer H2 hop of nested transports."}
        >
          <Switch
            checked={profile.fragmentClientHello}
            disabled={!fragments}
            onCheckedChange={(v) => set({ fragmentClientHello: v })}
            aria-label={t("Split the TLS opening")}
          />
        </SettingRow>
        {fragments && profile.fragmentClientHello && (
          <div className="grid grid-cols-2 gap-4 border-t py-3" data-testid="fragment-fields">
            <TextField label="Fragment size" mono value={profile.fragmentSize} help="Bytes per write, or a range like 16-32." onChange={(v) => set({ fragmentSize: v })} />
            <TextField label="Fragment delay" mono value={profile.fragmentDelay} help="Milliseconds between writes, or a range." onChange={(v) => set({ fragmentDelay: v })} />
          </div>
        )}
        <SettingRow title="Obfuscation profile" help="Padding that makes tunnel traffic harder to fingerprint.">
          <ChoiceTabs value={profile.noize} options={NOIZE} onChange={(v) => set({ noize: v })} />
        </SettingRow>
        <SettingRow title="Try other obfuscation profiles" help="On WireGuard, fall back through the other profiles when one finds nothing.">
          <Switch checked={profile.profileRetry} onCheckedChange={(v) => set({ profileRetry: v })} aria-label={t("Try other obfuscation profiles")} />
        </SettingRow>
        <SettingRow title="WireGuard keepalive" help="How often to hold the UDP mapping open. Zero leaves it to the engine.">
          <div className="w-[132px]">
            <NumberField unit="sec" min={0} max={300} value={profile.keepaliveSecs} onChange={(v) => set({ keepaliveSecs: v })} />
          </div>
        </SettingRow>
        <SettingRow
          title="Match domain rules on sniffed names"
          help="Reads the host name from the first bytes of a connection, so rules written as domains still match when a program connects to a bare address. Off, those rules only match when a name was supplied."
        >
          <Switch checked={profile.routeSniff} onCheckedChange={(v) => set({ routeSniff: v })} aria-label={t("Match domain rules on sniffed names")} />
        </SettingRow>
        <SettingRow
          title="Register again if the identity is refused"
          help="Cloudflare sometimes stops accepting a saved device, and the handshake then succeeds while nothing passes. Off, the refusal is reported and the identity kept — which is what you want while diagnosing an account, and not otherwise."
        >
          <Switch
            checked={profile.autoReprovision}
            onCheckedChange={(v) => set({ autoReprovision: v })}
            aria-label={t("Register again if the identity is refused")}
          />
        </SettingRow>
      </CardTitled>
      {show_tls && <TlsEchCard profile={profile} onChange={onChange} />}
    </>
  );
}
