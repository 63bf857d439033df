// The exit chain: a second hop behind the tunnel through the user's own
// nodes, run by the chain engine. Switches, subscriptions and "Apply" send
// the whole chain settings to the program at once; the working profile
// changes too but is only stored by "Save profile".
import { useCallback, useEffect, useRef, useState } from "react";
import {
  chain_nodes,
  chain_select,
  chain_status,
  chain_test,
  queue_chain_apply,
  type ChainNode,
  type ChainSettings,
  type ChainSource,
  type CoreProfile,
} from "../../client";
import {
  BinIcon,
  BoltIcon,
  Button,
  Input,
  Label,
  LinkIcon,
  PlusIcon,
  RefreshIcon,
  Separator,
  SettingRow,
  Switch,
  Textarea,
  cn,
  use_toast,
} from "../../kit";
import { use_translate } from "../../texts/hooks";
import { CardTitled } from "./TrafficSection";
import type { ChangeProfile } from "./types";

const text_of = (error: unknown) => (typeof error === "string" ? error : error instanceof Error ? error.message : String(error));

// A subscription link as the list shows it: scheme, host and port only, since
// the path and query usually carry the credential.
export function short_subscription_url(url: string): string {
  try {
    const parsed = new URL(url);
    return `${parsed.protocol}//${parsed.host}/…`;
  } catch {
    return "…";
  }
}

// The name a new subscription gets: its host, else a numbered default.
export function subscription_name(url: string, count: number): string {
  try {
    const host = new URL(url).hostname;
    if (host !== "") return host;
  } catch {
    // not a link: numbered below
  }
  return `Subscription ${count + 1}`;
}

export function unusable_label(note: string): string {
  return note.startsWith("REALITY") ? "not supported" : "needs WireGuard";
}

export type ExitChainSectionProps = { profile: CoreProfile; onChange: ChangeProfile; connected: boolean };

export function ExitChainSection({ profile, onChange, connected }: ExitChainSectionProps) {
  const t = use_translate();
  const show_toast = use_toast();
  const chain = profile.chain;
  const [running, setRunning] = useState(false);
  const [address, setAddress] = useState<string | null>(null);
  const [nodes, setNodes] = useState<ChainNode[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [applying, setApplying] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const starting = applying > 0;

  // The chain settings last applied or received, so two changes made before
  // the profile comes back down each build on the one before.
  const latest = useRef(chain);
  const received = useRef(chain);
  if (received.current !== chain) {
    received.current = chain;
    latest.current = chain;
  }
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Only the newest refresh's answers are shown, whatever order they land in.
  const refreshes = useRef(0);
  const refresh_chain = useCallback(async () => {
    const mine = ++refreshes.current;
    const current = () => live.current && mine === refreshes.current;
    try {
      const status = await chain_status();
      const list = status.running ? await chain_nodes() : [];
      if (!current()) return;
      setRunning(status.running);
      setAddress(status.address);
      setNodes(list);
    } catch (failure) {
      if (!current()) return;
      setRunning(false);
      setNodes([]);
      setError(text_of(failure));
    }
  }, []);

  useEffect(() => {
    void refresh_chain();
  }, [connected, refresh_chain]);

  // Sends the chain with `changes` laid over it; answers the failure's text,
  // or null once the program runs the new settings.
  const apply_chain = useCallback(
    async (changes: Partial<ChainSettings>): Promise<string | null> => {
      const settings: ChainSettings = { ...latest.current, ...changes };
      latest.current = settings;
      onChange((current) => ({ ...current, chain: settings }));
      setApplying((n) => n + 1);
      setError(null);
      let failure: string | null = null;
      try {
        await queue_chain_apply(settings);
      } catch (reason) {
        failure = text_of(reason);
        if (live.current) setError(failure);
      }
      await refresh_chain();
      if (live.current) setApplying((n) => n - 1);
      return failure;
    },
    [onChange, refresh_chain],
  );

  async function test_node(node: ChainNode) {
    setBusy(node.name);
    try {
      const delay = await chain_test(node.source, node.name);
      if (live.current) setNodes((list) => list.map((n) => (n.name === node.name ? { ...n, delay } : n)));
      if (delay === null) show_toast("Not usable", `${node.name} could not be reached through the tunnel.`, true);
    } catch (failure) {
      show_toast("Test failed", text_of(failure), true);
    } finally {
      if (live.current) setBusy(null);
    }
  }

  // The pick is made on the running engine, then applied with the settings,
  // which restarts the engine on it; the exit has changed only once that
  // restart is done.
  async function use_node(node: ChainNode) {
    setBusy(node.name);
    try {
      await chain_select(node.name);
      const failure = await apply_chain({ node: node.name });
      if (failure === null) show_toast("Exit changed", `Traffic now leaves through ${node.name}.`);
      else show_toast("Could not switch", failure, true);
    } catch (failure) {
      show_toast("Could not switch", text_of(failure), true);
    } finally {
      if (live.current) setBusy(null);
    }
  }

  const status_text = starting
    ? t("Starting…")
    : running
      ? `Carrying traffic on ${address ?? ""}`
      : connected
        ? t("Switched on, but not running.")
        : chain.throughTunnel
          ? t("Waiting for the tunnel. Turn off the switch above to run without it.")
          : t("Switched on, but not running.");
  const can_start = (connected || !chain.throughTunnel) && !running && !starting;

  return (
    <>
      <CardTitled
        title={t("Change the address you appear from")}
        description={t(
          "The tunnel hides your traffic but keeps your country — Cloudflare places you near where you already are. Sending it on through a node of your own is what changes that.",
        )}
      >
        <SettingRow first title="Route through a second hop" help="Every node is dialled from inside the tunnel, so this network only ever sees Cloudflare.">
          <Switch checked={chain.enabled} onCheckedChange={(v) => void apply_chain({ enabled: v })} aria-label={t("Route through a second hop")} />
        </SettingRow>
        {chain.enabled && (
          <>
            <SettingRow
              title="Dial nodes through the tunnel"
              help={
                chain.throughTunnel
                  ? "This network sees only Cloudflare, never your node's address. Needs the tunnel connected."
                  : "Your node is reached directly, so this network can see its address. Use when the tunnel will not connect."
              }
            >
              <Switch
                checked={chain.throughTunnel}
                onCheckedChange={(v) => void apply_chain({ throughTunnel: v })}
                aria-label={t("Dial nodes through the tunnel")}
              />
            </SettingRow>
            <Separator />
            <div className="flex items-center justify-between gap-4 pt-3.5">
              <div className="flex items-center gap-2 text-[13px]" data-testid="chain-status">
                <span
                  aria-hidden
                  className={cn("h-1.5 w-1.5 shrink-0 rounded-full", running ? "bg-primary" : connected ? "bg-destructive" : "bg-muted-foreground")}
                />
                <span dir="auto">{status_text}</span>
              </div>
              {can_start && (
                <Button variant="outline" size="sm" onClick={() => void apply_chain({})}>
                  <RefreshIcon aria-hidden />
                  {t("Start now")}
                </Button>
              )}
            </div>
            {error !== null && (
              <div role="alert" className="mt-3 rounded-md border border-destructive/50 bg-destructive/10 p-3 text-[13px]" data-testid="chain-error">
                <div className="font-semibold text-destructive">{t("The chain did not start")}</div>
                <p dir="auto" className="mt-1 break-words text-muted-foreground">
                  {error}
                </p>
              </div>
            )}
          </>
        )}
      </CardTitled>
      <SubscriptionsCard sources={chain.sources} onChange={(sources) => void apply_chain({ sources })} />
      <CardTitled
        title={t("Configs pasted by hand")}
        description={t("One per line. vless, vmess, trojan, ss, hysteria2 and tuic are all understood as they are — nothing needs converting first.")}
      >
        <Textarea
          rows={4}
          dir="ltr"
          value={chain.manual}
          placeholder={"vless://…\ntrojan://…"}
          aria-label={t("Configs pasted by hand")}
          onChange={(e) => {
            const manual = e.target.value;
            latest.current = { ...latest.current, manual };
            onChange((current) => ({ ...current, chain: { ...current.chain, manual } }));
          }}
          className="font-mono text-[12.5px]"
        />
        <div className="mt-3 flex items-center justify-between gap-4">
          <p className="text-[12.5px] text-muted-foreground">{t("Read when the chain starts, so they take effect once applied.")}</p>
          <Button variant="outline" size="sm" disabled={starting} onClick={() => void apply_chain({})} data-testid="apply-configs">
            {t("Apply")}
          </Button>
        </div>
      </CardTitled>
      <NodesCard
        nodes={nodes}
        running={running}
        blocked={!connected && chain.throughTunnel}
        enabled={chain.enabled}
        selected={chain.node ?? null}
        busy={busy}
        onRefresh={() => void refresh_chain()}
        onTest={(node) => void test_node(node)}
        onSelect={(node) => void use_node(node)}
      />
    </>
  );
}

export function SubscriptionsCard({ sources, onChange }: { sources: readonly ChainSource[]; onChange: (sources: ChainSource[]) => void }) {
  const t = use_translate();
  const [link, setLink] = useState("");
  const add = () => {
    const url = link.trim();
    if (url === "") return;
    onChange([...sources, { name: subscription_name(url, sources.length), url, enabled: true }]);
    setLink("");
  };
  return (
    <CardTitled
      title={t("Subscriptions")}
      description={t("Kept up to date automatically. A subscription link is a credential — anyone holding it can use your nodes.")}
    >
      {sources.length === 0 ? (
        <p className="text-[13px] text-muted-foreground">{t("No subscriptions yet.")}</p>
      ) : (
        <ul className="flex flex-col gap-2" data-testid="subscriptions">
          {sources.map((source, i) => {
            const name = source.name === "" ? "Subscription" : source.name;
            return (
              <li key={i} className="flex items-center gap-3">
                <Switch
                  checked={source.enabled}
                  aria-label={name}
                  onCheckedChange={(enabled) => onChange(sources.map((s, j) => (j === i ? { ...s, enabled } : s)))}
                />
                <div className="min-w-0 flex-1">
                  <div className="truncate text-[13.5px] font-medium" dir="auto">
                    {name}
                  </div>
                  <div className="truncate font-mono text-[11.5px] text-muted-foreground" dir="ltr">
                    {short_subscription_url(source.url)}
                  </div>
                </div>
                <Button variant="ghost" size="icon" aria-label={`Remove ${name}`} onClick={() => onChange(sources.filter((_, j) => j !== i))}>
                  <BinIcon aria-hidden />
                </Button>
              </li>
            );
          })}
        </ul>
      )}
      <Separator className="my-4" />
      <div className="flex flex-col gap-2">
        <Label htmlFor="chain-add-subscription" className="text-[13.5px]">
          {t("Add a subscription")}
        </Label>
        <div className="flex gap-2">
          <Input
            id="chain-add-subscription"
            dir="ltr"
            value={link}
            placeholder="https://…"
            className="font-mono"
            onChange={(e) => setLink(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                add();
              }
            }}
          />
          <Button variant="outline" disabled={link.trim() === ""} onClick={add}>
            <PlusIcon aria-hidden />
            {t("Add")}
          </Button>
        </div>
      </div>
    </CardTitled>
  );
}

export type NodesCardProps = {
  nodes: readonly ChainNode[];
  running: boolean;
  // Not connected while the nodes are dialled through the tunnel.
  blocked: boolean;
  enabled: boolean;
  selected: string | null;
  busy: string | null;
  onRefresh: () => void;
  onTest: (node: ChainNode) => void;
  onSelect: (node: ChainNode) => void;
};

export function NodesCard({ nodes, running, blocked, enabled, selected, busy, onRefresh, onTest, onSelect }: NodesCardProps) {
  const t = use_translate();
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
                  <div className="truncate text-[13.5px] font-medium" dir="auto">
                    {node.name}
                  </div>
                  <div className="truncate text-[11.5px] text-muted-foreground" dir="auto">
                    {`${node.kind} · ${node.source}`}
                  </div>
                </div>
                {node.unusable !== null ? (
                  <span className="w-[132px] shrink-0 text-end text-[12px] text-warning" title={node.unusable} data-testid="node-value">
                    {unusable_label(node.unusable)}
                  </span>
                ) : (
                  <span
                    className={cn("tabular w-[68px] shrink-0 text-end font-mono text-[12.5px]", node.delay === null ? "text-muted-foreground" : "text-primary")}
                    data-testid="node-value"
                  >
                    {node.delay === null ? "—" : `${node.delay} ms`}
                  </span>
                )}
                <Button variant="ghost" size="sm" disabled={disabled} onClick={() => onTest(node)} data-action="test">
                  {t("Test")}
                </Button>
                <Button
                  variant={in_use ? "secondary" : "outline"}
                  size="sm"
                  className="w-[86px]"
                  disabled={disabled}
                  title={node.unusable ?? undefined}
                  onClick={() => onSelect(node)}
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
        <p className="text-[13px] text-muted-foreground" data-testid="chain-nodes-empty">
          {empty}
        </p>
      )}
    </CardTitled>
  );
}
