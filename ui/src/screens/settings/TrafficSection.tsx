import { useEffect, useState } from "react";
import { lan_share_status, set_lan_share, type CoreProfile, type CoreStatus, type LanSettings, type LanShareStatus } from "../../client";
import { AreaField, Button, Card, CardContent, CardDescription, CardHeader, CardTitle, SettingRow, Separator, Switch, TextField, useToast } from "../../kit";
import { resolvers_without_doh } from "../../texts/builders";
import { useTranslate } from "../../texts/hooks";
import type { ChangeProfile } from "./types";

// `proxyStore`: whose settings the program sets on Linux, as runtime_info says.
export function system_proxy_help(runtime: string, proxyStore?: string): string {
  const cut = runtime.indexOf(" · ");
  const word = (cut === -1 ? runtime : runtime.slice(0, cut)).toLowerCase();
  switch (word) {
    case "windows":
      return "Sets the WinINET proxy. Most apps follow it; some bring their own settings.";
    case "macos":
      return "Sets the SOCKS proxy on every active network service.";
    case "linux":
      if (proxyStore === "kde") return "Sets KDE's proxy (kioslaverc). Apps with proxy settings of their own are unaffected.";
      if (proxyStore === "file")
        return "No desktop proxy settings were found here (GNOME's or KDE's): point apps at the proxy by hand.";
      return "Sets the GNOME proxy. Desktops that ignore gsettings are unaffected.";
    default:
      return "Sets the operating system's proxy settings.";
  }
}

// Entries are separated by commas; a Persian keyboard types «،».
export const split_resolvers = (text: string) =>
  text
    .split(/[,،]/)
    .map((part) => part.trim())
    .filter((part) => part !== "");

const same_list = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export function dns_help(profile: Pick<CoreProfile, "fullTunnel" | "dns">): string {
  return profile.fullTunnel && resolvers_without_doh(profile.dns).length > 0
    ? "Full tunnel asks resolvers over DoH, which Cloudflare, Google and Quad9 offer. Other addresses are skipped there; with none left, it uses Cloudflare and Google."
    : "One to eight addresses, comma separated.";
}

// Linux asks nothing before a port answers on the network.
export const LAN_SHARE_NOTE =
  "The share is open to every network this machine is on as soon as it is on; nothing asks first. Set a username and password, or limit the port with the firewall, to keep others out.";

// The resolver list as typed: the text stays exactly as written while it
// means the profile's list, and follows the list when it changes elsewhere.
function DnsField({ dns, help, onChange }: { dns: string[]; help: string; onChange: (dns: string[]) => void }) {
  const [text, setText] = useState(() => dns.join(", "));
  const shown = same_list(split_resolvers(text), dns) ? text : dns.join(", ");
  useEffect(() => {
    if (shown !== text) setText(shown);
  }, [shown, text]);
  return (
    <TextField
      label="DNS resolvers"
      mono
      value={shown}
      help={help}
      onChange={(next) => {
        setText(next);
        onChange(split_resolvers(next));
      }}
    />
  );
}

function CardTitled({ title, description, children }: { title: string; description?: React.ReactNode; children: React.ReactNode }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle className="text-title">{title}</CardTitle>
        {description && <CardDescription>{description}</CardDescription>}
      </CardHeader>
      <CardContent>{children}</CardContent>
    </Card>
  );
}

export { CardTitled };

export type TrafficSectionProps = { profile: CoreProfile; onChange: ChangeProfile; runtime: string; proxyStore?: string; snapshot: CoreStatus };

export function TrafficSection({ profile, onChange, runtime, proxyStore, snapshot }: TrafficSectionProps) {
  const t = useTranslate();
  const set = (fields: Partial<CoreProfile>) => onChange((current) => ({ ...current, ...fields }));
  return (
    <>
      <CardTitled title={t("Reach")}>
        <SettingRow first title="Set the system proxy while connected" help={system_proxy_help(runtime, proxyStore)}>
          <Switch checked={profile.systemProxy} onCheckedChange={(v) => set({ systemProxy: v })} aria-label={t("Set the system proxy while connected")} />
        </SettingRow>
        <SettingRow
          title="Keep me connected"
          help="Search again when a route drops. Off, a dead session stays dead, which is what you want while testing a network."
        >
          <Switch checked={profile.autoReconnect} onCheckedChange={(v) => set({ autoReconnect: v })} aria-label={t("Keep me connected")} />
        </SettingRow>
        <SettingRow
          title="Block traffic if the tunnel drops"
          help="Applications fail rather than send traffic in the clear. Until a route comes back or you disconnect, this machine has no working proxy."
        >
          <Switch checked={profile.killSwitch} onCheckedChange={(v) => set({ killSwitch: v })} aria-label={t("Block traffic if the tunnel drops")} />
        </SettingRow>
        <p className="mt-2 text-body text-muted-foreground">
          {t("Put back on disconnect. If the app is killed rather than closed, the next launch restores it.")}
        </p>
      </CardTitled>
      <CardTitled title={t("Local proxy and DNS")}>
        <div className="grid grid-cols-2 gap-4">
          <TextField label="Proxy address" mono value={profile.socksAddress} help="Where the SOCKS5 listener binds." onChange={(v) => set({ socksAddress: v })} />
          <DnsField dns={profile.dns} help={dns_help(profile)} onChange={(dns) => set({ dns })} />
        </div>
      </CardTitled>
      <LanShareCard profile={profile} onChange={onChange} connected={snapshot.state === "connected"} />
      <CardTitled title={t("Routing rules")} description={t("Blocked first, then direct; everything left over enters the tunnel. One rule per line.")}>
        <SettingRow
          first
          title="Iranian sites bypass the tunnel"
          help="Filtering only applies to traffic that looks like it left Iran, so these sites gain nothing from the tunnel and only pay for the exit's bandwidth. The list ships with the app and is not fetched."
        >
          <Switch checked={profile.bypassIranSites} onCheckedChange={(v) => set({ bypassIranSites: v })} aria-label={t("Iranian sites bypass the tunnel")} />
        </SettingRow>
        <div className="mt-2 grid grid-cols-2 gap-4">
          <AreaField label="Never send" value={profile.routeBlock} placeholder={"keyword:doubleclick\nport:25"} onChange={(v) => set({ routeBlock: v })} />
          <AreaField label="Bypass the tunnel" value={profile.routeDirect} placeholder={"private\n10.0.0.0/8"} onChange={(v) => set({ routeDirect: v })} />
        </div>
        <div className="mt-4">
          <TextField
            label="Rules file"
            mono
            value={profile.routesFile ?? ""}
            placeholder="Optional absolute path"
            help="Read in addition to the rules above."
            onChange={(v) => set({ routesFile: v === "" ? null : v })}
          />
        </div>
      </CardTitled>
    </>
  );
}

const CLOSED: LanShareStatus = { running: false, address: null, open: false };

// The port as typed: digits only; a port the share cannot open on is refused
// here, before anything is applied.
export function read_port(text: string): { text: string; port: number | null } {
  const digits = text.replace(/[^0-9]/g, "");
  const value = digits === "" ? 0 : Number(digits);
  return { text: digits === "" ? "0" : String(value), port: value >= 1 && value <= 65535 ? value : null };
}

export function LanShareCard({ profile, onChange, connected }: { profile: CoreProfile; onChange: ChangeProfile; connected: boolean }) {
  const t = useTranslate();
  const show_toast = useToast();
  const [status, setStatus] = useState<LanShareStatus>(CLOSED);
  const [busy, setBusy] = useState(false);
  const share = profile.lanShare;
  const [portText, setPortText] = useState(() => String(share.port));
  const port_ok = read_port(portText).port !== null;
  useEffect(() => {
    // A port changed elsewhere (a load) replaces what is typed.
    if (read_port(portText).port !== share.port && port_ok) setPortText(String(share.port));
  }, [share.port]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    let live = true;
    lan_share_status().then(
      (answer) => live && setStatus(answer),
      () => live && setStatus(CLOSED),
    );
    return () => {
      live = false;
    };
  }, [connected]);

  async function apply(fields: Partial<LanSettings>) {
    const next: LanSettings = { ...share, ...fields };
    onChange((current) => ({ ...current, lanShare: next }));
    if (!connected && next.enabled) return;
    setBusy(true);
    try {
      setStatus(await set_lan_share(next));
    } catch (error) {
      // A refused change may leave the share as it was, open on its old
      // port: the switch and the state show what the program has open, so
      // an open share can still be closed from here.
      const now = await lan_share_status().catch(() => CLOSED);
      onChange((current) => ({ ...current, lanShare: { ...current.lanShare, enabled: now.running } }));
      setStatus(now);
      show_toast("Could not share", String(error instanceof Error ? error.message : error), true);
    } finally {
      setBusy(false);
    }
  }

  const set_share = (fields: Partial<LanSettings>) => onChange((current) => ({ ...current, lanShare: { ...current.lanShare, ...fields } }));
  const open_sign_in = share.username.trim() === "" || share.password.trim() === "";

  return (
    <CardTitled
      title={t("Share with other devices")}
      description={t(
        "Opens a proxy on this machine that phones, televisions and anything else on the same network can point at. They go out through whatever is carrying traffic here — the second hop when one is running, the tunnel when it is not.",
      )}
    >
      <SettingRow
        first
        title="Share this connection on my network"
        help={
          connected
            ? "The port is opened while connected and closed when you disconnect."
            : "Connect first — there is nothing to share until the tunnel is carrying traffic."
        }
      >
        <Switch
          checked={share.enabled}
          disabled={busy || (!connected && !share.enabled)}
          onCheckedChange={(v) => void apply({ enabled: v })}
          aria-label={t("Share this connection on my network")}
        />
      </SettingRow>
      {share.enabled && (
        <div className="flex flex-col gap-4 pt-2">
          <div className="grid grid-cols-3 gap-4">
            <TextField
              label="Port"
              mono
              value={portText}
              help="Typed into the other device."
              error={port_ok ? null : t("Pick a port from 1 to 65535.")}
              onChange={(v) => {
                const read = read_port(v);
                setPortText(read.text);
                if (read.port !== null) set_share({ port: read.port });
              }}
            />
            <TextField label="Username" value={share.username} help="Optional." onChange={(v) => set_share({ username: v })} />
            <TextField label="Password" type="password" value={share.password} help="Optional." onChange={(v) => set_share({ password: v })} />
          </div>
          {open_sign_in && (
            <div role="alert" className="rounded-md border border-warning/40 bg-warning/10 p-3 text-body" data-testid="open-share-warning">
              <div className="font-semibold text-warning">{t("No sign-in: anyone on this network can use your tunnel")}</div>
              <p dir="ltr" className="mt-1 text-muted-foreground" data-as-written>
                Every device that can reach this machine — including guests and anything else on a shared or public network — can send traffic through
                your connection, and it will leave from your exit address. Fill in both a username and a password to require a sign-in.
              </p>
            </div>
          )}
          <Separator />
          <div className="flex items-center justify-between gap-4">
            <div>
              <div className="text-label font-medium" data-testid="share-state">
                {status.running ? t("Open") : t("Not open")}
              </div>
              <div className="font-mono text-small text-muted-foreground" dir="auto" data-as-written={status.running && status.address ? true : undefined}>
                {status.running && status.address ? `Point devices at ${status.address} — HTTP or SOCKS5, same port` : t("Apply to open the port.")}
              </div>
            </div>
            <Button variant="outline" size="sm" disabled={busy || !connected || !port_ok} onClick={() => void apply({})}>
              {t("Apply")}
            </Button>
          </div>
          <p className="text-small text-muted-foreground" data-testid="lan-share-note">
            {t(LAN_SHARE_NOTE)}
          </p>
        </div>
      )}
    </CardTitled>
  );
}
