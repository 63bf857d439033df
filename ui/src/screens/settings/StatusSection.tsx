import type { CoreInfo, CoreProfile, CoreStatus, LogEntry } from "../../client";
import { Card, CardContent, CardDescription, CardHeader, CardTitle, cn } from "../../kit";
import { build_flag_preview } from "../../texts/builders";
import { useTranslate } from "../../texts/hooks";
import { transport_label } from "../home/labels";

export const LIVE_LOG_ROWS = 200;

// The colour of a log row's stream column by the entry's level.
export function log_level_colour(level: string): string {
  switch (level) {
    case "error":
      return "text-destructive";
    case "warn":
      return "text-warning";
    case "info":
      return "text-primary";
    default:
      return "text-muted-foreground";
  }
}

export function StatusTile({ label, value, mono }: { label: string; value: string; mono?: boolean }) {
  const t = useTranslate();
  return (
    <Card className="min-w-0 p-4">
      <div className="text-eyebrow font-semibold uppercase tracking-wider text-muted-foreground">{t(label)}</div>
      {/* The value keeps its own direction but lines up with its label. */}
      <div
        dir="auto"
        data-as-written
        className={cn("mt-1 truncate text-title font-medium [text-align:match-parent]", mono && "tabular font-mono")}
        title={value}
      >
        {value}
      </div>
    </Card>
  );
}

const time_of_day = (timestamp: number) => new Date(timestamp).toLocaleTimeString();

// The newest entries as plain text rows; the box keeps its scroll position
// while entries arrive.
export function LiveLog({ logs }: { logs: readonly LogEntry[] }) {
  const t = useTranslate();
  if (logs.length === 0)
    return <p className="py-6 text-center text-sm text-muted-foreground">{t("No events yet. Connect to populate this.")}</p>;
  const shown = logs.slice(-LIVE_LOG_ROWS);
  return (
    <div className="max-h-[260px] overflow-y-auto rounded-md bg-muted/40 p-2 font-mono text-detail" data-testid="live-log" dir="ltr" data-as-written>
      {shown.map((entry, i) => (
        <div key={`${entry.timestamp}-${i}`} className="grid grid-cols-[minmax(11.5ch,max-content)_78px_1fr] gap-2 py-0.5" data-testid="log-row">
          <span className="tabular whitespace-nowrap text-muted-foreground" data-testid="log-time">{time_of_day(entry.timestamp)}</span>
          <span className={cn("truncate", log_level_colour(entry.level))}>{entry.stream}</span>
          <span className="break-words">{entry.message}</span>
        </div>
      ))}
    </div>
  );
}

export function StatusSection({ snapshot, probe, logs, profile }: { snapshot: CoreStatus; probe: CoreInfo; logs: readonly LogEntry[]; profile: CoreProfile }) {
  const t = useTranslate();
  const transport = snapshot.transport == null || snapshot.transport === "" ? "—" : transport_label(snapshot.transport);
  return (
    <>
      <div className="grid grid-cols-4 gap-3">
        <StatusTile label="Core" value={probe.available ? "Ready" : t("Missing")} />
        <StatusTile label="Transport" value={transport} />
        <StatusTile label="Edge" value={snapshot.endpoint ?? "—"} mono />
        <StatusTile label="Latency" value={snapshot.latencyMs == null ? "—" : `${snapshot.latencyMs.toFixed(1)} ms`} mono />
      </div>
      <Card>
        <CardHeader>
          <CardTitle className="text-title">{t("Live")}</CardTitle>
        </CardHeader>
        <CardContent>
          <LiveLog logs={logs} />
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle className="text-title">{t("What will run")}</CardTitle>
          <CardDescription>
            {t("The core is launched with these arguments. Zero Trust secrets go through the environment and are not shown here.")}
          </CardDescription>
        </CardHeader>
        <CardContent>
          <pre
            dir="ltr"
            data-as-written
            data-testid="flag-preview"
            className="overflow-x-auto whitespace-pre-wrap break-all rounded-md bg-muted/40 p-3 font-mono text-detail"
          >
            {build_flag_preview(profile)}
          </pre>
        </CardContent>
      </Card>
    </>
  );
}
