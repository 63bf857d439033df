import { useEffect, useRef, useState } from "react";
import { cancel_scan, error_kind, scan_endpoints, test_endpoint, type CoreProfile, type CoreStatus, type EndpointProbe } from "../../../client";
import {
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  CircleCheckIcon,
  CrossIcon,
  LoaderIcon,
  RadarIcon,
  SearchIcon,
  cn,
  useToast,
} from "../../../kit";
import { canonical_endpoint } from "../../../texts/builders";
import { useTranslate } from "../../../texts/hooks";
import { SCAN_LIMIT, group_by_network, group_head, masque_transport_label, round_trip_bar, scan_summary } from "./networks";

export type GatewayFinderProps = {
  profile: CoreProfile;
  snapshot: CoreStatus;
  onPick: (peer: string) => void;
};

type FinderPhase = "idle" | "scanning" | "testing" | "cancelling";

// The names of the protocols the finder does not search for.
const PROTOCOL_NAMES: Readonly<Record<string, string>> = { wg: "WireGuard", mim: "MASQUE in MASQUE", wom: "WireGuard over MASQUE", gool: "WARP in WARP" };


const BAR_TONES = { primary: "bg-primary", warning: "bg-warning", destructive: "bg-destructive" } as const;

export function RoundTripBar({ ms, best }: { ms: number; best: number }) {
  const look = round_trip_bar(ms, best);
  return (
    <span className="hidden h-1.5 w-20 overflow-hidden rounded-full bg-secondary sm:block" data-testid="rtt-bar" data-tone={look.tone}>
      <span className={cn("block h-full rounded-full", BAR_TONES[look.tone])} style={{ width: `${look.percent}%` }} />
    </span>
  );
}

export function GatewayFinder({ profile, snapshot, onPick }: GatewayFinderProps) {
  const t = useTranslate();
  const show_toast = useToast();
  const [phase, setPhase] = useState<FinderPhase>("idle");
  const [candidates, setCandidates] = useState<EndpointProbe[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const working = phase === "scanning" || phase === "testing";
  const active = !["idle", "stopped", "error"].includes(snapshot.state);
  const protocol_name = profile.protocol === "masque" ? null : (PROTOCOL_NAMES[profile.protocol] ?? profile.protocol);
  const pinned = canonical_endpoint(profile.peer ?? "");
  const transport = masque_transport_label(profile.masqueTransport);

  const scan = async () => {
    setPhase("scanning");
    setError(null);
    setMessage(null);
    try {
      const result = await scan_endpoints(profile, SCAN_LIMIT);
      if (!mounted.current) return;
      setCandidates(result.candidates);
      if (result.candidates.length === 0) setMessage(t("Nothing answered on either transport. This network is filtering hard."));
      else if (result.fellBack) setMessage(`Nothing over ${transport}; these answered over ${masque_transport_label(result.transport)}.`);
      else setMessage(scan_summary(result.candidates));
    } catch (e) {
      if (!mounted.current) return;
      if (error_kind(e) === "scan_cancelled") setMessage("Scan cancelled.");
      else setError(String(e));
    } finally {
      if (mounted.current) setPhase("idle");
    }
  };

  const stop = () => {
    setPhase("cancelling");
    cancel_scan().catch(() => undefined);
  };

  const test_pinned = async () => {
    if (pinned === null) {
      setError(t("Enter a numeric address and port first."));
      return;
    }
    setPhase("testing");
    setError(null);
    setMessage(null);
    try {
      const answer = await test_endpoint(profile, pinned);
      if (!mounted.current) return;
      setMessage(`${answer.peer} answered in ${answer.rttMs} ms.`);
    } catch (e) {
      if (mounted.current) setError(String(e));
    } finally {
      if (mounted.current) setPhase("idle");
    }
  };

  const pick = (peer: string) => {
    onPick(peer);
    show_toast("Endpoint pinned", `${peer} — set Endpoint mode to use it.`);
  };

  const best = candidates.length > 0 ? candidates[0].rttMs : 0;
  const groups = group_by_network(candidates);

  return (
    <Card data-testid="gateway-finder">
      <CardHeader className="flex-row items-start justify-between gap-4">
        <div className="flex flex-col gap-1.5">
          <CardTitle className="text-title">{t("Find a gateway")}</CardTitle>
          <CardDescription>
            {t("Tests real MASQUE gateways over")} {transport} {t("and ranks them by round-trip time. Nothing is connected until you pick one.")}
          </CardDescription>
        </div>
        <div className="flex shrink-0 items-center gap-2">
          {phase === "scanning" ? (
            <Button variant="outline" size="sm" onClick={stop}>
              <CrossIcon aria-hidden />
              {t("Stop")}
            </Button>
          ) : (
            <Button size="sm" disabled={active || working || phase === "cancelling"} onClick={() => void scan()}>
              {phase === "cancelling" ? <LoaderIcon className="animate-spin" aria-hidden /> : <RadarIcon aria-hidden />}
              {t("Scan")}
            </Button>
          )}
          <Button variant="outline" size="sm" disabled={active || working || pinned === null} onClick={() => void test_pinned()}>
            {phase === "testing" ? <LoaderIcon className="animate-spin" aria-hidden /> : <SearchIcon aria-hidden />}
            {t("Test pinned")}
          </Button>
        </div>
      </CardHeader>
      <CardContent className="flex flex-col gap-3 text-body">
        {protocol_name && (
          <p dir="auto" className="text-muted-foreground" data-testid="not-masque">
            Your protocol is set to <span className="font-medium text-foreground">{protocol_name}</span>. This searches for MASQUE gateways only, so
            anything found here applies when you switch back to MASQUE — it will not change how {protocol_name} connects.
          </p>
        )}
        {active && (
          <p dir="auto" className="text-muted-foreground" data-testid="disconnect-first">
            Disconnect first — scanning while connected competes with the tunnel for the same gateways and reports worse numbers than the network really
            offers.
          </p>
        )}
        {phase === "scanning" && (
          <p dir="auto" className="flex items-center gap-2 text-muted-foreground" data-as-written>
            <LoaderIcon className="h-4 w-4 animate-spin text-primary" aria-hidden />
            Testing gateways over {transport}. This takes a while on a filtered network.
          </p>
        )}
        {error && (
          <p dir="auto" className="text-destructive" data-testid="finder-error" data-as-written>
            {error}
          </p>
        )}
        {message && !error && (
          <p dir="auto" className="text-muted-foreground" data-testid="finder-message" data-as-written>
            {message}
          </p>
        )}
        {groups.map((group) => (
          <div key={group.network} className="overflow-hidden rounded-md border" data-testid="network-group">
            <div className="flex items-center justify-between gap-2 bg-muted/50 px-3 py-1.5 text-small text-muted-foreground">
              <bdi dir="ltr" className="font-mono" data-testid="network-key">
                {group.network}
              </bdi>
              <bdi dir="ltr">
                {group_head(group.members)} <span className="font-mono">{group.members[0].rttMs} ms</span>
              </bdi>
            </div>
            {group.members.map((member) => {
              const is_pinned = member.peer === pinned;
              return (
                <button
                  key={member.peer}
                  type="button"
                  data-testid="gateway-row"
                  onClick={() => pick(member.peer)}
                  className={cn("flex w-full items-center gap-2 px-3 py-1.5 text-start", is_pinned ? "bg-primary/10" : "hover:bg-accent")}
                >
                  <span className="w-5 shrink-0 font-mono text-muted-foreground" data-testid="rank">
                    {candidates.indexOf(member) + 1}
                  </span>
                  <span className="min-w-0 flex-1 truncate font-mono">
                    <bdi dir="ltr">{member.peer}</bdi>
                  </span>
                  {is_pinned && <CircleCheckIcon className="h-4 w-4 text-primary" aria-hidden data-testid="pinned-mark" />}
                  <RoundTripBar ms={member.rttMs} best={best} />
                  <span className="w-16 shrink-0 text-end font-mono">
                    <bdi dir="ltr">{member.rttMs} ms</bdi>
                  </span>
                </button>
              );
            })}
          </div>
        ))}
      </CardContent>
    </Card>
  );
}
