// The frame around the two screens: header, banners, footer, the permission
// dialog and the toast.
import { useEffect, useRef } from "react";
import type { CoreStatus } from "../client";
import {
  Button,
  CircleCheckIcon,
  CrossIcon,
  LayersIcon,
  LOGO_URL,
  SearchIcon,
  ShieldAlertIcon,
  SlidersIcon,
  Tabs,
  TabsList,
  TabsTrigger,
  UpdateIcon,
  cn,
  type ToastRecord,
} from "../kit";
import { useLanguage, useNumber, useTranslate } from "../texts/hooks";
import { set_language } from "../texts/language";
import { SOURCE_REPOSITORY } from "../texts/places";
import { APP_VERSION } from "../version";
import type { UpdateOffer } from "./update_check";

export type Mode = "simple" | "advanced";

function Logo({ size }: { size: number }) {
  return <img src={LOGO_URL} alt="" width={size} height={size} style={{ borderRadius: size > 20 ? 7 : 4 }} />;
}

export function status_pill(snapshot: CoreStatus): { text: string; look: "live" | "error" | "busy" | "held" | "idle" } {
  switch (snapshot.state) {
    case "connected":
      return { text: "Connected", look: "live" };
    case "error":
      // A hold keeps traffic from leaving in the clear, and may still be trying.
      return snapshot.blocking ? { text: "Traffic held", look: "held" } : { text: "Stopped", look: "error" };
    case "starting":
    case "scanning":
    case "connecting":
    case "reconnecting":
      return {
        text: snapshot.attempt > 0 ? `Searching · ${snapshot.attempt} of ${snapshot.maxAttempts}` : "Searching",
        look: "busy",
      };
    default:
      return { text: "Not connected", look: "idle" };
  }
}

export function StatusPill({ snapshot }: { snapshot: CoreStatus }) {
  const { text, look } = status_pill(snapshot);
  return (
    <span
      data-testid="status-pill"
      data-look={look}
      className={cn(
        "ms-1.5 inline-flex h-[22px] shrink-0 items-center gap-1.5 whitespace-nowrap rounded-full border px-2.5 text-detail font-semibold",
        look === "live" && "border-primary/30 bg-primary/[0.13] text-primary",
        (look === "busy" || look === "held") && "border-warning/30 bg-warning/[0.13] text-warning",
        look === "error" && "border-destructive/40 bg-destructive/10 text-destructive",
        look === "idle" && "bg-muted text-muted-foreground",
      )}
    >
      <span className={cn("h-1.5 w-1.5 rounded-full bg-current", look === "busy" && "animate-pulse")} />
      {text}
    </span>
  );
}

export function AppHeader({
  snapshot,
  mode,
  onMode,
  onSearch,
}: {
  snapshot: CoreStatus;
  mode: Mode;
  onMode: (mode: Mode) => void;
  onSearch: () => void;
}) {
  const t = useTranslate();
  const language = useLanguage();
  return (
    <header
      className="flex h-14 shrink-0 items-center justify-between border-b bg-gradient-to-b from-card-top to-card px-[18px]"
      style={{ boxShadow: "inset 0 1px 0 0 #ffffff09" }}
    >
      <div className="flex items-center gap-2.5">
        <Logo size={26} />
        <span className="text-lead font-semibold">Corbellane</span>
        <StatusPill snapshot={snapshot} />
      </div>
      <div className="flex items-center gap-2.5">
        {/* In a narrow window the search keeps its icon and the sliders'
            button (a second way to the advanced mode) goes, so the header
            fits in one line at the window's smallest. */}
        <Button
          variant="ghost"
          className="h-8 gap-2 bg-muted px-3 text-xs text-muted-foreground"
          aria-label={t("Search settings")}
          onClick={onSearch}
          data-testid="open-search"
        >
          <SearchIcon aria-hidden />
          <span className="max-[879px]:hidden">{t("Search settings")}</span>
          <span className="rounded bg-secondary px-1.5 py-0.5 text-micro font-semibold max-[879px]:hidden">Ctrl K</span>
        </Button>
        <Tabs value={mode === "simple" ? "simple" : "advanced"} onValueChange={(v) => onMode(v as Mode)}>
          <TabsList className="h-8">
            <TabsTrigger value="simple" className="h-6 text-body" data-testid="tab-simple">
              {t("Simple")}
            </TabsTrigger>
            <TabsTrigger value="advanced" className="h-6 text-body" data-testid="tab-advanced">
              {t("Advanced")}
            </TabsTrigger>
          </TabsList>
        </Tabs>
        <Button
          variant="ghost"
          size="icon"
          className="h-8 w-8 max-[879px]:hidden"
          aria-label={t("Advanced settings")}
          onClick={() => onMode("advanced")}
        >
          <SlidersIcon aria-hidden />
        </Button>
        <Button
          variant="outline"
          className="h-8 px-2.5 text-xs font-semibold"
          aria-label={t("Language")}
          data-testid="language"
          onClick={() => set_language(language === "fa" ? "en" : "fa")}
        >
          {language === "fa" ? "EN" : "فا"}
        </Button>
      </div>
    </header>
  );
}

function Banner({
  tone,
  Icon,
  title,
  line,
  children,
  testId,
}: {
  tone: "primary" | "warning";
  Icon: typeof UpdateIcon;
  title: string;
  line: string;
  children: React.ReactNode;
  testId: string;
}) {
  return (
    <div
      data-testid={testId}
      className={cn(
        "flex shrink-0 items-center gap-3 border-b px-[18px] py-2.5",
        tone === "primary" ? "border-primary/30 bg-primary/[0.08]" : "border-warning/30 bg-warning/[0.09]",
      )}
    >
      <Icon size={16} aria-hidden className={tone === "primary" ? "text-primary" : "text-warning"} />
      <div className="min-w-0 flex-1">
        <div className={cn("text-note font-semibold", tone === "primary" ? "text-primary" : "text-warning")}>{title}</div>
        <div dir="auto" className="truncate text-detail text-muted-foreground">
          {line}
        </div>
      </div>
      {children}
    </div>
  );
}

export function UpdateBanner({ offer, onGet, onDismiss }: { offer: UpdateOffer; onGet: () => void; onDismiss: () => void }) {
  const t = useTranslate();
  const n = useNumber();
  return (
    <Banner
      testId="update-banner"
      tone="primary"
      Icon={UpdateIcon}
      title={`Corbellane ${n(offer.version)} ${t("is available")}`}
      line={`${t("You are running")} ${n(APP_VERSION)}. ${t("Opening this takes you to the download page.")}`}
    >
      <Button size="sm" onClick={onGet}>
        {t("Get it")}
      </Button>
      <Button variant="ghost" size="icon" className="h-8 w-8" aria-label={t("Dismiss this update")} onClick={onDismiss}>
        <CrossIcon aria-hidden />
      </Button>
    </Banner>
  );
}

export function BlockingBanner({ snapshot, onRestore }: { snapshot: CoreStatus; onRestore: () => void }) {
  const t = useTranslate();
  return (
    <Banner
      testId="blocking-banner"
      tone="warning"
      Icon={ShieldAlertIcon}
      title={t("Traffic is blocked, not broken")}
      line={snapshot.statusMessage ?? t("The tunnel is down and your system proxy still points at it, so nothing leaves in the clear.")}
    >
      <Button size="sm" variant="outline" onClick={onRestore}>
        {t("Restore my connection")}
      </Button>
    </Banner>
  );
}

// `engine`: what the chosen way out runs on, the Velcor core's version or the
// carriers' names.
export function AppFooter({ engine, runtime }: { engine: string; runtime: string }) {
  return (
    <footer className="flex h-[34px] shrink-0 items-center gap-2.5 border-t bg-sidebar-foot px-[18px] text-detail text-muted-foreground">
      <Logo size={14} />
      <span>Corbellane {APP_VERSION}</span>
      <span className="text-border-strong">|</span>
      <span data-testid="engine-version" dir="ltr" data-as-written>{engine}</span>
      <span className="text-border-strong">|</span>
      <span>{SOURCE_REPOSITORY}</span>
      <span className="text-border-strong">|</span>
      <span data-testid="runtime" dir="ltr" data-as-written>{runtime}</span>
    </footer>
  );
}

// Asks to restart the program with the rights the full tunnel needs.
export function FullTunnelPermissionDialog({ open, onLater, onAllow }: { open: boolean; onLater: () => void; onAllow: () => void }) {
  const t = useTranslate();
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (open) first.current?.focus();
  }, [open]);
  if (!open) return null;
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-background/80">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="permission-title"
        className="w-full max-w-[440px] rounded-xl border bg-card p-5 shadow-lg"
        data-testid="permission-dialog"
        onKeyDown={(e) => e.key === "Escape" && onLater()}
      >
        <div className="flex items-center gap-2">
          <LayersIcon size={16} aria-hidden className="text-primary" />
          <h2 id="permission-title" className="text-title font-semibold">
            {t("Full tunnel needs permission")}
          </h2>
        </div>
        <p className="mt-2 text-body text-muted-foreground">
          {t(
            "Capturing every application means creating a network device, which on Linux needs root or the CAP_NET_ADMIN capability. Corbellane can ask for that permission through pkexec for its chain engine alone, while this window keeps running as you — you will see one password prompt."
          )}
        </p>
        <p className="mt-2 text-note text-muted-foreground">{t("Your connection stays up; the full tunnel starts as soon as it is allowed.")}</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button ref={first} variant="ghost" size="sm" onClick={onLater}>
            {t("Not now")}
          </Button>
          <Button size="sm" onClick={onAllow} data-testid="allow-full-tunnel">
            {t("Allow the full tunnel")}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function Toast({ toast }: { toast: ToastRecord | null }) {
  if (!toast) return null;
  const Icon = toast.error ? ShieldAlertIcon : CircleCheckIcon;
  return (
    <div
      role="status"
      data-testid="toast"
      data-error={toast.error}
      className={cn(
        "fixed bottom-5 end-5 z-50 flex max-w-[420px] gap-3 rounded-lg border bg-popover p-3.5 shadow-lg",
        toast.error && "border-destructive",
      )}
    >
      <Icon size={16} aria-hidden className={cn("mt-0.5 shrink-0", toast.error ? "text-destructive" : "text-primary")} />
      <div className="min-w-0">
        <div dir="auto" className="text-body font-semibold" data-testid="toast-title" data-as-written>
          {toast.title}
        </div>
        <div dir="auto" className="break-words text-xs text-muted-foreground" data-testid="toast-message" data-as-written>
          {toast.message}
        </div>
      </div>
    </div>
  );
}
