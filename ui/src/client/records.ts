// The records the program and the page exchange, in their JSON form.

export type CarrierKind = "velcor" | "psiphon" | "tor";
export type CarrierChain = { first: CarrierKind; second: CarrierKind | null };

export type ChainSource = { name: string; url: string; enabled: boolean };
export type ChainSettings = {
  enabled: boolean;
  throughTunnel: boolean;
  sources: ChainSource[];
  manual: string;
  node?: string | null;
};
export type PsiphonSettings = { egressRegion: string };
export type BridgeMode = "none" | "built-in" | "custom";
export type TorSettings = { bridges: BridgeMode; transport: string; customBridges: string };
export type LanSettings = { enabled: boolean; port: number; username: string; password: string };

// The connection profile: 55 keys, in the program's order.
export type CoreProfile = {
  name: string;
  carriers: CarrierChain;
  protocol: string;
  masqueTransport: string;
  scanMode: string;
  ipFamily: string;
  socksAddress: string;
  quickReconnect: boolean;
  validateSecs: number;
  startupSecs: number;
  reconnectSecs: number;
  dns: string[];
  fragmentClientHello: boolean;
  fragmentSize: string;
  fragmentDelay: string;
  dataCheck: boolean;
  h2Peer: string | null;
  ech: string | null;
  tlsGroups: string | null;
  tlsCiphers: string | null;
  disableGrease: boolean;
  enrollAddress: string | null;
  echResolver: string | null;
  echDomain: string | null;
  performanceProfile: string;
  keepaliveSecs: number;
  noize: string;
  profileRetry: boolean;
  logLevel: string;
  endpointMode: string;
  peer: string | null;
  wgPeer: string | null;
  corePath: string | null;
  routeBlock: string;
  routeDirect: string;
  routesFile: string | null;
  fullTunnel: boolean;
  upstreamProxy: string;
  routeSniff: boolean;
  autoReprovision: boolean;
  bypassIranSites: boolean;
  team: string | null;
  accessClientId: string | null;
  accessClientSecret: string | null;
  accessEmail: string | null;
  accessToken: string | null;
  gateway: boolean;
  systemProxy: boolean;
  autoReconnect: boolean;
  autoRoute: boolean;
  chain: ChainSettings;
  psiphon: PsiphonSettings;
  tor: TorSettings;
  lanShare: LanSettings;
  killSwitch: boolean;
};

// The profile the page edits until load_profile answers: the program's
// built-in profile, with obfs4 as the Tor bridge transport.
export function page_default_profile(): CoreProfile {
  return {
    name: "Adaptive · Iran",
    carriers: { first: "velcor", second: null },
    protocol: "masque",
    masqueTransport: "h2",
    scanMode: "balanced",
    ipFamily: "both",
    socksAddress: "127.0.0.1:1819",
    quickReconnect: true,
    validateSecs: 10,
    startupSecs: 30,
    reconnectSecs: 2,
    dns: ["1.1.1.1", "1.0.0.1"],
    fragmentClientHello: true,
    fragmentSize: "16-32",
    fragmentDelay: "2-10",
    dataCheck: true,
    h2Peer: null,
    ech: null,
    tlsGroups: null,
    tlsCiphers: null,
    disableGrease: false,
    enrollAddress: null,
    echResolver: null,
    echDomain: null,
    performanceProfile: "auto",
    keepaliveSecs: 25,
    noize: "balanced",
    profileRetry: true,
    logLevel: "info",
    endpointMode: "automatic",
    peer: null,
    wgPeer: null,
    corePath: null,
    routeBlock: "",
    routeDirect: "",
    routesFile: null,
    fullTunnel: false,
    upstreamProxy: "",
    routeSniff: true,
    autoReprovision: true,
    bypassIranSites: false,
    team: null,
    accessClientId: null,
    accessClientSecret: null,
    accessEmail: null,
    accessToken: null,
    gateway: false,
    systemProxy: false,
    autoReconnect: true,
    autoRoute: true,
    chain: { enabled: false, throughTunnel: true, sources: [], manual: "", node: null },
    psiphon: { egressRegion: "" },
    tor: { bridges: "none", transport: "obfs4", customBridges: "" },
    lanShare: { enabled: false, port: 1080, username: "", password: "" },
    killSwitch: false,
  };
}

export type CoreState = "idle" | "starting" | "scanning" | "connecting" | "connected" | "reconnecting" | "error" | "stopped";

export type CoreStatus = {
  state: CoreState;
  pid: number | null;
  corePath: string | null;
  version: string | null;
  transport: string | null;
  endpoint: string | null;
  socksAddress: string;
  latencyMs: number | null;
  startedAt: number | null;
  lastError: string | null;
  statusMessage: string | null;
  attempt: number;
  maxAttempts: number;
  blocking: boolean;
};

// The kinds of failure the page acts on, named as the program sends them
// beside an error's sentence; every other failure is its sentence alone.
export const ERROR_KINDS = ["unsupported_pair", "permission_refused", "scan_cancelled", "needs_administrator"] as const;
export type ErrorKind = (typeof ERROR_KINDS)[number];

// The program's status before the core has ever started: the status the page
// shows until core_status answers.
export const IDLE_STATUS: CoreStatus = {
  state: "idle",
  pid: null,
  corePath: null,
  version: null,
  transport: null,
  endpoint: null,
  socksAddress: "127.0.0.1:1819",
  latencyMs: null,
  startedAt: null,
  lastError: null,
  statusMessage: null,
  attempt: 0,
  maxAttempts: 8,
  blocking: false,
};

export type LogEntry = { timestamp: number; stream: string; level: string; message: string };

export type CoreInfo = { available: boolean; path: string | null; version: string | null; message: string };
// systemProxy: whose proxy settings "Set the system proxy" changes here.
export type RuntimeInfo = { os: string; arch: string; systemProxy?: "gnome" | "kde" | "file" };
export type EndpointProbe = { peer: string; rttMs: number };
export type ScanResult = { candidates: EndpointProbe[]; transport: string; fellBack: boolean };
export type SpeedResult = { mbps: number; bytes: number; seconds: number };
export type ExitInfo = { ip: string; country: string; colo: string; warp: boolean; gateway: boolean; chained: boolean };
export type IdentityFileOutcome = "saved" | "restored" | "cancelled";
export type ChainStatus = { running: boolean; address: string | null };
// Why a chain node cannot be used, beside the sentence that says it: a REALITY
// node the engine cannot authenticate with, or a QUIC node behind a hop that
// cannot carry it.
export const UNUSABLE_KINDS = ["reality", "quic"] as const;
export type UnusableKind = (typeof UNUSABLE_KINDS)[number];
export type ChainNode = {
  name: string;
  source: string;
  kind: string;
  delay: number | null;
  unusable: string | null;
  unusableKind: UnusableKind | null;
};
export type LanShareStatus = { running: boolean; address: string | null; open: boolean };
export type PsiphonStatus = {
  state: string;
  pid: number | null;
  socksPort: number | null;
  exitRegion: string | null;
  availableRegions: string[];
  lastError: string | null;
  statusMessage: string | null;
};
export type TorStatus = {
  state: string;
  pid: number | null;
  socksPort: number | null;
  bootstrap: number;
  bootstrapSummary: string | null;
  lastError: string | null;
};

// What the race fixes of the way out that won; null leaves a field alone.
export type WinningRoute = {
  carrier: CarrierKind;
  masqueTransport?: string | null;
  protocol?: string | null;
  fragmentClientHello?: boolean | null;
  ech?: string | null;
  endpointMode?: string | null;
  peer?: string | null;
};
export type LaneReport = {
  carrier: CarrierKind;
  transport: string | null;
  outcome: "carried" | "failed";
  detail: string | null;
  seconds: number;
};
export type RaceResult = { winner: WinningRoute | null; lanes: LaneReport[] };

export type TrayAction = "open-diagnostics" | "restore-proxy" | "toggle-connection";
