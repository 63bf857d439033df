import { useDeferredValue, useMemo, useState } from "react";
import { error_text, save_report, type CoreInfo, type CoreProfile, type CoreStatus, type LogEntry } from "../../client";
import { Button, Card, CardContent, ChoiceTabs, SettingRow, Separator, Switch, TextField, useToast } from "../../kit";
import { build_report, REPORT_LOG_ENTRIES, report_filename, type ReportOptions } from "../../texts/builders";
import { useNumber, useTranslate } from "../../texts/hooks";
import { CardTitled } from "./TrafficSection";
import type { ChangeProfile } from "./types";

const LOG_LEVELS = [
  ["error", "error"],
  ["warn", "warn"],
  ["info", "info"],
  ["debug", "debug"],
  ["trace", "trace"],
] as const;

const ALL_ON: ReportOptions = { includeSystem: true, includeSettings: true, includeEvents: true, redact: true };

export type DiagnosticsSectionProps = {
  snapshot: CoreStatus;
  profile: CoreProfile;
  onChange: ChangeProfile;
  probe: CoreInfo;
  logs: readonly LogEntry[];
  runtime: string;
  appVersion: string;
};

export function DiagnosticsSection({ snapshot, profile, onChange, probe, logs, runtime, appVersion }: DiagnosticsSectionProps) {
  const t = useTranslate();
  const n = useNumber();
  const show_toast = useToast();
  const [options, setOptions] = useState<ReportOptions>(ALL_ON);
  const set = (fields: Partial<CoreProfile>) => onChange((current) => ({ ...current, ...fields }));
  const option = (key: keyof ReportOptions, label: string) => (
    <Switch checked={options[key]} onCheckedChange={(v) => setOptions((o) => ({ ...o, [key]: v }))} aria-label={label} />
  );

  // The one text the preview shows and Copy and Save report hand on. Built
  // from the values a moment behind, so a keystroke in a field here draws at
  // once and the report follows once the typing lets it.
  const later = { snapshot: useDeferredValue(snapshot), profile: useDeferredValue(profile), logs: useDeferredValue(logs) };
  const report = useMemo(
    () =>
      build_report({
        appVersion,
        engineVersion: probe.version,
        engineAvailable: probe.available,
        system: runtime,
        snapshot: later.snapshot,
        profile: later.profile,
        logs: later.logs,
        options,
      }),
    [appVersion, probe.version, probe.available, runtime, later.snapshot, later.profile, later.logs, options],
  );

  async function copy() {
    try {
      if (!navigator.clipboard) throw new Error("the clipboard is not available here");
      await navigator.clipboard.writeText(report);
      show_toast("Copied", "The report is on the clipboard.");
    } catch (error) {
      show_toast("Copy failed", error_text(error), true);
    }
  }

  async function save() {
    try {
      show_toast("Report saved", await save_report(report, report_filename(new Date())));
    } catch (error) {
      show_toast("Save failed", error_text(error), true);
    }
  }

  return (
    <>
      <CardTitled title={t("Core and profile")}>
        <div className="grid grid-cols-2 gap-4">
          <TextField
            label="Profile name"
            value={profile.name}
            help="Shown in reports so you can tell saved setups apart."
            onChange={(v) => set({ name: v })}
          />
          <TextField
            label="Core executable"
            mono
            value={profile.corePath ?? ""}
            placeholder="Auto-detect"
            help={probe.available && probe.path ? <bdi dir="ltr">{probe.path}</bdi> : <span dir="auto" data-as-written>{probe.message}</span>}
            onChange={(v) => set({ corePath: v === "" ? null : v })}
          />
        </div>
        <Separator className="my-3" />
        <SettingRow first title="Log detail" help="Connection state is read from info-level output, so info is the floor.">
          <ChoiceTabs value={profile.logLevel} options={LOG_LEVELS} onChange={(v) => set({ logLevel: v })} />
        </SettingRow>
      </CardTitled>
      <CardTitled title={t("Report")} description={t("Raise the log detail, reproduce the problem, then build this.")}>
        <SettingRow first title="App and engine version" help="Always included — a report without it cannot be read.">
          <Switch checked disabled aria-label={t("App and engine version")} />
        </SettingRow>
        <SettingRow title="Operating system" help={<bdi dir="ltr">{runtime}</bdi>}>
          {option("includeSystem", t("Operating system"))}
        </SettingRow>
        <SettingRow title="Connection settings" help="No Zero Trust credentials and no pinned address — only whether one is set.">
          {option("includeSettings", t("Connection settings"))}
        </SettingRow>
        <SettingRow title={`${t("Recent events (up to")} ${n(REPORT_LOG_ENTRIES)})`} help="What the core and the supervisor did.">
          {option("includeEvents", t("Recent events (up to"))}
        </SettingRow>
        <SettingRow title="Replace IP addresses" help="Swaps them for placeholders. Most problems can still be diagnosed.">
          {option("redact", t("Replace IP addresses"))}
        </SettingRow>
      </CardTitled>
      <Card>
        <CardContent className="flex flex-col gap-3 pt-5">
          <pre
            dir="ltr"
            data-as-written
            data-testid="report-preview"
            className="max-h-[240px] overflow-auto whitespace-pre-wrap break-words rounded-md bg-muted/40 p-3 font-mono text-detail"
          >
            {report}
          </pre>
          <div className="flex justify-end gap-2">
            <Button variant="outline" size="sm" onClick={() => void copy()}>
              {t("Copy")}
            </Button>
            <Button size="sm" onClick={() => void save()}>
              {t("Save report")}
            </Button>
          </div>
        </CardContent>
      </Card>
    </>
  );
}
