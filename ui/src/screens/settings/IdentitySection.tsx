import { useState } from "react";
import { backup_identity, error_text, restore_identity, type CoreProfile, type CoreStatus, type IdentityFileOutcome } from "../../client";
import { Button, SettingRow, Separator, Switch, TextField, useToast } from "../../kit";
import { useTranslate } from "../../texts/hooks";
import { CardTitled } from "./TrafficSection";
import type { ChangeProfile } from "./types";

// Errors of the backup and restore commands that have a text of the page's own.
const IDENTITY_ERROR_TEXTS: Record<string, string> = {
  "Disconnect before importing an identity": "Disconnect before importing an identity",
  "there is no identity to export yet": "There is no identity to export yet",
};

export function identity_error_text(error: string): { text: string; translated: boolean } {
  return Object.prototype.hasOwnProperty.call(IDENTITY_ERROR_TEXTS, error)
    ? { text: IDENTITY_ERROR_TEXTS[error], translated: true }
    : { text: error, translated: false };
}

const nullable = (text: string) => (text === "" ? null : text);

export function ZeroTrustCard({ profile, onChange }: { profile: CoreProfile; onChange: ChangeProfile }) {
  const t = useTranslate();
  const set = (fields: Partial<CoreProfile>) => onChange((current) => ({ ...current, ...fields }));
  return (
    <CardTitled title="Cloudflare Zero Trust" description={t("Leave empty to stay on a personal WARP identity.")}>
      <div className="grid grid-cols-2 gap-4">
        <TextField label="Team" value={profile.team ?? ""} placeholder="team name" onChange={(v) => set({ team: nullable(v) })} />
        <TextField label="Email" type="email" value={profile.accessEmail ?? ""} placeholder="you@example.com" onChange={(v) => set({ accessEmail: nullable(v) })} />
        <TextField label="Access client ID" mono value={profile.accessClientId ?? ""} onChange={(v) => set({ accessClientId: nullable(v) })} />
        <TextField
          label="Access client secret"
          type="password"
          value={profile.accessClientSecret ?? ""}
          onChange={(v) => set({ accessClientSecret: nullable(v) })}
        />
        <TextField
          label="Existing token"
          type="password"
          value={profile.accessToken ?? ""}
          help="Skips sign-in when you already hold one."
          onChange={(v) => set({ accessToken: nullable(v) })}
        />
      </div>
      <p className="mt-3 text-body text-muted-foreground">
        {t(
          "The client secret and the token are held in memory and passed to the core through its environment. Neither is written to the profile on disk, and neither appears in a diagnostics report. The team, client ID and email are saved with the profile on this device.",
        )}
      </p>
      <Separator className="my-3" />
      <SettingRow first title="Send web traffic to Gateway" help="Applies the enrolled organisation's policy. Adds a hop, and permits its logging.">
        <Switch checked={profile.gateway} onCheckedChange={(v) => set({ gateway: v })} aria-label={t("Send web traffic to Gateway")} />
      </SettingRow>
    </CardTitled>
  );
}

export function IdentityBackupCard({ profile, snapshot }: { profile: CoreProfile; snapshot: CoreStatus }) {
  const t = useTranslate();
  const show_toast = useToast();
  const [busy, setBusy] = useState(false);
  const stopped = snapshot.state === "idle" || snapshot.state === "error";

  async function run(command: (profile: CoreProfile) => Promise<IdentityFileOutcome>, success: string) {
    setBusy(true);
    try {
      const answer = await command(profile);
      if (answer !== "cancelled") show_toast(t("Back up your identity"), success);
    } catch (error) {
      const mapped = identity_error_text(error_text(error));
      show_toast(t("That did not work"), mapped.translated ? t(mapped.text) : mapped.text, true);
    } finally {
      setBusy(false);
    }
  }

  return (
    <CardTitled title={t("Back up your identity")} description={t("It lives in your settings folder, so removing the program keeps it; deleting that folder or moving to another machine loses it, and a new one is not always free to get.")}>
      <p className="text-body text-muted-foreground">
        {t(
          "Cloudflare limits how many identities one network can register. Each identity lost means registering again, and after a few times it can refuse to issue another — which looks exactly like the app being broken. A backup skips all of that.",
        )}
      </p>
      <SettingRow first title="Save a backup" help="Write this device's identity to a file you keep">
        <Button variant="outline" size="sm" disabled={busy} onClick={() => void run(backup_identity, t("Identity saved. Keep it somewhere safe."))}>
          {t("Save a backup")}
        </Button>
      </SettingRow>
      <SettingRow
        title="Restore from a backup"
        help={stopped ? "Use an identity saved from this or another device" : "Disconnect before importing an identity"}
      >
        <Button
          variant="outline"
          size="sm"
          disabled={busy || !stopped}
          onClick={() => void run(restore_identity, t("Identity imported. Connect to use it."))}
        >
          {t("Restore from a backup")}
        </Button>
      </SettingRow>
      <p className="mt-2 text-body text-muted-foreground">
        {t(
          "Treat the file like a password: anyone who has it can present as this device. It is not encrypted, so keep it somewhere you would keep a password, and do not send it over a channel you would not send one.",
        )}
      </p>
    </CardTitled>
  );
}

export function IdentitySection({ profile, onChange, snapshot }: { profile: CoreProfile; onChange: ChangeProfile; snapshot: CoreStatus }) {
  return (
    <>
      <ZeroTrustCard profile={profile} onChange={onChange} />
      <IdentityBackupCard profile={profile} snapshot={snapshot} />
    </>
  );
}
