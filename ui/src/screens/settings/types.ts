import type { CarrierChain, CarrierKind, CoreInfo, CoreProfile, CoreStatus, LogEntry } from "../../client";

// Replaces the edited profile in memory (a whole profile, or a function of the
// one held at that moment); saves nothing.
export type ChangeProfile = (next: CoreProfile | ((current: CoreProfile) => CoreProfile)) => void;

// What the application root hands the settings screen (the Advanced mode).
export type SettingsScreenProps = {
  profile: CoreProfile;
  onChange: ChangeProfile;
  snapshot: CoreStatus;
  probe: CoreInfo;
  logs: readonly LogEntry[];
  runtime: string;
  proxyStore?: string;
  appVersion: string;
  // "Save profile": saves the edited profile and shows its toast.
  onSave: () => unknown;
  // The section last picked in the search dialog; `at` changes with every pick.
  jumpTo: { section: string; at: number } | null;
};

export function chain_is_velcor_only(chain: CarrierChain): boolean {
  return chain.first === "velcor" && chain.second == null;
}

export function chain_includes(chain: CarrierChain, carrier: CarrierKind): boolean {
  return chain.first === carrier || chain.second === carrier;
}
