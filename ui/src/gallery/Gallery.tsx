import { useState, type ReactNode } from "react";
import * as icons from "../kit/icons";
import {
  Alert,
  AlertDescription,
  AlertTitle,
  AreaField,
  Badge,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  ChoiceTabs,
  ConnectOrb,
  Input,
  Label,
  NumberField,
  Progress,
  RoundTripChart,
  Separator,
  SettingRow,
  Switch,
  Tabs,
  TabsList,
  TabsTrigger,
  TextField,
  Textarea,
  latency_stats,
  type OrbState,
} from "../kit";
import { useLanguage, useTranslate } from "../texts/hooks";
import { set_language } from "../texts/language";

// What a hostile log line or error could hold; it must show as text.
export const MARKUP_TEXT = `<img src=x onerror="window.__markupRan=true"><b>not bold</b>`;

const FULL = [38, 41.5, 40, 44, 52, 47, 43, 39, 41, 60, 55, 48, 45, 42, 40, 39];
const GAPPY = [120, 140, null, 160, 150, null, null, 130, 125, null, 140];

function Section({ title, children, id }: { title: string; children: ReactNode; id: string }) {
  return (
    <section data-testid={id} className="flex flex-col gap-3">
      <h2 className="text-xs font-semibold uppercase tracking-wider text-muted-foreground">{title}</h2>
      <div className="flex flex-wrap items-start gap-3">{children}</div>
    </section>
  );
}

export function Gallery() {
  const t = useTranslate();
  const language = useLanguage();
  const [on, setOn] = useState(true);
  const [noize, setNoize] = useState("balanced");
  const [tab, setTab] = useState("simple");
  const [port, setPort] = useState(1080);
  const [name, setName] = useState("Adaptive · Iran");
  const [rules, setRules] = useState("");
  const orbs: [OrbState, string][] = [
    ["idle", t("Tap to connect")],
    ["working", t("Searching")],
    ["live", t("Connected")],
    ["failed", t("Nothing got out")],
  ];
  const stats = latency_stats(FULL);

  return (
    <main className="mx-auto flex max-w-[1280px] flex-col gap-8 p-8">
      <header className="flex items-center justify-between">
        <h1 className="text-xl font-semibold">{t("Corbellane")}</h1>
        <Button
          variant="ghost"
          size="sm"
          aria-label={t("Language")}
          data-testid="language"
          onClick={() => set_language(language === "fa" ? "en" : "fa")}
        >
          {language === "fa" ? "EN" : "فا"}
        </Button>
      </header>

      <Section title="Orb" id="orbs">
        {orbs.map(([state, caption]) => (
          <ConnectOrb key={state} state={state} caption={caption} />
        ))}
        <ConnectOrb state="idle" caption={t("Connect")} disabled />
      </Section>

      <Section title="Round-trip chart" id="charts">
        <Card className="surface w-[460px]">
          <CardHeader>
            <CardTitle>{t("Round-trip through the tunnel")}</CardTitle>
            <CardDescription>{t("Measured every 5 s through the tunnel. Last 80 seconds.")}</CardDescription>
          </CardHeader>
          <CardContent>
            <RoundTripChart history={FULL} />
            <div className="tabular mt-3 flex gap-4 font-mono text-xs text-muted-foreground">
              <span>
                {t("min")} {stats.min}
              </span>
              <span>
                {t("avg")} {stats.avg?.toFixed(1)}
              </span>
              <span>
                {t("max")} {stats.max}
              </span>
              <span>
                {t("loss")} {(stats.loss * 100).toFixed(0)}%
              </span>
            </div>
          </CardContent>
        </Card>
        <Card className="surface w-[460px] p-4">
          <RoundTripChart history={GAPPY} />
          <Separator className="my-3" />
          <RoundTripChart history={[48]} height={60} />
        </Card>
      </Section>

      <Section title="Buttons" id="buttons">
        <Button>{t("Connect")}</Button>
        <Button variant="outline">{t("Save profile")}</Button>
        <Button variant="secondary">{t("Refresh")}</Button>
        <Button variant="ghost">{t("Dismiss this update")}</Button>
        <Button size="sm">
          <icons.PlusIcon aria-hidden="true" />
          {t("Add")}
        </Button>
        <Button size="lg">
          <icons.GaugeIcon aria-hidden="true" />
          {t("Speed test")}
        </Button>
        <Button size="icon" variant="outline" aria-label={t("Refresh")}>
          <icons.RefreshIcon aria-hidden="true" />
        </Button>
        <Button disabled>{t("Disconnect")}</Button>
        <Button className="h-11">{t("Apply")}</Button>
      </Section>

      <Section title="Badges" id="badges">
        <Badge>{t("Idle")}</Badge>
        <Badge variant="ok">
          <icons.CircleCheckIcon className="size-3" aria-hidden="true" />
          {t("Live")}
        </Badge>
        <Badge variant="warn">{t("Searching")}</Badge>
        <Badge variant="bad">{t("Missing")}</Badge>
      </Section>

      <Section title="Switches, tabs, progress" id="controls">
        <div className="flex items-center gap-3">
          <Switch checked={on} onCheckedChange={setOn} aria-label={t("Keep me connected")} data-testid="switch" />
          <Switch checked={false} aria-label={t("Off")} />
          <Switch checked disabled aria-label={t("Full tunnel")} />
        </div>
        <Tabs value={tab} onValueChange={setTab}>
          <TabsList>
            <TabsTrigger value="simple">{t("Simple")}</TabsTrigger>
            <TabsTrigger value="advanced">{t("Advanced")}</TabsTrigger>
          </TabsList>
        </Tabs>
        <div data-testid="choice">
          <ChoiceTabs
            value={noize}
            onChange={setNoize}
            options={[
              ["off", "off"],
              ["light", "light"],
              ["balanced", "balanced"],
              ["aggressive", "aggressive"],
            ]}
          />
        </div>
        <div className="flex w-64 flex-col gap-2">
          <Progress value={90} data-testid="progress-90" />
          <Progress value={35} />
          <Progress data-testid="progress-none" />
        </div>
      </Section>

      <Section title="Inputs" id="inputs">
        <div className="flex w-72 flex-col gap-3">
          <Label htmlFor="g-input">{t("Proxy address")}</Label>
          <Input id="g-input" dir="ltr" className="font-mono" defaultValue="127.0.0.1:1819" />
          <Input placeholder={t("team name")} />
          <Input disabled defaultValue={t("Auto-detect")} />
          <Textarea placeholder={t("Optional absolute path")} />
        </div>
        <div className="flex w-80 flex-col gap-4">
          <TextField label="Profile name" value={name} onChange={setName} help="Shown in reports so you can tell saved setups apart." />
          <TextField
            label="Pinned endpoint"
            value="example.org:443"
            onChange={() => {}}
            mono
            help="One attempt goes here; if it fails the core searches instead and says so."
            error="Must be a numeric address and port, like 162.159.192.18:443"
          />
          <NumberField label="Port" value={port} onChange={setPort} min={1} max={65535} help="Typed into the other device." />
          <NumberField label="Validation deadline" value={10} onChange={() => {}} min={1} max={120} unit="sec" />
        </div>
        <div className="w-96">
          <AreaField
            label="Routing rules"
            value={rules}
            onChange={setRules}
            placeholder="One per line. vless, vmess, trojan, ss, hysteria2 and tuic are all understood as they are — nothing needs converting first."
            help="Blocked first, then direct; everything left over enters the tunnel. One rule per line."
          />
        </div>
      </Section>

      <Section title="Cards, rows and alerts" id="cards">
        <Card className="surface w-[560px]">
          <CardHeader>
            <CardTitle>{t("Keep me connected")}</CardTitle>
            <CardDescription>{t("Reconnect automatically if the route drops")}</CardDescription>
          </CardHeader>
          <CardContent>
            <SettingRow first title="Block traffic if the tunnel drops" help="Apps fail closed instead of leaking">
              <Switch checked={on} onCheckedChange={setOn} aria-label={t("Block traffic if the tunnel drops")} />
            </SettingRow>
            <SettingRow title="Obfuscation profile" help="Padding that makes tunnel traffic harder to fingerprint.">
              <ChoiceTabs value={noize} onChange={setNoize} options={[["off", "off"], ["balanced", "balanced"], ["gfw", "gfw"]]} />
            </SettingRow>
            <SettingRow title="Local proxy">
              <span className="text-sm">
                {t("Local proxy on {address}").replace("{address}", "127.0.0.1:1819")}
              </span>
            </SettingRow>
          </CardContent>
        </Card>
        <div className="flex w-[560px] flex-col gap-3">
          <Alert variant="warning">
            <icons.ShieldAlertIcon aria-hidden="true" />
            <AlertTitle>{t("Traffic is blocked, not broken")}</AlertTitle>
            <AlertDescription>
              <p>{t("The tunnel is down and your system proxy still points at it, so nothing leaves in the clear.")}</p>
            </AlertDescription>
          </Alert>
          <Card className="surface p-4">
            <p className="text-sm font-semibold">{t("Action failed")}</p>
            <p dir="auto" className="font-mono text-xs text-muted-foreground" data-testid="program-text">
              {MARKUP_TEXT}
            </p>
            <p dir="auto" className="text-sm text-muted-foreground" data-testid="program-status">
              Velcor did not connect in 30s
            </p>
          </Card>
          <div className="flex h-8 items-center gap-3 text-sm">
            <span>{t("Connected")}</span>
            <Separator orientation="vertical" />
            <span className="tabular font-mono">00:12:45</span>
          </div>
        </div>
      </Section>

      <Section title="Icons" id="icons">
        {Object.entries(icons).map(([name, Icon]) => (
          <span key={name} title={name} className="surface flex size-10 items-center justify-center rounded-md border">
            <Icon aria-hidden="true" />
          </span>
        ))}
      </Section>
    </main>
  );
}
