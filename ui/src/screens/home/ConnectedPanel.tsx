import { memo, useLayoutEffect, useRef, type ReactNode, type Ref } from "react";
import type { CoreProfile, CoreStatus } from "../../client";
import { LockIcon, PlugIcon, RoundTripChart, Switch, cn, latency_stats, type LatencyHistory } from "../../kit";
import { useTranslate } from "../../texts/hooks";
import { ExitInfoCard } from "./ExitInfoCard";
import { format_uptime, transport_label } from "./labels";

function StatTile({
  id,
  caption,
  value,
  plain,
  good,
  figureRef,
}: {
  id: string;
  caption: string;
  value: ReactNode;
  plain?: boolean;
  good?: boolean;
  figureRef?: Ref<HTMLDivElement>;
}) {
  return (
    <div className="surface min-w-0 flex-[1_0_auto] rounded-xl border p-3">
      <div className="text-micro font-bold uppercase tracking-[0.09em] text-muted-foreground">{caption}</div>
      {/* The uptime's figure is of a fixed size and contained, so its change
          each second lays out and paints that figure alone, not the window
          around it; the others are as wide as what they show. */}
      <div
        dir="auto"
        data-as-written
        className={cn(
          "mt-1 h-6 truncate text-base font-semibold [text-align:match-parent]",
          !plain && "tabular font-mono",
          good && "text-primary",
          figureRef && "min-w-[8ch] [contain:strict]",
        )}
        data-testid={`tile-${id}`}
        ref={figureRef}
      >
        {value}
      </div>
    </div>
  );
}

// The uptime moves on each second for as long as the connection stays up. Its
// clock writes the figure's text straight into the one text node it shows, and
// only when the text differs: no render of the tile (or anything around it)
// each second, and the text node is kept, not replaced, so the page lays out
// and paints that one line of text alone.
const UptimeTile = memo(function UptimeTile({ startedAt }: { startedAt: number | null }) {
  const t = useTranslate();
  const figure = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const node = figure.current;
    if (!node) return;
    const show = () => {
      const text = format_uptime(startedAt);
      const shown = node.firstChild;
      if (shown instanceof Text && !shown.nextSibling) {
        if (shown.data !== text) shown.data = text;
      } else node.textContent = text;
    };
    show();
    if (startedAt == null) return;
    const timer = setInterval(show, 1000);
    return () => clearInterval(timer);
  }, [startedAt]);
  // Rendered again only for a new start or a new language: the clock keeps
  // the figure's text between.
  return <StatTile id="uptime" caption={t("Uptime")} value={format_uptime(startedAt)} figureRef={figure} />;
});

function StatFigure({ id, caption, value, tone }: { id: string; caption: string; value: string; tone?: "good" | "bad" }) {
  return (
    <div>
      <div className="text-micro font-bold uppercase tracking-[0.09em] text-muted-foreground">{caption}</div>
      <div
        className={cn("tabular mt-0.5 font-mono text-body", tone === "good" && "text-primary", tone === "bad" && "text-warning")}
        data-testid={`figure-${id}`}
      >
        {value}
      </div>
    </div>
  );
}

function SwitchRow({
  Icon,
  label,
  help,
  checked,
  onChange,
}: {
  Icon: typeof PlugIcon;
  label: string;
  help: string;
  checked: boolean;
  onChange: (value: boolean) => void;
}) {
  return (
    <label className="flex min-w-0 flex-1 items-center gap-3">
      <span
        className={cn(
          "flex h-[30px] w-[30px] shrink-0 items-center justify-center rounded-lg",
          checked ? "bg-primary/15 text-primary" : "bg-muted text-muted-foreground",
        )}
      >
        <Icon size={15} aria-hidden />
      </span>
      <span className="min-w-0 flex-1">
        <span className="block text-note font-semibold">{label}</span>
        {/* Shown whole: the kill switch's help is how to get the proxy back. */}
        <span className="block text-caption leading-snug text-muted-foreground">{help}</span>
      </span>
      <Switch checked={checked} onCheckedChange={onChange} aria-label={label} />
    </label>
  );
}

const ms = (v: number | null) => (v == null ? "—" : String(Math.round(v)));

export function ConnectedPanel({
  snapshot,
  profile,
  latency,
  address,
  onProfile,
}: {
  snapshot: CoreStatus;
  profile: CoreProfile;
  latency: LatencyHistory;
  address: string;
  onProfile: (fields: Partial<CoreProfile>) => void;
}) {
  const t = useTranslate();
  const stats = latency_stats(latency);
  const newest = latency.length ? latency[latency.length - 1] : null;
  const shown = newest ?? snapshot.latencyMs;
  return (
    <div className="flex min-w-0 flex-1 flex-col gap-3.5" data-testid="connected-panel">
      {/* Four equal columns in a wide window; narrower, each tile is as wide
          as its figure and those that do not fit go on to the next row. */}
      <div className="flex flex-wrap gap-2.5 min-[1280px]:grid min-[1280px]:grid-cols-4">
        <StatTile id="edge" caption={t("Edge")} value={snapshot.endpoint ?? "—"} />
        <StatTile id="transport" caption={t("Transport")} value={transport_label(snapshot.transport)} plain />
        <StatTile id="latency" caption={t("Latency")} value={shown == null ? "—" : `${Math.round(shown)} ms`} good />
        <UptimeTile startedAt={snapshot.startedAt} />
      </div>
      <div className="surface flex flex-1 flex-col rounded-xl border p-4">
        <div className="flex items-start justify-between gap-4">
          <div>
            <div className="text-body font-semibold">{t("Round-trip through the tunnel")}</div>
            <div className="text-detail text-muted-foreground">{t("Measured every 5 s through the tunnel. Last 80 seconds.")}</div>
          </div>
          <div className="flex gap-3.5">
            <StatFigure id="min" caption={t("min")} value={ms(stats.min)} />
            <StatFigure id="avg" caption={t("avg")} value={ms(stats.avg)} />
            <StatFigure id="max" caption={t("max")} value={ms(stats.max)} />
            <StatFigure id="loss" caption={t("loss")} value={`${Math.round(stats.loss * 100)}%`} tone={stats.loss > 0 ? "bad" : "good"} />
          </div>
        </div>
        <div className="mt-3 flex flex-1 items-end" data-testid="round-trip">
          {latency.length ? (
            <RoundTripChart history={latency} height={280} />
          ) : (
            <div className="w-full self-center text-center text-note text-muted-foreground">{t("Taking the first measurement…")}</div>
          )}
        </div>
        <div dir="ltr" data-as-written className="mt-1 flex justify-between font-mono text-eyebrow text-muted-foreground">
          <span>-80s</span>
          <span>-60s</span>
          <span>-40s</span>
          <span>-20s</span>
          <span>{t("now")}</span>
        </div>
      </div>
      <ExitInfoCard address={address} />
      <div className="surface flex items-center gap-3.5 rounded-xl border p-3">
        <SwitchRow
          Icon={PlugIcon}
          label={t("Keep me connected")}
          help={t("Reconnect automatically if the route drops")}
          checked={profile.autoReconnect}
          onChange={(autoReconnect) => onProfile({ autoReconnect })}
        />
        <div className="h-8 w-px shrink-0 bg-border" />
        <SwitchRow
          Icon={LockIcon}
          label={t("Block traffic if the tunnel drops")}
          help={profile.killSwitch ? t("Apps fail closed. Disconnect to put the proxy back.") : t("Apps fail closed instead of leaking")}
          checked={profile.killSwitch}
          onChange={(killSwitch) => onProfile({ killSwitch })}
        />
      </div>
    </div>
  );
}
