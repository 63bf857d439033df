// The exit chain's subscriptions: a list of links the engine keeps its
// nodes fetched from, each switched on or off or removed, and a field to add one.
import { useState } from "react";
import type { ChainSource } from "../../../client";
import { BinIcon, Button, Input, Label, PlusIcon, Separator, Switch } from "../../../kit";
import { useTranslate } from "../../../texts/hooks";
import { CardTitled } from "../TrafficSection";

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

export function SubscriptionsCard({ sources, onChange }: { sources: readonly ChainSource[]; onChange: (sources: ChainSource[]) => void }) {
  const t = useTranslate();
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
        <p className="text-body text-muted-foreground">{t("No subscriptions yet.")}</p>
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
                  <div className="truncate text-label font-medium" dir="auto" data-as-written>
                    {name}
                  </div>
                  <div className="truncate font-mono text-detail text-muted-foreground" dir="ltr" data-as-written>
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
        <Label htmlFor="chain-add-subscription" className="text-label">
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
