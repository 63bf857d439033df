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
import { chain_includes } from "../settings/types";
import { chain_label } from "../settings/wayout/ways";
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

// What the next connect starts from: the core's settings when the way out
// is the Velcor core, else the carriers' own.
export function IdleCard({ snapshot, profile }: { snapshot: CoreStatus; profile: CoreProfile }) {
  const t = useTranslate();
  const n = useNumber();
  const gateway = profile.endpointMode === "automatic" ? t("found automatically") : (profile.peer ?? t("pinned"));
  const transport = profile_transport(profile);
  const core_only = profile.carriers.first === "velcor" && profile.carriers.second == null;
  const bridges =
    profile.tor.bridges === "none" ? t("Off") : profile.tor.bridges === "custom" ? t("Your own") : `${t("Built-in")} · ${profile.tor.transport || "obfs4"}`;
  return (
    <div className="surface rounded-xl border p-4" data-testid="idle-card">
      <div className="text-body font-semibold">{t("What will happen")}</div>
      <div className="mt-0.5 text-detail text-muted-foreground" data-testid="idle-plan">
        {profile.autoRoute
          ? t("The route is found for you. These are the settings it will start from.")
          : t("Find the way out for me is off: the connect starts with these settings alone.")}
      </div>
      <div className="mt-3.5">
        {core_only ? (
          <>
            <SummaryRow id="protocol" label={t("Protocol")} value={transport_label(transport)} />
            <SummaryRow id="depth" label={t("Search depth")} value={t(profile.scanMode)} />
            <SummaryRow id="addresses" label={t("Addresses")} value={profile.ipFamily === "both" ? t("IPv4 and IPv6") : profile.ipFamily} />
            <SummaryRow id="gateway" label={t("Gateway")} value={gateway} />
          </>
        ) : (
          <>
            <SummaryRow id="way" label={t("Way out")} value={chain_label(profile.carriers, t)} />
            {chain_includes(profile.carriers, "tor") && <SummaryRow id="bridges" label={t("Bridges")} value={bridges} />}
            {chain_includes(profile.carriers, "psiphon") && (
              <SummaryRow id="exit" label={t("Exit country")} value={profile.psiphon.egressRegion || t("Best available")} />
            )}
          </>
        )}
        <SummaryRow id="proxy" label={t("Local proxy")} value={profile.socksAddress} />
      </div>
      {!profile.autoReconnect ? (
        <div className="mt-3 text-xs text-muted-foreground" data-testid="idle-retries">
          {t("Keep me connected is off: a connection that drops is not tried again.")}
        </div>
      ) : (
        is_masque(transport) && (
          <div className="mt-3 text-xs text-muted-foreground" data-testid="idle-retries">
            {t("Retries alternate MASQUE H2 and H3 automatically, up to")} {n(snapshot.maxAttempts)} {t("attempts.")}
          </div>
        )
      )}
    </div>
  );
}

function Steps({ title, steps }: { title: string; steps: ReactNode[] }) {
  const n = useNumber();
  return (
    <Alert variant="warning">
      <ShieldAlertIcon aria-hidden />
      <AlertTitle>{title}</AlertTitle>
      <AlertDescription className="mt-1.5 flex flex-col gap-1">
        {steps.map((step, i) => (
          <p key={i}>
            <b className="text-foreground">{n(i + 1)}</b>
            {"  "}
            {step}
          </p>
        ))}
      </AlertDescription>
    </Alert>
  );
}

// What to try after a failed connect, for the way out that failed: the
// core's settings only help the core.
function advice(t: (text: string) => string, way: string, profile: CoreProfile): ReactNode[] {
  if (way === "tor")
    return [
      profile.tor.bridges === "none"
        ? t("Turn bridges on in Way out: this network may block Tor's direct relays")
        : t("Ask Tor for new bridges, or paste others: these may be blocked here"),
      t("Choose another transport for the bridges"),
      t("Choose another way out, or turn on Find the way out for me"),
    ];
  if (way === "psiphon")
    return [
      t("Try again: Psiphon can take several minutes on a network it has not seen"),
      t("Set the exit country to Best available"),
      t("Choose another way out, or turn on Find the way out for me"),
    ];
  return [
    <>
      {t("Switch search depth to")} <b>{t("Stealth")}</b> — {t("quieter probing, slower to connect")}
    </>,
    <>
      {t("Set addresses to")} <b>{t("IPv4 only")}</b> {t("if this network handles IPv6 badly")}
    </>,
    <>
      {t("Turn obfuscation up to")} <b>{t("Aggressive")}</b>
    </>,
  ];
}

function CardButtons({ onReport, onAdvanced }: { onReport: () => void; onAdvanced: () => void }) {
  const t = useTranslate();
  return (
    <div className="mt-auto flex gap-2 pt-4">
      <Button variant="outline" className="flex-1" onClick={onReport}>
        <DocumentIcon aria-hidden />
        {t("Build a report")}
      </Button>
      <Button variant="ghost" onClick={onAdvanced}>
        {t("Open Advanced")}
      </Button>
    </div>
  );
}

export function ErrorCard({ way, profile, onReport, onAdvanced }: { way: string; profile: CoreProfile; onReport: () => void; onAdvanced: () => void }) {
  const t = useTranslate();
  return (
    <div className="surface flex flex-1 flex-col rounded-xl border p-4" data-testid="error-card" data-way={way}>
      <Steps title={t("Three things to try, in order")} steps={advice(t, way, profile)} />
      <CardButtons onReport={onReport} onAdvanced={onAdvanced} />
    </div>
  );
}

// A hold: the tunnel is down and the desktop's proxy still points at the
// program, so nothing leaves in the clear. Settings do not help; waiting or
// ending the hold does.
export function HoldCard({ snapshot, retrying, onReport, onAdvanced }: { snapshot: CoreStatus; retrying: boolean; onReport: () => void; onAdvanced: () => void }) {
  const t = useTranslate();
  return (
    <div className="surface flex flex-1 flex-col rounded-xl border p-4" data-testid="hold-card">
      <Steps
        title={t("Traffic is held, not sent in the clear")}
        steps={[
          retrying ? t("Corbellane tries again by itself every 30 seconds. Nothing to do.") : t("Corbellane has stopped trying."),
          <>
            <b>{t("Restore my connection")}</b> {t("or the round button ends the hold and puts your system proxy back")}
          </>,
        ]}
      />
      {snapshot.lastError && (
        <div className="mt-3 text-xs text-muted-foreground">
          <div className="font-semibold text-foreground">{t("What the program reported")}</div>
          <p dir="auto" className="mt-0.5" data-testid="hold-reason">
            {snapshot.lastError}
          </p>
        </div>
      )}
      <CardButtons onReport={onReport} onAdvanced={onAdvanced} />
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
