import { useEffect, useMemo, useState } from "react";
import type { CoreProfile } from "../../../client";
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, cn } from "../../../kit";
import { useNumber, useTranslate } from "../../../texts/hooks";
import type { ChangeProfile } from "../types";
import { REAL_CLOCK, type Clock } from "./clock";
import { start_way_out_search, stop_way_out_search, useWayOutSearch } from "./search_store";
import {
  ELAPSED_TICK_MS,
  OUTCOME_MARKS,
  chain_label,
  format_elapsed,
  list_ways_out,
  worst_case_minutes,
  worst_case_ms,
} from "./ways";

export type WayOutSearchCardProps = {
  profile: CoreProfile;
  onChange: ChangeProfile;
  available: readonly string[] | null;
  clock?: Clock;
};

export function WayOutSearchCard({ profile, onChange, available, clock = REAL_CLOCK }: WayOutSearchCardProps) {
  const t = useTranslate();
  const n = useNumber();
  const { rows, running, error, startedAt } = useWayOutSearch();
  const [now, setNow] = useState(() => clock.now());

  useEffect(() => {
    if (!running) return;
    setNow(clock.now());
    const id = setInterval(() => setNow(clock.now()), ELAPSED_TICK_MS);
    return () => clearInterval(id);
  }, [running, clock]);

  const ways = useMemo(() => list_ways_out(available), [available]);
  const minutes = worst_case_minutes(worst_case_ms(ways, profile));

  const elapsed = startedAt == null ? 0 : Math.max(0, Math.round((now - startedAt) / 1000));

  return (
    <Card className="border-primary/40 bg-primary/[0.06]" data-testid="way-out-search">
      <CardHeader>
        <CardTitle className="text-title">{t("Not sure which one works?")}</CardTitle>
        <CardDescription>{t("Tries each way out in turn and keeps the first that carries traffic. Singles first, pairs only if none of them get out.")}</CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-3">
        <div className="flex flex-wrap items-center gap-3">
          {running ? (
            <Button variant="outline" onClick={stop_way_out_search}>
              {t("Stop searching")}
            </Button>
          ) : (
            <Button onClick={() => void start_way_out_search(ways, profile, onChange, t, clock)}>{t("Find one that works")}</Button>
          )}
          <span className="text-note text-muted-foreground" data-testid="search-note">
            {running
              ? `${t("Searching")} · ${n(format_elapsed(elapsed))} · ${t("each carrier is given the time it needs. Stop searching ends it at once, with what it started.")}`
              : `${t("Worst case")} ${n(minutes)} ${t("minutes, if nothing gets out at all — and seconds when the first one does.")}`}
          </span>
        </div>
        {error && (
          <p dir="auto" className="text-body text-destructive" data-testid="search-error">
            {error}
          </p>
        )}
        {rows.length > 0 && (
          <ul className="flex flex-col gap-1 text-body">
            {rows.map((row, i) => {
              const look = OUTCOME_MARKS[row.outcome];
              const tail = row.outcome === "connected" ? ` — ${t("carrying traffic")}` : row.detail ? ` — ${row.detail}` : "";
              return (
                <li key={i} className={cn("flex gap-1", look.tone)} data-testid="search-row" data-outcome={row.outcome}>
                  <span className="w-4 shrink-0 text-center" aria-hidden>
                    {look.mark}
                  </span>
                  {/* "carrying traffic" is the page's own words, in the page's
                      direction; a detail may be the program's, in its own. */}
                  <span dir={row.outcome === "connected" ? undefined : "auto"} data-as-written={row.outcome === "connected" ? undefined : true}>
                    {chain_label(row.chain, t)}
                    {tail}
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </CardContent>
    </Card>
  );
}
