import type { CoreInfo, CoreProfile, CoreStatus, LogEntry } from "../client";
import type { ShowToast } from "./home/types";

// What the application root hands the settings screen (the Advanced mode).
export type SettingsScreenProps = {
  profile: CoreProfile;
  // Replaces the edited profile (a whole profile, or a function of the
  // current one); saves nothing.
  onChange: (next: CoreProfile | ((current: CoreProfile) => CoreProfile)) => void;
  snapshot: CoreStatus;
  probe: CoreInfo;
  logs: readonly LogEntry[];
  runtime: string;
  appVersion: string;
  // "Save profile": saves the edited profile and shows its toast.
  onSave: () => Promise<void>;
  onToast: ShowToast;
  // The section last picked in the search dialog; `at` changes with every pick.
  jumpTo: { section: string; at: number } | null;
};

// The Advanced mode's screen; its sections are not in this build yet. It
// tells how many log lines it was handed.
export function SettingsScreen({ logs }: SettingsScreenProps) {
  return <div className="h-full" data-testid="settings-screen" data-log-count={logs.length} />;
}
