import type { ReactNode } from "react";
import type { CoreProfile, CoreStatus } from "../../client";
import {
  Alert,
  AlertDescription,
  AlertTitle,
  Button,
  CheckIcon,
  CrossIcon,
  DocumentIcon,
  GlobeIcon,
  LaptopIcon,
  LayersIcon,
  Progress,
  RadarIcon,
  SearchIcon,
  ShieldAlertIcon,
  cn,
} from "../../kit";
import { useNumber, useTranslate } from "../../texts/hooks";
import { PSIPHON_FIRST_CONNECT } from "../../texts/places";
import { CARRY_OPTIONS, busy_way_out, carry_detail, is_masque, profile_transport, transport_label, type CarryMode } from "./labels";

type Icon = typeof CheckIcon;

export function busy_progress(attempt: number): number {
  return attempt > 0 ? Math.min(90, attempt * 12) : 25;
}

function StepRow({ Icon, label, look }: { Icon: Icon; label: string; look: "done" | "active" | "plain" }) {
  return (
    <div className="flex items-center gap-3 border-b py-2.5 last:border-b-0" data-step={look}>
      <span
        className={cn(
          "flex h-6 w-6 shrink-0 items-center justify-center rounded-full",
          look === "done" && "bg-primary/15 text-primary",
          look === "active" && "bg-warning/15 text-warning",
          look === "plain" && "bg-muted text-muted-foreground",
        )}
      >
        <Icon size={14} aria-hidden />
      </span>
      <span className={cn("text-body", look === "plain" && "text-muted-foreground")}>{label}</span>
    </div>
  );
}

// What a connect under way is trying, named as it is: the race of every way
// out, a carrier that finds its own way, or the Velcor core's transport (whose
// retries alternate the two MASQUE transports).
export function BusyCard({ snapshot, profile }: { snapshot: CoreStatus; profile: CoreProfile }) {
  const t = useTranslate();
  const n = useNumber();
  const { attempt } = snapshot;
  const way = busy_way_out(snapshot, profile);
  const carrier = way === "psiphon" || way === "tor";
  const masque = is_masque(way);
  const other = way === "masque-h2" ? "MASQUE H3" : "MASQUE H2";
  const note =
    way === "race"
      ? t("The first way out that carries traffic is kept. Nothing to do.")
      : way === "psiphon"
        ? t(PSIPHON_FIRST_CONNECT)
        : masque
          ? t("Retries alternate the two MASQUE transports on their own. Nothing to do.")
          : null;
  return (
    <div className="surface flex flex-1 flex-col rounded-xl border p-4" data-testid="busy-card" data-way={way}>
      <div className="text-body font-semibold">{t("What it is trying")}</div>
      <Progress className="mt-3" value={busy_progress(attempt)} data-testid="busy-progress" />
      <div className="mt-4">
        {way === "race" ? (
          <StepRow Icon={RadarIcon} look="active" label={t("Every way out, tried at once")} />
        ) : carrier ? (
          <StepRow Icon={RadarIcon} look="active" label={`${transport_label(way)} — ${t("finding its way out")}`} />
        ) : (
          <>
            <StepRow Icon={CheckIcon} look="done" label={t("Device identity ready")} />
            {masque && attempt > 0 && <StepRow Icon={CrossIcon} look="plain" label={`${other} — ${t("no reply")}`} />}
            <StepRow Icon={RadarIcon} look="active" label={`${transport_label(way)} — ${t("testing gateways")}`} />
          </>
        )}
      </div>
      {note && (
        <div className="mt-4 flex items-start gap-2 rounded-lg border border-primary/25 bg-primary/[0.06] p-2.5">
          <SearchIcon size={14} aria-hidden className="mt-0.5 shrink-0 text-primary" />
          <span className="text-xs text-muted-foreground" data-testid="busy-note">
            {note}
          </span>
        </div>
      )}
      {attempt > 0 && (
        <div className="mt-auto pt-3 text-xs text-muted-foreground" data-testid="busy-attempt">
          {t("Attempt")} {n(attempt)} {t("of")} {n(snapshot.maxAttempts)}.
        </div>
      )}
    </div>
  );
}

function SummaryRow({ id, label, value }: { id: string; label: string; value: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 border-b py-2 last:border-b-0">
      <span className="text-note text-muted-foreground">{label}</span>
      <span className="tabular truncate font-mono text-note" data-testid={`summary-${id}`}>
        {value}
      </span>
    </div>
  );
}

export function IdleCard({ snapshot, profile }: { snapshot: CoreStatus; profile: CoreProfile }) {
  const t = useTranslate();
  const n = useNumber();
  const gateway = profile.endpointMode === "automatic" ? t("found automatically") : (profile.peer ?? t("pinned"));
  const transport = profile_transport(profile);
  return (
    <div className="surface rounded-xl border p-4" data-testid="idle-card">
      <div className="text-body font-semibold">{t("What will happen")}</div>
      <div className="mt-0.5 text-detail text-muted-foreground">
        {t("The route is found for you. These are the settings it will start from.")}
      </div>
      <div className="mt-3.5">
        <SummaryRow id="protocol" label={t("Protocol")} value={transport_label(transport)} />
        <SummaryRow id="depth" label={t("Search depth")} value={t(profile.scanMode)} />
        <SummaryRow id="addresses" label={t("Addresses")} value={profile.ipFamily === "both" ? t("IPv4 and IPv6") : profile.ipFamily} />
        <SummaryRow id="gateway" label={t("Gateway")} value={gateway} />
        <SummaryRow id="proxy" label={t("Local proxy")} value={profile.socksAddress} />
      </div>
      {is_masque(transport) && (
        <div className="mt-3 text-xs text-muted-foreground">
          {t("Retries alternate MASQUE H2 and H3 automatically, up to")} {n(snapshot.maxAttempts)} {t("attempts.")}
        </div>
      )}
    </div>
  );
}

export function ErrorCard({ onReport, onAdvanced }: { onReport: () => void; onAdvanced: () => void }) {
  const t = useTranslate();
  const n = useNumber();
  const line = (place: number, children: ReactNode) => (
    <p>
      <b className="text-foreground">{n(place)}</b>
      {"  "}
      {children}
    </p>
  );
  return (
    <div className="surface flex flex-1 flex-col rounded-xl border p-4" data-testid="error-card">
      <Alert variant="warning">
        <ShieldAlertIcon aria-hidden />
        <AlertTitle>{t("Three things to try, in order")}</AlertTitle>
        <AlertDescription className="mt-1.5 flex flex-col gap-1">
          {line(
            1,
            <>
              {t("Switch search depth to")} <b>{t("Stealth")}</b> — {t("quieter probing, slower to connect")}
            </>,
          )}
          {line(
            2,
            <>
              {t("Set addresses to")} <b>{t("IPv4 only")}</b> {t("if this network handles IPv6 badly")}
            </>,
          )}
          {line(
            3,
            <>
              {t("Turn obfuscation up to")} <b>{t("Aggressive")}</b>
            </>,
          )}
        </AlertDescription>
      </Alert>
      <div className="mt-auto flex gap-2 pt-4">
        <Button variant="outline" className="flex-1" onClick={onReport}>
          <DocumentIcon aria-hidden />
          {t("Build a report")}
        </Button>
        <Button variant="ghost" onClick={onAdvanced}>
          {t("Open Advanced")}
        </Button>
      </div>
    </div>
  );
}

const CARRY_ICONS: Record<CarryMode, Icon> = { app: LaptopIcon, system: GlobeIcon, tun: LayersIcon };

export function CarryModePicker({ carry, address, onCarry }: { carry: CarryMode; address: string; onCarry: (mode: CarryMode) => void }) {
  const t = useTranslate();
  return (
    <div className="grid grid-cols-3 gap-2.5" data-testid="carry-picker">
      {CARRY_OPTIONS.map((option) => {
        const current = option.id === carry;
        const Icon = CARRY_ICONS[option.id];
        return (
          <button
            key={option.id}
            type="button"
            aria-pressed={current}
            data-carry={option.id}
            onClick={() => onCarry(option.id)}
            className={cn(
              "surface flex items-center gap-3 rounded-xl border p-3.5 text-start transition-colors",
              current ? "border-primary/55 bg-primary/[0.09] ring-1 ring-primary/30" : "hover:bg-accent",
            )}
          >
            <span
              className={cn(
                "flex h-8 w-8 shrink-0 items-center justify-center rounded-[9px]",
                current ? "bg-primary/15 text-primary" : "bg-muted text-muted-foreground",
              )}
            >
              <Icon size={17} aria-hidden />
            </span>
            <span className="min-w-0">
              <span className="flex items-center gap-1.5 text-label font-semibold">
                {t(option.title)}
                {current && <CheckIcon size={14} aria-hidden className="text-primary" />}
              </span>
              {/* Whole, on two lines where it must: the full tunnel's says what it captures. */}
              <span className="mt-0.5 block text-detail text-muted-foreground">{carry_detail(t, option, address)}</span>
            </span>
          </button>
        );
      })}
    </div>
  );
}
