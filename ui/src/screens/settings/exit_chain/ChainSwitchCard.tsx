// The exit chain's first card: the two switches, the engine's status line
// with "Start now", and the reason the chain last failed to start.
import type { ChainSettings } from "../../../client";
import { Button, RefreshIcon, Separator, SettingRow, Switch, cn } from "../../../kit";
import { useTranslate } from "../../../texts/hooks";
import { CardTitled } from "../TrafficSection";

export type ChainSwitchCardProps = {
  chain: ChainSettings;
  connected: boolean;
  running: boolean;
  address: string | null;
  starting: boolean;
  error: string | null;
  onApply: (changes: Partial<ChainSettings>) => void;
};

export function ChainSwitchCard({ chain, connected, running, address, starting, error, onApply }: ChainSwitchCardProps) {
  const t = useTranslate();
  const status_text = starting
    ? t("Starting…")
    : running
      ? `Carrying traffic on ${address ?? ""}`
      : connected
        ? t("Switched on, but not running.")
        : chain.throughTunnel
          ? t("Waiting for the tunnel. Turn off the switch above to run without it.")
          : t("Switched on, but not running.");
  const can_start = (connected || !chain.throughTunnel) && !running && !starting;

  return (
    <CardTitled
      title={t("Change the address you appear from")}
      description={t(
        "The tunnel hides your traffic but keeps your country — Cloudflare places you near where you already are. Sending it on through a node of your own is what changes that.",
      )}
    >
      <SettingRow first title="Route through a second hop" help="Every node is dialled from inside the tunnel, so this network only ever sees Cloudflare.">
        <Switch checked={chain.enabled} onCheckedChange={(v) => onApply({ enabled: v })} aria-label={t("Route through a second hop")} />
      </SettingRow>
      {chain.enabled && (
        <>
          <SettingRow
            title="Dial nodes through the tunnel"
            help={
              chain.throughTunnel
                ? "This network sees only Cloudflare, never your node's address. Needs the tunnel connected."
                : "Your node is reached directly, so this network can see its address. Use when the tunnel will not connect."
            }
          >
            <Switch checked={chain.throughTunnel} onCheckedChange={(v) => onApply({ throughTunnel: v })} aria-label={t("Dial nodes through the tunnel")} />
          </SettingRow>
          <Separator />
          <div className="flex items-center justify-between gap-4 pt-3.5">
            <div className="flex items-center gap-2 text-body" data-testid="chain-status">
              <span
                aria-hidden
                className={cn("h-1.5 w-1.5 shrink-0 rounded-full", running ? "bg-primary" : connected ? "bg-destructive" : "bg-muted-foreground")}
              />
              <span dir="auto" data-as-written={running && !starting ? true : undefined}>
                {status_text}
              </span>
            </div>
            {can_start && (
              <Button variant="outline" size="sm" onClick={() => onApply({})}>
                <RefreshIcon aria-hidden />
                {t("Start now")}
              </Button>
            )}
          </div>
          {error !== null && (
            <div role="alert" className="mt-3 rounded-md border border-destructive/50 bg-destructive/10 p-3 text-body" data-testid="chain-error">
              <div className="font-semibold text-destructive">{t("The chain did not start")}</div>
              <p dir="auto" className="mt-1 break-words text-muted-foreground" data-as-written>
                {error}
              </p>
            </div>
          )}
        </>
      )}
    </CardTitled>
  );
}
