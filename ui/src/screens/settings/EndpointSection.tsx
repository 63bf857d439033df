import type { CoreProfile, CoreStatus } from "../../client";
import { ChoiceTabs, SettingRow, Separator, TextField } from "../../kit";
import { canonical_endpoint, endpoint_error } from "../../texts/builders";
import { useTranslate } from "../../texts/hooks";
import { GatewayFinder } from "./finder/GatewayFinder";
import { CardTitled } from "./TrafficSection";
import type { ChangeProfile } from "./types";

const ENDPOINT_MODES = [
  ["automatic", "Automatic"],
  ["custom-first", "Custom first"],
  ["custom-only", "Custom only"],
] as const;

const nullable = (text: string) => (text === "" ? null : text);

// The help under a pinned address: its canonical form when that reads
// differently from what was typed, then what the mode does with it.
export function pinned_help(t: (text: string) => string, mode: string, peer: string): string {
  const canonical = canonical_endpoint(peer);
  const reads = canonical !== null && canonical !== peer.trim() ? `Reads as ${canonical}. ` : "";
  const rest =
    mode === "custom-first" ? t("One attempt goes here; if it fails the core searches instead and says so.") : t("Every attempt goes here. Nothing else is tried.");
  return reads + rest;
}

// Pinning a gateway the finder found: the address, and a mode that uses it.
export function pin_gateway(current: CoreProfile, peer: string): CoreProfile {
  return { ...current, peer, endpointMode: current.endpointMode === "automatic" ? "custom-first" : current.endpointMode };
}

export type EndpointSectionProps = { profile: CoreProfile; onChange: ChangeProfile; snapshot: CoreStatus };

export function EndpointSection({ profile, onChange, snapshot }: EndpointSectionProps) {
  const t = useTranslate();
  const set = (fields: Partial<CoreProfile>) => onChange((current) => ({ ...current, ...fields }));
  const peer = profile.peer ?? "";
  const error = endpoint_error(profile.endpointMode, peer);
  return (
    <>
      <GatewayFinder profile={profile} snapshot={snapshot} onPick={(picked) => onChange((current) => pin_gateway(current, picked))} />
      <CardTitled title={t("Pinned endpoint")}>
        <SettingRow first title="How the gateway is chosen" help="Custom first spends one attempt on your address before searching. Custom only never searches.">
          <ChoiceTabs value={profile.endpointMode} options={ENDPOINT_MODES} onChange={(v) => set({ endpointMode: v })} />
        </SettingRow>
        {profile.endpointMode !== "automatic" && (
          <div className="border-t pt-3">
            <TextField
              label="Address"
              mono
              value={peer}
              placeholder="162.159.192.18:443"
              error={error}
              onChange={(v) => set({ peer: nullable(v) })}
            />
            {!error && (
              <p className="mt-2 text-body text-muted-foreground" data-testid="pinned-help">
                {pinned_help(t, profile.endpointMode, peer)}
              </p>
            )}
          </div>
        )}
        {profile.endpointMode === "automatic" && peer.trim() !== "" && (
          <>
            <Separator className="my-3" />
            <p className="text-body text-muted-foreground">{t("A saved address is kept but not used while this is Automatic.")}</p>
          </>
        )}
      </CardTitled>
      <CardTitled title={t("Per-protocol overrides")} description={t("Left empty, each protocol uses the pinned endpoint above or its own search.")}>
        <div className="grid grid-cols-2 gap-4">
          <TextField label="HTTP/2 gateway" mono value={profile.h2Peer ?? ""} placeholder="Automatic · IP:port" onChange={(v) => set({ h2Peer: nullable(v) })} />
          <TextField label="WireGuard endpoint" mono value={profile.wgPeer ?? ""} placeholder="Automatic · IP:port" onChange={(v) => set({ wgPeer: nullable(v) })} />
        </div>
      </CardTitled>
    </>
  );
}
