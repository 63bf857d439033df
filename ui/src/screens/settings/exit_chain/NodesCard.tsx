// The exit chain's nodes: each with its measured delay, or the reason this
// build cannot use it, and its Test and Use buttons; a node is busy while
// either of its actions runs.
import { useState } from "react";
import type { ChainNode, UnusableKind } from "../../../client";
import { BoltIcon, Button, LinkIcon, RefreshIcon, cn, useMounted } from "../../../kit";
import { useTranslate } from "../../../texts/hooks";
import { CardTitled } from "../TrafficSection";

export function unusable_label(kind: UnusableKind | null): string {
  return kind === "reality" ? "not supported" : "needs WireGuard";
}

export type NodesCardProps = {
  nodes: readonly ChainNode[];
  running: boolean;
  // Not connected while the nodes are dialled through the tunnel.
  blocked: boolean;
  enabled: boolean;
  selected: string | null;
  onRefresh: () => void;
  onTest: (node: ChainNode) => Promise<void>;
  onSelect: (node: ChainNode) => Promise<void>;
};

export function NodesCard({ nodes, running, blocked, enabled, selected, onRefresh, onTest, onSelect }: NodesCardProps) {
  const t = useTranslate();
  // The node whose Test or Use is running.
  const [busy, setBusy] = useState<string | null>(null);
  const live = useMounted();
  const run = async (action: (node: ChainNode) => Promise<void>, node: ChainNode) => {
    setBusy(node.name);
    try {
      await action(node);
    } finally {
      if (live.current) setBusy(null);
    }
  };
  const empty = running
    ? "The chain is running but no nodes arrived — check that a subscription is enabled and that its link is still valid."
    : !enabled
      ? t("Turn on “Route through a second hop” above to load nodes.")
      : blocked
        ? t("Connect first, or turn off “Dial nodes through the tunnel”.")
        : t("The chain did not start. The reason is shown above.");
  return (
    <CardTitled
      title={t("Nodes")}
      description={
        <span className="flex items-start justify-between gap-4">
          <span>
            {t(
              "Every measurement here travels the tunnel, so a figure means the node works from behind it — and a failure means it does not. A node marked in amber is not broken and was not measured: hover it to read why this build cannot use it, and what to change.",
            )}
          </span>
          <Button variant="outline" size="sm" className="shrink-0" onClick={onRefresh}>
            <RefreshIcon aria-hidden />
            {t("Refresh")}
          </Button>
        </span>
      }
    >
      {running && nodes.length > 0 ? (
        <ul className="flex flex-col divide-y" data-testid="chain-nodes">
          {nodes.map((node, i) => {
            const in_use = node.name === selected;
            const disabled = busy === node.name || node.unusable !== null;
            return (
              <li key={`${node.source}/${node.name}/${i}`} className="flex items-center gap-3 py-2.5" data-node={node.name}>
                <span
                  aria-hidden
                  className={cn(
                    "flex h-7 w-7 shrink-0 items-center justify-center rounded-md",
                    in_use ? "bg-primary/15 text-primary" : "bg-muted text-muted-foreground",
                  )}
                >
                  <LinkIcon className="h-3.5 w-3.5" />
                </span>
                <div className="min-w-0 flex-1">
                  <div className="truncate text-label font-medium" dir="auto" data-as-written>
                    {node.name}
                  </div>
                  <div className="truncate text-detail text-muted-foreground" dir="auto" data-as-written>
                    {`${node.kind} · ${node.source}`}
                  </div>
                </div>
                {node.unusable !== null ? (
                  <span className="w-[132px] shrink-0 text-end text-small text-warning" title={node.unusable} data-testid="node-value">
                    {unusable_label(node.unusableKind)}
                  </span>
                ) : (
                  <span
                    className={cn("tabular w-[68px] shrink-0 text-end font-mono text-note", node.delay === null ? "text-muted-foreground" : "text-primary")}
                    data-testid="node-value"
                  >
                    {node.delay === null ? "—" : `${node.delay} ms`}
                  </span>
                )}
                <Button variant="ghost" size="sm" disabled={disabled} onClick={() => void run(onTest, node)} data-action="test">
                  {t("Test")}
                </Button>
                <Button
                  variant={in_use ? "secondary" : "outline"}
                  size="sm"
                  className="w-[86px]"
                  disabled={disabled}
                  title={node.unusable ?? undefined}
                  onClick={() => void run(onSelect, node)}
                  data-action="use"
                >
                  {!in_use && <BoltIcon aria-hidden />}
                  {in_use ? t("In use") : t("Use")}
                </Button>
              </li>
            );
          })}
        </ul>
      ) : (
        <p className="text-body text-muted-foreground" data-testid="chain-nodes-empty">
          {empty}
        </p>
      )}
    </CardTitled>
  );
}
