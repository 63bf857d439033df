import { describe, expect, it } from "vitest";
import { page_default_profile, type CoreProfile, type CoreStatus, type LogEntry } from "../client/records";
import {
  build_flag_preview,
  build_report,
  build_settings_line,
  canonical_endpoint,
  canonical_ipv6,
  endpoint_error,
  normalise_profile,
  quote_for_shell,
  redact_addresses,
  report_filename,
  resolvers_without_doh,
} from "./builders";

const profile = (changes: Partial<CoreProfile> = {}): CoreProfile => ({ ...page_default_profile(), ...changes });

describe("build_flag_preview", () => {
  it("reads exactly so for the page's default profile", () => {
    expect(build_flag_preview(profile())).toBe(
      "velcor --masque --h2 --scan balanced --ip both --bind '127.0.0.1:1819' --quick-reconnect --validate-secs 10 " +
        "--startup-secs 30 --reconnect-secs 2 --dns '1.1.1.1,1.0.0.1' --noize balanced --keepalive 25 --log-level info " +
        "--fragment --fragment-size '16-32' --fragment-delay '2-10'",
    );
  });

  it.each([
    { name: "ech OFF: the quoted value, no resolver, no domain", changes: { ech: "OFF", echResolver: "https://9.9.9.9/dns-query", echDomain: "a.example" }, has: ["--ech 'OFF'"], lacks: ["--ech-dns", "--ech-domain"] },
    { name: "ech empty and no resolver: none of the three", changes: { ech: "", echResolver: " ", echDomain: null }, has: [], lacks: ["--ech", "--ech-dns", "--ech-domain"] },
    { name: "ech empty with a resolver: that resolver", changes: { ech: "", echResolver: " udp://9.9.9.9 " }, has: ["--ech-dns 'udp://9.9.9.9'"], lacks: ["--ech '"] },
    { name: "ech auto without a resolver: the built-in one", changes: { ech: "auto" }, has: ["--ech 'auto' --ech-dns 'https://1.1.1.1/dns-query'"], lacks: [] },
    { name: "wom over h3: its own flag, no h2, no fragment", changes: { protocol: "wom", masqueTransport: "h3" }, has: ["velcor --wg-over-masque --scan"], lacks: ["--h2", "--fragment"] },
    { name: "wireguard: no h2 and no fragment", changes: { protocol: "wg" }, has: ["velcor --wg --scan"], lacks: ["--h2", "--fragment"] },
    { name: "a pinned peer shows unless the mode is automatic", changes: { endpointMode: "custom-only", peer: "1.2.3.4:443" }, has: ["--peer '1.2.3.4:443'"], lacks: [] },
    { name: "a peer in automatic mode stays out", changes: { peer: "1.2.3.4:443" }, has: [], lacks: ["--peer"] },
    { name: "a quote inside a value is quoted for the shell", changes: { routesFile: "/tmp/it's.txt" }, has: [`--routes '/tmp/it'\\''s.txt'`], lacks: [] },
    {
      name: "the flags that are off by default",
      changes: { quickReconnect: false, dataCheck: false, profileRetry: false, keepaliveSecs: 0, logLevel: "warn", performanceProfile: "high", gateway: true, disableGrease: true },
      has: ["--no-quick-reconnect", "--no-data-check", "--no-profile-retry", "--log-level info", "--disable-grease", "--perf high", "--gateway"],
      lacks: ["--keepalive"],
    },
  ])("$name", ({ changes, has, lacks }) => {
    const preview = build_flag_preview(profile(changes as Partial<CoreProfile>));
    for (const h of has) expect(preview).toContain(h);
    for (const l of lacks) expect(preview).not.toContain(l);
  });

  it("quotes for a POSIX shell", () => {
    expect(quote_for_shell("a'b")).toBe(`'a'\\''b'`);
  });
});

describe("build_settings_line", () => {
  it("holds the 37 pairs of the default profile", () => {
    expect(build_settings_line(profile())).toBe(
      "settings profile=Adaptive · Iran protocol=masque transport=h2 scan=balanced ip=both noize=balanced fragment=true " +
        "fragmentSize=16-32 dataCheck=true quickReconnect=true perf=auto validateSecs=10 startupSecs=30 reconnectSecs=2 " +
        "keepaliveSecs=25 resolvers=2 logLevel=info ech=off echResolver=false echDomain=false tlsCiphers=false tlsGroups=false " +
        "disableGrease=false enrollAddress=false routeRules=false fullTunnel=false upstreamProxy=false routeSniff=true " +
        "autoReprovision=true bypassIranSites=false endpoint=automatic peerPinned=false zeroTrust=false gateway=false " +
        "systemProxy=false lanShare=false lanShareSignIn=false",
    );
  });

  it("says only whether secrets and addresses are set, never their values", () => {
    const secret = profile({
      peer: "203.0.113.9:443",
      team: "acme-team",
      accessClientId: "client-id-value",
      accessClientSecret: "client-secret-value",
      accessEmail: "me@example.org",
      accessToken: "token-value",
      upstreamProxy: "socks5://10.0.0.1:1080",
      echResolver: "https://resolver.example/dns-query",
      ech: "AEX+secret",
      lanShare: { enabled: true, port: 1080, username: "lan-user", password: "lan-password" },
      endpointMode: "custom-first",
    });
    const line = build_settings_line(secret);
    expect(line.split(" ").filter((w) => w.includes("="))).toHaveLength(37);
    for (const value of ["203.0.113.9", "acme-team", "client-id-value", "client-secret-value", "me@example.org", "token-value", "10.0.0.1", "resolver.example", "AEX", "lan-user", "lan-password"])
      expect(line).not.toContain(value);
    expect(line).toContain("ech=set");
    expect(line).toContain("peerPinned=true zeroTrust=true");
    expect(line).toContain("lanShare=true lanShareSignIn=true");
    expect(build_settings_line(profile({ ech: "OFF" }))).toContain("ech=set");
    expect(build_settings_line(profile({ lanShare: { enabled: false, port: 1, username: "u", password: "p" } }))).toContain("lanShareSignIn=false");
  });
});

describe("redact_addresses", () => {
  it.each([
    ["dialled 203.0.113.5:443 now", "dialled 0.0.0.0:port now"],
    ["resolver 1.1.1.1 answered", "resolver 0.0.0.0:port answered"],
    ["peer [2001:db8::1]:8443 up", "peer [ipv6]:port up"],
    ["peer [2001:db8::1] up", "peer [ipv6]:port up"],
    ["full 2001:0db8:0000:0000:0000:0000:0000:0001 here", "full [ipv6] here"],
    ["short 2606:4700:4700::1111 here", "short [ipv6] here"],
    ["state connected · masque-h2 · attempt 1 of 8", "state connected · masque-h2 · attempt 1 of 8"],
    ["version 1.8.0 and 10:30:12", "version 1.8.0 and 10:30:12"],
  ])("%s", (line, redacted) => {
    expect(redact_addresses(line)).toBe(redacted);
  });
});

describe("build_report", () => {
  const snapshot: CoreStatus = {
    state: "connecting", pid: 4, corePath: "/opt/velcor", version: "1.8.0", transport: "masque-h2", endpoint: "162.159.192.18:443",
    socksAddress: "127.0.0.1:1819", latencyMs: null, startedAt: 1, lastError: null, statusMessage: null, attempt: 2, maxAttempts: 8, blocking: false,
  };
  const logs: LogEntry[] = Array.from({ length: 205 }, (_, i) => ({ timestamp: i, stream: "stdout", level: "info", message: `line ${i} via 203.0.113.5:443` }));
  const base = {
    appVersion: "1.10.3", engineVersion: "1.8.0", engineAvailable: true, system: "linux · x86_64", snapshot, profile: profile(), logs,
    timeOfDay: (t: number) => `t${t}`,
  };

  it("with every option off holds the app, engine and state lines only", () => {
    const text = build_report({ ...base, options: { includeSystem: false, includeSettings: false, includeEvents: false, redact: false } });
    expect(text).toBe("app 1.10.3\nengine 1.8.0\nstate connecting · masque-h2 · attempt 2 of 8\n");
  });

  it("with everything on keeps the last 200 entries and redacts the body only", () => {
    const text = build_report({ ...base, engineVersion: "10.1.1.1", options: { includeSystem: true, includeSettings: true, includeEvents: true, redact: true } });
    const lines = text.split("\n");
    expect(lines.slice(0, 4)).toEqual(["app 1.10.3", "engine 10.1.1.1", "system linux · x86_64", "state connecting · masque-h2 · attempt 2 of 8"]);
    expect(lines[4]).toMatch(/^settings profile=/);
    expect(lines[5]).toBe("");
    expect(lines[6]).toBe("t5 INFO stdout line 5 via 0.0.0.0:port");
    expect(lines.filter((l) => l.includes(" INFO "))).toHaveLength(200);
    expect(lines.slice(-3)).toEqual(["", "# IP addresses replaced", ""]);
  });

  it.each([
    [null, true, "engine not used by this way out"],
    [null, false, "engine unavailable"],
  ])("names a missing engine version (%s, available %s)", (version, available, line) => {
    const text = build_report({ ...base, engineVersion: version, engineAvailable: available, snapshot: { ...snapshot, transport: null, attempt: 0 }, options: { includeSystem: false, includeSettings: false, includeEvents: false, redact: false } });
    expect(text).toBe(`app 1.10.3\n${line}\nstate connecting\n`);
  });
});

describe("report_filename", () => {
  it("stamps the local date and time", () => {
    expect(report_filename(new Date(2026, 0, 5, 7, 3, 9))).toBe("corbellane-20260105-070309.txt");
  });
});

describe("canonical_endpoint", () => {
  it.each([
    [" 010.001.002.003:0443 ", "10.1.2.3:443"],
    ["[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"],
    ["162.159.192.18:443", "162.159.192.18:443"],
    ["1.2.3.4:65535", "1.2.3.4:65535"],
    ["example.org:443", null],
    ["2001:db8::1:443", null],
    ["1.2.3.4:0", null],
    ["1.2.3.4:65536", null],
    ["1.2.3.4", null],
    ["1.2.3.4:", null],
    ["[]:443", null],
    ["[::1]443", null],
    ["256.1.1.1:80", null],
    ["1.2.3:80", null],
    [":80", null],
    ["   ", null],
    ["[1.2.3.4]:80", "1.2.3.4:80"],
  ])("%j → %j", (text, canonical) => {
    expect(canonical_endpoint(text)).toBe(canonical);
  });
});

describe("canonical_ipv6", () => {
  it.each([
    ["1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"],
    ["1:0:0:2:0:0:3:4", "1::2:0:0:3:4"],
    ["1:0:0:2:0:0:0:4", "1:0:0:2::4"],
    ["0:0:0:0:0:0:0:0", "::"],
    ["::", "::"],
    ["::1", "::1"],
    ["fe80::", "fe80::"],
    ["2001:0DB8::0001", "2001:db8::1"],
    ["1::2::3", null],
    ["1:2:3:4:5:6:7:8::", null],
    ["1:2:3:4:5:6:7", null],
    ["::ffff:1.2.3.4", null],
    ["12345::", null],
    ["g::1", null],
  ])("%j → %j", (address, canonical) => {
    expect(canonical_ipv6(address)).toBe(canonical);
  });
});

describe("normalise_profile and endpoint_error", () => {
  it("writes a pinned peer canonically and leaves an invalid or unpinned one alone", () => {
    expect(normalise_profile(profile({ endpointMode: "custom-first", peer: " 001.2.3.4:0443" })).peer).toBe("1.2.3.4:443");
    const invalid = profile({ endpointMode: "custom-only", peer: "example.org:443" });
    expect(normalise_profile(invalid)).toBe(invalid);
    const automatic = profile({ peer: " 001.2.3.4:0443" });
    expect(normalise_profile(automatic)).toBe(automatic);
  });

  it.each([
    ["automatic", "", null],
    ["custom-first", "  ", "Enter an endpoint to pin"],
    ["custom-only", "example.org:443", "Must be a numeric address and port, like 162.159.192.18:443"],
    ["custom-only", "[2606:4700::1]:443", null],
  ])("%s with %j → %j", (mode, text, message) => {
    expect(endpoint_error(mode, text)).toBe(message);
  });
});

describe("resolvers_without_doh", () => {
  it.each([
    [["1.1.1.1", "1.0.0.1"], []],
    [["[2606:4700:4700::1111]"], []],
    [[" 8.8.8.8 ", "192.168.1.1"], ["192.168.1.1"]],
    [["2620:FE::FE"], ["2620:FE::FE"]],
  ])("%j → %j", (resolvers, skipped) => {
    expect(resolvers_without_doh(resolvers)).toEqual(skipped);
  });
});
