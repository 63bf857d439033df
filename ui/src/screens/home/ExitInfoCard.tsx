import { useEffect, useState } from "react";
import { exit_info, type ExitInfo } from "../../client";
import { GlobeIcon, cn } from "../../kit";
import { useTranslate } from "../../texts/hooks";

export const EXIT_RETRY_MS = 2500;
const EXIT_CALLS = 4;

// The address the outside world sees, looked up again whenever the carry
// address changes; a failed lookup is tried up to four times in all.
export function ExitInfoCard({ address, retryMs = EXIT_RETRY_MS }: { address: string; retryMs?: number }) {
  const t = useTranslate();
  const [answer, setAnswer] = useState<ExitInfo | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    setAnswer(null);
    setFailure(null);
    const look = (call: number) => {
      exit_info().then(
        (info) => live && setAnswer(info),
        (error) => {
          if (!live) return;
          if (call >= EXIT_CALLS) setFailure(String(error));
          else timer = setTimeout(() => look(call + 1), retryMs);
        },
      );
    };
    look(1);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [address, retryMs]);

  const through = answer != null && (answer.chained || answer.warp);
  const line =
    failure ?? (answer ? `${answer.ip} · ${answer.country}${answer.colo ? ` · via ${answer.colo}` : ""}` : t("Checking…"));
  return (
    <div className="surface flex items-center gap-3.5 rounded-xl border p-3.5" data-testid="exit-card">
      <div
        className={cn(
          "flex h-[34px] w-[34px] shrink-0 items-center justify-center rounded-lg",
          through ? "bg-primary/15 text-primary" : "bg-muted text-muted-foreground",
        )}
      >
        <GlobeIcon size={17} aria-hidden />
      </div>
      <div className="min-w-0 flex-1">
        <div className="text-note font-semibold">{t("What websites see")}</div>
        <div dir="auto" className="truncate text-detail text-muted-foreground" data-testid="exit-line">
          {line}
        </div>
      </div>
      {answer && !failure && (
        <span
          data-testid="exit-badge"
          className={cn(
            "rounded-md border px-2 py-1 text-caption font-semibold",
            through ? "border-primary/30 bg-primary/[0.11] text-primary" : "border-warning/40 bg-warning/[0.11] text-warning",
          )}
        >
          {answer.chained ? t("Through your node") : answer.warp ? t("Through the tunnel") : t("Not through the tunnel")}
        </span>
      )}
    </div>
  );
}
