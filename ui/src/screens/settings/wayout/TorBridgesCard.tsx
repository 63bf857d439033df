import { useState } from "react";
import { fetch_bridges, type CoreProfile, type TorSettings } from "../../../client";
import { AreaField, Button, ChoiceTabs, Input, SettingRow } from "../../../kit";
import { useTranslate } from "../../../texts/hooks";
import { TOR_BRIDGE_LINES_HELP } from "../../../texts/places";
import type { ChangeProfile } from "../types";
import { BRIDGE_MODES, BRIDGE_TRANSPORTS, append_bridge_lines } from "./ways";

// A sample line, the same in both languages.
const BRIDGE_LINE_SAMPLE = "obfs4 1.2.3.4:443 FINGERPRINT cert=… iat-mode=0";


export function TorBridgesCard({ profile, onChange }: { profile: CoreProfile; onChange: ChangeProfile }) {
  const t = useTranslate();
  const set = (fields: Partial<TorSettings>) => onChange((current) => ({ ...current, tor: { ...current.tor, ...fields } }));
  if (profile.carriers.second === "tor")
    return (
      <p className="text-body text-muted-foreground" data-testid="tor-second-hop">
        {t("Bridges are not used when Tor is the second hop: the carrier in front is what got out of this network, so Tor takes the direct relays.")}
      </p>
    );
  const tor = profile.tor;
  return (
    <div data-testid="tor-bridges">
      <SettingRow first title="Bridges" help="Only needed where Tor itself is blocked. Off is faster and works on an ordinary network.">
        <ChoiceTabs value={tor.bridges} options={BRIDGE_MODES} onChange={(v) => set({ bridges: v })} />
      </SettingRow>
      {tor.bridges === "built-in" && (
        <SettingRow
          title="Bridge transport"
          help="Tor ships these bridges itself, so they are as current as this build. They are also public, which is what a censor blocks first."
        >
          <ChoiceTabs value={tor.transport === "" ? "obfs4" : tor.transport} options={BRIDGE_TRANSPORTS} onChange={(v) => set({ transport: v })} />
        </SettingRow>
      )}
      {tor.bridges === "custom" && (
        <div className="flex flex-col gap-1 border-t pt-3">
          <AreaField
            label="Bridge lines"
            value={tor.customBridges}
            placeholder={BRIDGE_LINE_SAMPLE}
            help={TOR_BRIDGE_LINES_HELP}
            onChange={(v) => set({ customBridges: v })}
          />
          <BridgeFetchRow
            onFetched={(lines) =>
              onChange((current) => ({ ...current, tor: { ...current.tor, customBridges: append_bridge_lines(current.tor.customBridges, lines) } }))
            }
          />
        </div>
      )}
    </div>
  );
}

export function BridgeFetchRow({ onFetched }: { onFetched: (lines: string[]) => void }) {
  const t = useTranslate();
  const [country, setCountry] = useState("");
  const [asking, setAsking] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const fetch = async () => {
    setMessage(null);
    setError(null);
    setAsking(true);
    try {
      const lines = await fetch_bridges(country);
      onFetched(lines);
      setMessage(`${lines.length} ${lines.length === 1 ? "bridge added" : "bridges added"}`);
    } catch (e) {
      setError(String(e));
    } finally {
      setAsking(false);
    }
  };

  return (
    <>
      <SettingRow
        title="Ask Tor for bridges"
        help="The country you are connecting from, not the one you want to appear in. Sent through your current connection, because this service is itself blocked in most places it is needed."
      >
        <div className="flex items-center gap-2">
          <Input
            aria-label={t("Country you are connecting from")}
            placeholder="IR"
            dir="ltr"
            value={country}
            onChange={(e) => setCountry(e.target.value.toUpperCase().slice(0, 2))}
            className="w-16 text-center font-mono"
          />
          <Button variant="outline" size="sm" disabled={asking || country.trim().length !== 2} onClick={() => void fetch()}>
            {asking ? t("Asking…") : t("Fetch")}
          </Button>
        </div>
      </SettingRow>
      {message && (
        <p dir="auto" className="text-body text-muted-foreground" data-testid="bridge-message">
          {message}
        </p>
      )}
      {error && (
        <p dir="auto" className="text-body text-destructive" data-testid="bridge-error">
          {error}
        </p>
      )}
    </>
  );
}
