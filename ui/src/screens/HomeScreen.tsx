import { useEffect, useState, type MouseEvent } from "react";
import { chain_status, type CoreStatus } from "../client";
import { BoltIcon, Button, ConnectOrb, PowerIcon, cn, orb_state } from "../kit";
import { useTranslate } from "../texts/hooks";
import { ConnectedPanel } from "./home/ConnectedPanel";
import { carry_summary, home_view, profile_transport, transport_label, type HomeView } from "./home/labels";
import { SpeedTestButton } from "./home/SpeedTestButton";
import { BusyCard, CarryModePicker, ErrorCard, HoldCard, IdleCard } from "./home/StateCards";
import type { HomeScreenProps } from "./home/types";

export type { HomeScreenProps } from "./home/types";

export const CHAIN_POLL_MS = 4000;

const CAPTIONS: Record<HomeView, string> = {
  connected: "Connected",
  busy: "Searching",
  failed: "Stopped",
  ready: "Tap to connect",
};

const TITLES: Record<HomeView, string> = {
  connected: "You're through",
  busy: "Testing paths out",
  failed: "Nothing got out",
  ready: "Ready when you are",
};

// The chain engine's listener while one runs, else the tunnel's own.
function useCarryAddress(snapshot: CoreStatus): string {
  const [chain, setChain] = useState<string | null>(null);
  const connected = snapshot.state === "connected";
  useEffect(() => {
    setChain(null);
    if (!connected) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      chain_status().then(
        (s) => live && setChain(s.running ? s.address : null),
        () => live && setChain(null),
      );
      timer = setTimeout(ask, CHAIN_POLL_MS);
    };
    ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [connected]);
  return chain ?? snapshot.socksAddress;
}

function Keycap({ children }: { children: string }) {
  return (
    <span className="rounded border bg-muted px-1.5 py-0.5 font-sans text-micro font-semibold text-foreground">{children}</span>
  );
}

export function HomeScreen(props: HomeScreenProps) {
  const { snapshot, profile, probe, settling = false, carry, latency, onToggle, onRetryStealth, onCarry } = props;
  const t = useTranslate();
  const view = home_view(snapshot.state);
  const address = useCarryAddress(snapshot);
  const missing = !probe.available;
  // A hold: the tunnel is down and traffic is held; with a message from the
  // program, it is trying again by itself.
  const holding = view === "failed" && snapshot.blocking;
  const retrying = holding && snapshot.statusMessage != null;
  // The way out that failed: the one the program named, else the profile's.
  const failed_way = snapshot.transport ?? profile_transport(profile);
  const core_failed = failed_way !== "psiphon" && failed_way !== "tor";
  // Each button that connects or stops tells a double click's second click.
  const toggle = (event: MouseEvent) => onToggle({ pointer: true, second_click: event.detail > 1 });

  const line =
    view === "connected"
      ? `${transport_label(snapshot.transport)} · ${carry_summary(t, carry, address)}`
      : view === "busy"
        ? (snapshot.statusMessage ?? t("Testing paths out of this network."))
        : holding
          ? retrying
            ? t("The tunnel is down and traffic is held. Corbellane tries again every 30 seconds; Restore my connection ends the hold.")
            : t("The tunnel is down and traffic is held. Restore my connection ends the hold and puts your system proxy back.")
          : view === "failed"
          ? (snapshot.lastError ?? t("Every path was refused."))
          : probe.available
            ? t("Corbellane finds a route that works here.")
            : probe.message;

  return (
    <div className="flex h-full flex-col overflow-y-auto" data-testid="home" data-view={view}>
      {/* Side by side where both fit; in a narrower window the orb column
          stands above the state panel and the screen scrolls. */}
      <div className="flex flex-1 flex-col gap-5 px-5 pt-5 min-[960px]:flex-row">
        <div
          className="flex shrink-0 flex-col items-center justify-center rounded-xl border py-6 min-[960px]:w-[386px] [@media(max-height:619px)]:py-3"
          style={{
            background:
              view === "connected"
                ? "radial-gradient(120% 80% at 50% 30%, hsl(var(--primary) / 0.055), transparent 70%)"
                : view === "busy"
                  ? "radial-gradient(120% 80% at 50% 30%, hsl(var(--warning) / 0.05), transparent 70%)"
                  : undefined,
          }}
        >
          {/* A short window draws the orb smaller, so the controls under it
              stay above the fold. */}
          <div className="[@media(max-height:619px)]:[zoom:0.8]">
            <ConnectOrb
              state={orb_state(snapshot.state)}
              caption={t(holding ? "Traffic held" : CAPTIONS[view])}
              disabled={(missing || settling) && view !== "connected" && view !== "busy" && !snapshot.blocking}
              onClick={toggle}
            />
          </div>
          <div className="mt-4 max-w-[320px] text-center">
            <h1 className="text-display font-bold leading-tight tracking-tight">{t(holding ? "Traffic is held" : TITLES[view])}</h1>
            {/* The connected line is the page's own sentence in the page's
                direction (it starts with the transport's Latin name); the
                others may be the program's messages, in their own, shown
                whole (a missing core's says where to put it; a hold's line
                ends with how to end it); only the running states' lines are
                clamped. */}
            <p
              dir={view === "connected" ? undefined : "auto"}
              data-as-written={view === "connected" ? undefined : true}
              className={cn("mt-1.5 text-body text-muted-foreground", (view === "connected" || view === "busy") && !snapshot.blocking && "line-clamp-3")}
              data-testid="home-line"
            >
              {line}
            </p>
          </div>
          <div className="mt-5 flex flex-col items-center">
            {view === "busy" && (
              <Button variant="outline" className="h-9 px-7" onClick={toggle} data-testid="stop">
                {t("Stop")}
              </Button>
            )}
            {view === "connected" && (
              <div className="flex gap-2.5">
                <Button variant="outline" className="h-9 px-5" onClick={toggle} data-testid="disconnect">
                  <PowerIcon aria-hidden />
                  {t("Disconnect")}
                </Button>
                <SpeedTestButton />
              </div>
            )}
            {view === "failed" && core_failed && (
              <Button className="h-9 px-5" onClick={onRetryStealth} data-testid="retry-stealth">
                <BoltIcon aria-hidden />
                {t("Try again with Stealth")}
              </Button>
            )}
            {view === "ready" && (
              <>
                <Button
                  className={cn("h-11 px-11 text-lead [&_svg]:size-[17px]")}
                  disabled={missing || settling}
                  onClick={toggle}
                  data-testid="connect"
                >
                  <BoltIcon aria-hidden />
                  {missing ? t("Velcor core not found") : t("Connect")}
                </Button>
                <div className="mt-2.5 text-caption text-muted-foreground">
                  {t("or press")} <Keycap>Ctrl</Keycap> <Keycap>Enter</Keycap>
                </div>
              </>
            )}
          </div>
        </div>
        <div className="flex min-w-0 flex-1 flex-col">
          {view === "connected" && (
            <ConnectedPanel snapshot={snapshot} profile={profile} latency={latency} address={address} onProfile={props.onProfile} />
          )}
          {view === "busy" && <BusyCard snapshot={snapshot} profile={profile} />}
          {holding && <HoldCard snapshot={snapshot} retrying={retrying} onReport={props.onReport} onAdvanced={props.onAdvanced} />}
          {view === "failed" && !holding && (
            <ErrorCard way={failed_way} profile={profile} onReport={props.onReport} onAdvanced={props.onAdvanced} />
          )}
          {view === "ready" && <IdleCard snapshot={snapshot} profile={profile} />}
        </div>
      </div>
      <div className="px-5 pb-4 pt-3.5">
        <CarryModePicker carry={carry} address={address} onCarry={onCarry} />
      </div>
    </div>
  );
}
