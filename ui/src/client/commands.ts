// One function per command of the program. Each makes sure the page runs
// inside the desktop shell first, so a browser preview fails at once with
// one clear message and sends nothing.
import {
  error_kind,
  in_desktop_shell,
  invoke_command,
  listen_event,
  require_desktop_shell,
} from "./channel";
import type {
  ChainNode,
  ChainSettings,
  ChainStatus,
  CoreInfo,
  CoreProfile,
  CoreStatus,
  EndpointProbe,
  ExitInfo,
  IdentityFileOutcome,
  LanSettings,
  LanShareStatus,
  LogEntry,
  PsiphonStatus,
  RaceResult,
  RuntimeInfo,
  ScanResult,
  SpeedResult,
  TorStatus,
  TrayAction,
  WinningRoute,
} from "./records";

export const DEFAULT_SCAN_LIMIT = 8;

async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  require_desktop_shell();
  return invoke_command<T>(cmd, args);
}

export const runtime_info = () => call<RuntimeInfo>("runtime_info");
export const core_status = () => call<CoreStatus>("core_status");
export const core_logs = () => call<LogEntry[]>("core_logs");
export const cancel_scan = () => call<boolean>("cancel_scan");
export const carriers_available = () => call<string[]>("carriers_available");
export const restart_as_administrator = () => call<null>("restart_as_administrator");
export const set_system_proxy = (enabled: boolean) => call<boolean>("set_system_proxy", { enabled });
export const set_lan_share = (settings: LanSettings) => call<LanShareStatus>("set_lan_share", { settings });
export const lan_share_status = () => call<LanShareStatus>("lan_share_status");
export const psiphon_status = () => call<PsiphonStatus>("psiphon_status");
export const psiphon_notices = () => call<string[]>("psiphon_notices");
export const tor_status = () => call<TorStatus>("tor_status");
export const tor_log = () => call<string[]>("tor_log");
export const start_core = (profile: CoreProfile) => call<CoreStatus>("start_core", { profile });
export const stop_core = () => call<CoreStatus>("stop_core");
export const probe_core = (profile?: CoreProfile | null) =>
  call<CoreInfo>("probe_core", profile == null ? {} : { profile });
export const load_profile = () => call<CoreProfile>("load_profile");
export const save_report = (contents: string, filename: string) =>
  call<string>("save_report", { contents, filename });
export const set_full_tunnel = (enabled: boolean) => call<boolean>("set_full_tunnel", { enabled });
export const set_chain = (settings: ChainSettings) => call<boolean>("set_chain", { settings });
export const race_carriers = (profile: CoreProfile) => call<RaceResult>("race_carriers", { profile });
export const set_psiphon_region = (region: string) => call<CoreStatus>("set_psiphon_region", { region });
export const test_endpoint = (profile: CoreProfile, endpoint: string) =>
  call<EndpointProbe>("test_endpoint", { profile, endpoint });
export const scan_endpoints = (profile: CoreProfile, limit: number = DEFAULT_SCAN_LIMIT) =>
  call<ScanResult>("scan_endpoints", { profile, limit });
export const backup_identity = (profile: CoreProfile) => call<IdentityFileOutcome>("backup_identity", { profile });
export const restore_identity = (profile: CoreProfile) => call<IdentityFileOutcome>("restore_identity", { profile });
export const probe_carrier = () => call<string | null>("probe_carrier");
export const probe_latency = () => call<number | null>("probe_latency");
export const speed_test = () => call<SpeedResult>("speed_test");
export const exit_info = () => call<ExitInfo>("exit_info");
export const fetch_bridges = (country: string) => call<string[]>("fetch_bridges", { country });
export const chain_status = () => call<ChainStatus>("chain_status");
export const chain_nodes = () => call<ChainNode[]>("chain_nodes");
export const chain_test = (source: string, node: string) => call<number | null>("chain_test", { source, node });
export const chain_select = (node: string) => call<null>("chain_select", { node });

// These two answer false in a browser preview instead of failing.
export async function full_tunnel_is_permitted(): Promise<boolean> {
  if (!in_desktop_shell()) return false;
  return invoke_command<boolean>("full_tunnel_is_permitted");
}
export async function resuming_full_tunnel(): Promise<boolean> {
  if (!in_desktop_shell()) return false;
  return invoke_command<boolean>("resuming_full_tunnel");
}

// Calls that reach the program strictly in the order they were asked for,
// each after the one before has finished; a failed call does not hold up the
// rest.
function ordered_queue(): <T>(send: () => Promise<T>) => Promise<T> {
  let tail: Promise<void> = Promise.resolve();
  return <T>(send: () => Promise<T>) => {
    const next = tail.then(send);
    tail = next.then(
      () => undefined,
      () => undefined,
    );
    return next;
  };
}

// Sends `cmd` with `value` as its one argument `key` through `queue`. The
// value is copied now, so later edits of the caller's object are not sent.
function queued<T>(queue: ReturnType<typeof ordered_queue>, cmd: string, key: string, value: unknown): Promise<T> {
  try {
    require_desktop_shell();
  } catch (error) {
    return Promise.reject(error);
  }
  const copy: unknown = JSON.parse(JSON.stringify(value));
  return queue(() => invoke_command<T>(cmd, { [key]: copy }));
}

const save_queue = ordered_queue();

export const queue_profile_save = (profile: CoreProfile) => queued<CoreProfile>(save_queue, "save_profile", "profile", profile);

// Exit-chain applies go one at a time like saves: each set_chain restarts or
// stops the engine, so two in flight at once could leave the older settings
// running after the newer ones were answered.
const chain_queue = ordered_queue();

export const queue_chain_apply = (settings: ChainSettings) => queued<boolean>(chain_queue, "set_chain", "settings", settings);

export async function subscribe_core_events(
  on_status: (status: CoreStatus) => void,
  on_logs: (batch: LogEntry[]) => void,
): Promise<() => Promise<void>> {
  require_desktop_shell();
  const stop_status = await listen_event<CoreStatus>("core-status", on_status);
  let stop_logs: () => Promise<void>;
  try {
    stop_logs = await listen_event<LogEntry[]>("core-logs", on_logs);
  } catch (error) {
    await stop_status();
    throw error;
  }
  return async () => {
    await Promise.all([stop_status(), stop_logs()]);
  };
}

export async function subscribe_tray_actions(on_action: (action: TrayAction) => void): Promise<() => Promise<void>> {
  require_desktop_shell();
  return listen_event<TrayAction>("tray-action", on_action);
}

// The profile with the race's winner laid over it: the winner's carrier
// alone, and each of its other fields that it fixes.
export function apply_race_winner(profile: CoreProfile, winner: WinningRoute): CoreProfile {
  const next: CoreProfile = { ...profile, carriers: { first: winner.carrier, second: null } };
  if (winner.protocol != null) next.protocol = winner.protocol;
  if (winner.masqueTransport != null) next.masqueTransport = winner.masqueTransport;
  if (winner.fragmentClientHello != null) next.fragmentClientHello = winner.fragmentClientHello;
  if (winner.ech != null) next.ech = winner.ech;
  if (winner.endpointMode != null) next.endpointMode = winner.endpointMode;
  if (winner.peer != null) next.peer = winner.peer;
  return next;
}

// A refusal of start_core for a carrier chain that cannot be carried.
export function is_unsupported_pair_error(error: unknown): boolean {
  return error_kind(error) === "unsupported_pair";
}
