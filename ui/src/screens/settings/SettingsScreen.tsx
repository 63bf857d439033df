import { useEffect, useState, type ComponentType } from "react";
import type { CoreStatus } from "../../client";
import {
  Badge,
  Button,
  DocumentIcon,
  GlobeIcon,
  LinkIcon,
  PulseIcon,
  RouteIcon,
  ScalesIcon,
  ShieldCheckIcon,
  WifiIcon,
  cn,
  type BadgeVariant,
} from "../../kit";
import { useNumber, useTranslate } from "../../texts/hooks";
import { DiagnosticsSection } from "./DiagnosticsSection";
import { EndpointSection } from "./EndpointSection";
import { ExitChainSection } from "./ExitChainSection";
import { IdentitySection } from "./IdentitySection";
import { LicencesSection } from "./LicencesSection";
import { RoutesSection } from "./RoutesSection";
import { StatusSection } from "./StatusSection";
import { TrafficSection } from "./TrafficSection";
import { chain_is_velcor_only, type SettingsScreenProps } from "./types";

export type { SettingsScreenProps } from "./types";

export type SectionId = "status" | "routes" | "endpoint" | "chain" | "traffic" | "identity" | "diagnostics" | "licences";

type SectionEntry = { id: SectionId; label: string; icon: ComponentType<{ className?: string }>; description: string };

export const SETTINGS_SECTIONS: readonly { group: string; sections: readonly SectionEntry[] }[] = [
  {
    group: "Connection",
    sections: [
      { id: "status", label: "Status", icon: PulseIcon, description: "What the core is doing right now." },
      { id: "routes", label: "Routes & transports", icon: RouteIcon, description: "How hard to search, what the tunnel rides on, and how it hides." },
      { id: "endpoint", label: "Endpoint", icon: GlobeIcon, description: "Pin a specific gateway, or let the core find one." },
      {
        id: "chain",
        label: "Exit chain",
        icon: LinkIcon,
        description: "Send the tunnel's traffic on through a node of your own, so the address you appear from changes.",
      },
    ],
  },
  {
    group: "System",
    sections: [
      { id: "traffic", label: "Traffic & DNS", icon: WifiIcon, description: "Where traffic goes once the tunnel is up." },
      {
        id: "identity",
        label: "Identity",
        icon: ShieldCheckIcon,
        description: "Cloudflare Zero Trust enrolment, and a backup of this device's identity.",
      },
    ],
  },
  {
    group: "Support",
    sections: [
      {
        id: "diagnostics",
        label: "Diagnostics",
        icon: DocumentIcon,
        description: "The core executable, logging, and a report you can hand to someone.",
      },
      {
        id: "licences",
        label: "Licences & notices",
        icon: ScalesIcon,
        description: "What Corbellane is built on, under what terms, and where to get the source.",
      },
    ],
  },
];

// Sections that exist only while the carrier chain is the Velcor core alone.
export const VELCOR_ONLY_SECTIONS: readonly string[] = ["endpoint"];

const ALL_SECTIONS = SETTINGS_SECTIONS.flatMap((g) => g.sections);

export type BadgeLook = { variant: BadgeVariant; dot: "none" | "still" | "pulse"; text: string };

// The header badge for a status, in English; the caller translates `text`
// (and only the word "Attempt" of an attempt count).
export function status_badge(snapshot: Pick<CoreStatus, "state" | "attempt" | "maxAttempts">): BadgeLook {
  switch (snapshot.state) {
    case "connected":
      return { variant: "ok", dot: "still", text: "Connected" };
    case "error":
      return { variant: "bad", dot: "still", text: "Stopped" };
    case "idle":
      return { variant: "outline", dot: "none", text: "Idle" };
    default:
      return { variant: "warn", dot: "pulse", text: snapshot.attempt > 0 ? "Attempt" : "Working" };
  }
}

export function StatusBadge({ snapshot }: { snapshot: CoreStatus }) {
  const t = useTranslate();
  const n = useNumber();
  const look = status_badge(snapshot);
  const text = look.text === "Attempt" ? `${t("Attempt")} ${n(snapshot.attempt)}/${n(snapshot.maxAttempts)}` : t(look.text);
  return (
    <Badge variant={look.variant} data-testid="status-badge" data-variant={look.variant}>
      {look.dot !== "none" && <span className={cn("h-1.5 w-1.5 rounded-full bg-current", look.dot === "pulse" && "animate-pulse")} aria-hidden />}
      {text}
    </Badge>
  );
}

function initial_section(jumpTo: SettingsScreenProps["jumpTo"]): string {
  return jumpTo?.section ?? "status";
}

export function SettingsScreen(props: SettingsScreenProps) {
  const t = useTranslate();
  const { profile, jumpTo } = props;
  const [open, setOpen] = useState<string>(() => initial_section(jumpTo));
  const velcor_only = chain_is_velcor_only(profile.carriers);

  // Every new pick opens its section, even the one already open.
  useEffect(() => {
    if (jumpTo) setOpen(jumpTo.section);
  }, [jumpTo?.at]); // eslint-disable-line react-hooks/exhaustive-deps

  // A section that needs the core alone never stays open without it.
  const shown = !velcor_only && VELCOR_ONLY_SECTIONS.includes(open) ? "routes" : open;
  useEffect(() => {
    if (shown !== open) setOpen(shown);
  }, [shown, open]);

  const entry = ALL_SECTIONS.find((s) => s.id === shown) ?? ALL_SECTIONS[0];

  return (
    <div className="grid h-full min-h-0 grid-cols-[196px_1fr]" data-testid="settings-screen">
      <nav aria-label={t("Settings sections")} className="min-h-0 overflow-y-auto border-e bg-card p-2">
        {SETTINGS_SECTIONS.map((group) => (
          <div key={group.group} className="mb-3">
            <div className="px-2 pb-1 pt-2 text-eyebrow font-semibold uppercase text-muted-foreground">{t(group.group)}</div>
            {group.sections
              .filter((s) => velcor_only || !VELCOR_ONLY_SECTIONS.includes(s.id))
              .map((s) => {
                const current = s.id === entry.id;
                const Icon = s.icon;
                return (
                  <button
                    key={s.id}
                    type="button"
                    data-section={s.id}
                    aria-current={current ? "page" : undefined}
                    onClick={() => setOpen(s.id)}
                    className={cn(
                      "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-start text-label",
                      current ? "bg-primary/10 font-semibold text-primary" : "text-muted-foreground hover:bg-accent hover:text-accent-foreground",
                    )}
                  >
                    <Icon className="h-[15px] w-[15px] shrink-0" aria-hidden />
                    {t(s.label)}
                  </button>
                );
              })}
          </div>
        ))}
      </nav>
      <div className="flex min-h-0 flex-col gap-4 overflow-y-auto p-6" data-testid="settings-content" data-open={entry.id}>
        <div className="flex items-start justify-between gap-4">
          <div>
            <h2 className="text-heading font-semibold">{t(entry.label)}</h2>
            <p className="text-sm text-muted-foreground">{t(entry.description)}</p>
          </div>
          <div className="flex shrink-0 items-center gap-2">
            <StatusBadge snapshot={props.snapshot} />
            {/* Pressed, it leaves the keyboard where the typing was, so keys
                still on their way land in their field and the save waits for them. */}
            <Button variant="outline" size="sm" onMouseDown={(e) => e.preventDefault()} onClick={() => void props.onSave()}>
              {t("Save profile")}
            </Button>
          </div>
        </div>
        {entry.id === "status" && <StatusSection snapshot={props.snapshot} probe={props.probe} logs={props.logs} profile={profile} />}
        {entry.id === "routes" && <RoutesSection profile={profile} onChange={props.onChange} />}
        {entry.id === "endpoint" && <EndpointSection profile={profile} onChange={props.onChange} snapshot={props.snapshot} />}
        {entry.id === "chain" && (
          <ExitChainSection profile={profile} onChange={props.onChange} connected={props.snapshot.state === "connected"} />
        )}
        {entry.id === "traffic" && (
          <TrafficSection profile={profile} onChange={props.onChange} runtime={props.runtime} proxyStore={props.proxyStore} snapshot={props.snapshot} />
        )}
        {entry.id === "identity" && <IdentitySection profile={profile} onChange={props.onChange} snapshot={props.snapshot} />}
        {entry.id === "diagnostics" && <DiagnosticsSection {...props} />}
        {entry.id === "licences" && <LicencesSection />}
      </div>
    </div>
  );
}
