import { useEffect, useState } from "react";
import {
  carriers_available,
  in_desktop_shell,
  psiphon_status,
  set_psiphon_region,
  type CarrierChain,
  type CoreProfile,
} from "../../../client";
import { Card, CardContent, CardDescription, CardHeader, CardTitle, SettingRow, Separator, Switch, cn } from "../../../kit";
import { useTranslate } from "../../../texts/hooks";
import { PSIPHON_FIRST_CONNECT } from "../../../texts/places";
import { chain_includes, type ChangeProfile } from "../types";
import { REAL_CLOCK, type Clock } from "./clock";
import { TorBridgesCard } from "./TorBridgesCard";
import { WayOutSearchCard } from "./WayOutSearchCard";
import {
  CARRIER_CARDS,
  CARRIES_UDP,
  EXIT_DESCRIPTIONS,
  PSIPHON_POLL_MS,
  SECOND_HOP_DETAILS,
  chain_label,
  exit_carrier,
} from "./ways";


export function ChoiceCard({ label, detail, on, onClick }: { label: string; detail: string; on: boolean; onClick: () => void }) {
  const t = useTranslate();
  return (
    <button
      type="button"
      aria-pressed={on}
      onClick={onClick}
      className={cn("rounded-lg border p-3 text-start transition-colors", on ? "border-primary bg-primary/[0.06]" : "hover:border-primary/40")}
    >
      <div className="text-label font-medium">{t(label)}</div>
      <div className="text-note text-muted-foreground">{t(detail)}</div>
    </button>
  );
}

export type WayOutCardProps = { profile: CoreProfile; onChange: ChangeProfile; clock?: Clock };

export function WayOutCard({ profile, onChange, clock = REAL_CLOCK }: WayOutCardProps) {
  const t = useTranslate();
  const [available, setAvailable] = useState<string[] | null>(null);
  const chain = profile.carriers;
  const set_chain = (next: (c: CarrierChain) => CarrierChain) => onChange((current) => ({ ...current, carriers: next(current.carriers) }));

  useEffect(() => {
    if (!in_desktop_shell()) return;
    let live = true;
    carriers_available().then(
      (list) => live && setAvailable(list),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const offered = CARRIER_CARDS.filter((c) => available == null || available.includes(c.id));
  const exit = exit_carrier(chain);
  return (
    <>
      <Card data-testid="way-out">
        <CardHeader>
          <CardTitle className="text-title">{t("Way out")}</CardTitle>
          <CardDescription>{t("What carries your traffic off this network. Add a second hop to change where it comes out.")}</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          <div>
            <SettingRow
              first
              title="Find the way out for me"
              help="Connect tries every way out at once and keeps the first that carries traffic. Off, it uses the one chosen below."
            >
              <Switch
                checked={profile.autoRoute}
                onCheckedChange={(v) => onChange((current) => ({ ...current, autoRoute: v }))}
                aria-label={t("Find the way out for me")}
              />
            </SettingRow>
            <Separator />
          </div>
          <div className="flex flex-col gap-2" data-testid="first-hop">
            <div className="text-body font-medium">{profile.autoRoute ? t("Used when the search finds nothing") : t("Leaves this network through")}</div>
            <div className="grid grid-cols-2 gap-3">
              {offered.map((card) => (
                <ChoiceCard
                  key={card.id}
                  label={card.label}
                  detail={card.detail}
                  on={chain.first === card.id}
                  onClick={() => set_chain((c) => ({ first: card.id, second: c.second === card.id ? null : c.second }))}
                />
              ))}
            </div>
          </div>
          <div className="flex flex-col gap-2" data-testid="second-hop">
            <div className="text-body font-medium">{t("Then out through")}</div>
            <div className="grid grid-cols-2 gap-3">
              <ChoiceCard
                label="Nothing further"
                detail="One hop. Traffic comes out wherever the carrier above puts it."
                on={chain.second == null}
                onClick={() => set_chain((c) => ({ ...c, second: null }))}
              />
              {offered
                .filter((card) => card.id !== chain.first)
                .map((card) => (
                  <ChoiceCard
                    key={card.id}
                    label={card.label}
                    detail={SECOND_HOP_DETAILS[card.id]}
                    on={chain.second === card.id}
                    onClick={() => set_chain((c) => ({ ...c, second: card.id }))}
                  />
                ))}
            </div>
          </div>
          <div className="flex flex-col gap-1 rounded-md border bg-muted/40 p-3 text-body" data-testid="way-out-summary">
            <div className="font-medium">{chain_label(chain, t)}</div>
            <div className="text-muted-foreground">{t(EXIT_DESCRIPTIONS[exit])}</div>
            {chain.second === "velcor" && (
              <div className="text-warning" data-testid="velcor-second-note">
                {t(
                  "Velcor cannot register a new device through another carrier, so this ordering only works if Velcor has connected on this machine before. It also comes out near you rather than abroad.",
                )}
              </div>
            )}
            {chain.second != null && !(CARRIES_UDP[chain.first] && CARRIES_UDP[chain.second]) && (
              <div className="text-muted-foreground" data-testid="no-udp-note">
                {t("No UDP through this chain: QUIC and plain DNS are refused rather than left to hang. Pages still load and names still resolve.")}
              </div>
            )}
          </div>
          {chain_includes(chain, "psiphon") && <ExitCountry profile={profile} onChange={onChange} clock={clock} />}
          {chain_includes(chain, "tor") && (
            <div className="flex flex-col gap-2">
              <TorBridgesCard profile={profile} onChange={onChange} />
              <p className="text-body text-muted-foreground">
                {t("Tor carries no UDP, so QUIC and plain DNS are refused rather than left to hang. Pages still load and names still resolve.")}
              </p>
              <p className="text-body text-muted-foreground">
                {t("Under Tor the endpoint scanner, the pinned endpoint and the transport choice do nothing — Tor picks its own relays.")}
              </p>
            </div>
          )}
        </CardContent>
      </Card>
      <WayOutSearchCard profile={profile} onChange={onChange} available={available} clock={clock} />
    </>
  );
}

// The Psiphon exit country, with the region list Psiphon reports, asked for
// while the chain holds Psiphon and again whenever either hop changes.
function ExitCountry({ profile, onChange, clock }: { profile: CoreProfile; onChange: ChangeProfile; clock: Clock }) {
  const t = useTranslate();
  const [regions, setRegions] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { first, second } = profile.carriers;

  useEffect(() => {
    if (!in_desktop_shell()) return;
    let live = true;
    const poll = () =>
      psiphon_status().then(
        (status) => live && setRegions(status.availableRegions),
        () => undefined,
      );
    void poll();
    const stop = clock.every(PSIPHON_POLL_MS, () => void poll());
    return () => {
      live = false;
      stop();
    };
  }, [first, second, clock]);

  const choose = async (region: string) => {
    onChange((current) => ({ ...current, psiphon: { ...current.psiphon, egressRegion: region } }));
    if (!in_desktop_shell()) return;
    setError(null);
    setBusy(true);
    try {
      await set_psiphon_region(region);
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
    }
  };

  const chosen = profile.psiphon.egressRegion;
  // A stored region Psiphon has not listed (yet) stays selectable as it is.
  const options = chosen !== "" && !regions.includes(chosen) ? [...regions, chosen] : regions;
  return (
    <div data-testid="exit-country">
      <SettingRow
        first
        title="Exit country"
        help="A preference, not a guarantee. Psiphon keeps trying rather than substituting, so a country with no capacity is a slow connect."
      >
        <select
          aria-label={t("Exit country")}
          value={chosen}
          disabled={busy}
          onChange={(e) => void choose(e.target.value)}
          className="h-9 rounded-md border border-input bg-background px-2 text-sm disabled:opacity-50"
        >
          <option value="">{t("Best available")}</option>
          {options.map((region) => (
            <option key={region} value={region}>
              {region}
            </option>
          ))}
        </select>
      </SettingRow>
      <div className="flex flex-col gap-1 text-body">
        {busy && <p className="text-muted-foreground">{t("Moving the exit. This reconnects, so it takes as long as connecting does.")}</p>}
        {error && (
          <p dir="auto" className="text-destructive" data-testid="exit-country-error">
            {error}
          </p>
        )}
        {regions.length === 0 && <p className="text-muted-foreground">{t("The country list is Psiphon's own and arrives once you have connected at least once.")}</p>}
        <p className="text-muted-foreground">{t("Under Psiphon the endpoint scanner, the pinned endpoint and the transport choice do nothing — Psiphon finds its own route.")}</p>
        <p className="text-muted-foreground">{t(PSIPHON_FIRST_CONNECT)}</p>
      </div>
    </div>
  );
}
