// The page's one top-level component: the state several screens share, the
// start-up sequence, the program's three events, and the flows that span
// screens (connect, save, carry mode, permission, update check).
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  NEEDS_ADMINISTRATOR,
  apply_race_winner,
  core_logs,
  core_status,
  full_tunnel_is_permitted,
  in_desktop_shell,
  load_profile,
  open_url,
  page_default_profile,
  probe_core,
  probe_latency,
  queue_profile_save,
  race_carriers,
  release_service,
  restart_as_administrator,
  resuming_full_tunnel,
  runtime_info,
  set_full_tunnel,
  set_system_proxy,
  start_core,
  stop_core,
  subscribe_core_events,
  subscribe_tray_actions,
  type CoreInfo,
  type CoreProfile,
  type CoreState,
  type CoreStatus,
  type LogEntry,
} from "../client";
import { SAMPLE_SPACING_MS, push_latency_sample } from "../kit";
import { HomeScreen } from "../screens/HomeScreen";
import { carry_mode_of, type CarryMode } from "../screens/home/labels";
import { use_translate } from "../texts/hooks";
import { current_language, translate } from "../texts/language";
import { APP_VERSION } from "../version";
import { AppFooter, AppHeader, BlockingBanner, FullTunnelPermissionDialog, Toast, UpdateBanner, type Mode, type ToastRecord } from "./Frame";
import { normalise_profile as normalised } from "../texts/builders";
import { check_for_update, dismiss_update, type UpdateOffer } from "./update_check";

// The home screen is all the first start draws: the settings screen and the
// settings search are fetched the first time they are opened.
const SettingsScreen = lazy(() => import("../screens/SettingsScreen").then((m) => ({ default: m.SettingsScreen })));
const SettingsSearchDialog = lazy(() =>
  import("../screens/SettingsSearchDialog").then((m) => ({ default: m.SettingsSearchDialog })),
);

export const MODE_KEY = "corbellane.mode";
export const PREVIEW_PROFILE_KEY = "corbellane-profile";
export const LOG_LIMIT = 1000;
export const TOAST_MS = 4000;

const ACTIVE: readonly CoreState[] = ["starting", "scanning", "connecting", "connected", "reconnecting"];
export const is_active = (state: CoreState) => ACTIVE.includes(state);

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

const CHECKING: CoreInfo = { available: false, path: null, version: null, message: "Checking core…" };
const PREVIEW_PROBE: CoreInfo = { available: false, path: null, version: null, message: "Open the desktop app to control Velcor." };

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

function stored_mode(): Mode {
  try {
    return localStorage.getItem(MODE_KEY) === "simple" || localStorage.getItem(MODE_KEY) === null ? "simple" : "advanced";
  } catch {
    return "simple";
  }
}

export function AppRoot() {
  const t = use_translate();
  const shell = in_desktop_shell();
  const [mode, setMode] = useState<Mode>(stored_mode);
  const [profile, setProfileState] = useState<CoreProfile>(page_default_profile);
  const [snapshot, setSnapshotState] = useState<CoreStatus>(IDLE_STATUS);
  const [probe, setProbe] = useState<CoreInfo>(shell ? CHECKING : PREVIEW_PROBE);
  const [logs, setLogs] = useState<LogEntry[]>([]);
  const [runtime, setRuntime] = useState(shell ? "Desktop shell" : "Browser preview");
  const [latency, setLatency] = useState<(number | null)[]>([]);
  const [toast, setToast] = useState<(ToastRecord & { at: number }) | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [jumpTo, setJumpTo] = useState<{ section: string; at: number } | null>(null);
  const [updateOffer, setUpdateOffer] = useState<UpdateOffer | null>(null);
  const [permissionOpen, setPermissionOpen] = useState(false);

  // The flows read the newest values, not the ones of the drawing they
  // started from.
  const live = useRef(true);
  const profileRef = useRef(profile);
  const snapshotRef = useRef(snapshot);
  const connecting = useRef(false);
  const permissionAsked = useRef(false);
  // The carry mode to save before an elevated restart, when the dialog was
  // opened by choosing the full tunnel.
  const wantedCarry = useRef<CarryMode | null>(null);

  const setProfile = useCallback((next: CoreProfile | ((current: CoreProfile) => CoreProfile)) => {
    const value = typeof next === "function" ? next(profileRef.current) : next;
    profileRef.current = value;
    setProfileState(value);
  }, []);
  const setSnapshot = useCallback((next: CoreStatus) => {
    if (!live.current) return;
    snapshotRef.current = next;
    setSnapshotState(next);
  }, []);

  const show_toast = useCallback((title: string, message: string, error = false) => {
    if (live.current) setToast({ title, message, error, at: Date.now() });
  }, []);
  // Translated when shown rather than bound to the language, so a change of
  // language does not count as a new callback: the start-up sequence and the
  // subscriptions that use it would otherwise run again, and the reloaded
  // profile would throw away the edits not yet saved.
  const show_failure = useCallback(
    (error: unknown) => show_toast(translate(current_language(), "Action failed"), message_of(error), true),
    [show_toast],
  );

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    localStorage.setItem(MODE_KEY, mode);
  }, [mode]);

  // Start-up.
  useEffect(() => {
    if (!shell) return;
    let gone = false;
    let unsubscribe: (() => Promise<void>) | null = null;
    (async () => {
      try {
        const stop = await subscribe_core_events(
          (status) => setSnapshot(status),
          (batch) => live.current && setLogs((old) => [...old, ...batch].slice(-LOG_LIMIT)),
        );
        if (gone) return void stop();
        unsubscribe = stop;
      } catch (error) {
        show_failure(error);
        return;
      }
      const [info, loaded, status, history] = await Promise.allSettled([runtime_info(), load_profile(), core_status(), core_logs()]);
      if (gone) return;
      if (info.status === "fulfilled") setRuntime(`${info.value.os} · ${info.value.arch}`);
      let start_profile = profileRef.current;
      if (loaded.status === "fulfilled") {
        start_profile = loaded.value;
        setProfile(loaded.value);
      } else show_failure(loaded.reason);
      if (status.status === "fulfilled") setSnapshot(status.value);
      if (history.status === "fulfilled") setLogs(history.value.slice(-LOG_LIMIT));
      try {
        const answer = await probe_core(start_profile);
        if (!gone) setProbe(answer);
      } catch (error) {
        if (!gone) show_failure(error);
      }
    })();
    return () => {
      gone = true;
      void unsubscribe?.();
    };
  }, [shell, setProfile, setSnapshot, show_failure]);

  // Toast timer: each toast stays its own full four seconds.
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  // Latency sampler: while connected, one probe at once and another five
  // seconds after each answer.
  useEffect(() => {
    if (!shell) return;
    if (snapshot.state !== "connected") {
      setLatency([]);
      return;
    }
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const sample = () => {
      probe_latency().then(
        (ms) => current && record(typeof ms === "number" ? ms : null),
        () => current && record(null),
      );
    };
    const record = (value: number | null) => {
      setLatency((history) => push_latency_sample(history, value));
      timer = setTimeout(sample, SAMPLE_SPACING_MS);
    };
    sample();
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [shell, snapshot.state]);

  // Resume check, once per page life.
  useEffect(() => {
    if (!shell) return;
    resuming_full_tunnel().then(
      (resumed) => resumed && show_toast(t("Restarted with permission"), t("Full tunnel is ready. Press Connect when you want it.")),
      () => {},
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shell]);

  // Permission check, the first time the profile asks for the full tunnel.
  useEffect(() => {
    if (!shell || !profile.fullTunnel || permissionAsked.current) return;
    permissionAsked.current = true;
    full_tunnel_is_permitted().then(
      (permitted) => !permitted && live.current && setPermissionOpen(true),
      () => {},
    );
  }, [shell, profile.fullTunnel]);

  // Update check, at start and at every change of the state; forced when
  // the connection has just come up.
  useEffect(() => {
    if (!shell) return;
    const service = release_service();
    if (!service) return;
    let current = true;
    check_for_update(APP_VERSION, snapshot.state === "connected", {
      service,
      storage: () => localStorage,
      fetch: (...args) => fetch(...args),
      now: () => Date.now(),
    }).then((offer) => current && offer && setUpdateOffer(offer));
    return () => {
      current = false;
    };
  }, [shell, snapshot.state]);

  const patch_profile = useCallback(
    (fields: Partial<CoreProfile>): Promise<void> => {
      const next = { ...profileRef.current, ...fields };
      setProfile(next);
      if (!in_desktop_shell()) return Promise.resolve();
      return queue_profile_save(normalised(next)).then(
        () => undefined,
        (error) => show_failure(error),
      );
    },
    [setProfile, show_failure],
  );

  const save_edited_profile = useCallback(async () => {
    const edited = profileRef.current;
    if (!in_desktop_shell()) {
      // The preview keeps no secrets: the access secret and token are left out.
      const { accessClientSecret: _secret, accessToken: _token, ...kept } = edited;
      localStorage.setItem(PREVIEW_PROFILE_KEY, JSON.stringify(kept));
      show_toast("Profile saved", "Settings are stored locally on this device.");
      return;
    }
    try {
      const answer = await queue_profile_save(normalised(edited));
      if (profileRef.current === edited)
        setProfile({ ...answer, accessClientSecret: edited.accessClientSecret, accessToken: edited.accessToken });
      show_toast("Profile saved", "Settings are stored locally on this device.");
    } catch (error) {
      show_failure(error);
    }
  }, [setProfile, show_toast, show_failure]);

  const connect_toggle = useCallback(async () => {
    if (connecting.current) return; // a connect is already on its way
    try {
      if (is_active(snapshotRef.current.state)) {
        setSnapshot(await stop_core());
        show_toast("Disconnected", "The core stopped cleanly.");
        return;
      }
      connecting.current = true;
      const form = normalised(profileRef.current);
      const info = await probe_core(form);
      if (live.current) setProbe(info);
      if (!info.available) throw info.message;
      let to_start = form;
      if (form.autoRoute) {
        const race = await race_carriers(form);
        if (race.winner) to_start = apply_race_winner(form, race.winner);
      }
      setSnapshot(await start_core(to_start));
    } catch (error) {
      show_failure(error);
    } finally {
      connecting.current = false;
    }
  }, [setSnapshot, show_toast, show_failure]);

  const retry_with_stealth = useCallback(async () => {
    const next = { ...profileRef.current, scanMode: "stealth" };
    setProfile(next);
    try {
      setSnapshot(await start_core(normalised(next)));
    } catch (error) {
      show_failure(error);
    }
  }, [setProfile, setSnapshot, show_failure]);

  const restore = useCallback(
    async (translated: boolean) => {
      try {
        setSnapshot(await stop_core());
        const [title, message] = ["Connection restored", "Your system proxy has been put back."];
        show_toast(translated ? t(title) : title, translated ? t(message) : message);
      } catch (error) {
        show_failure(error);
      }
    },
    [setSnapshot, show_toast, show_failure, t],
  );

  const change_carry_mode = useCallback(
    async (chosen: CarryMode) => {
      const tun = chosen === "tun";
      const system = chosen === "system";
      if (tun && in_desktop_shell()) {
        // Asked before anything changes, so a refusal leaves the proxy and
        // the profile as they were.
        let permitted: boolean;
        permissionAsked.current = true;
        try {
          permitted = await full_tunnel_is_permitted();
        } catch (error) {
          show_failure(error);
          return;
        }
        if (!permitted) {
          wantedCarry.current = "tun";
          if (live.current) setPermissionOpen(true);
          return;
        }
      }
      void patch_profile({ systemProxy: system, fullTunnel: tun });
      if (!in_desktop_shell() || !is_active(snapshotRef.current.state)) return;
      try {
        let result: boolean;
        if (tun) {
          await set_system_proxy(false);
          result = await set_full_tunnel(true);
        } else {
          await set_full_tunnel(false);
          result = await set_system_proxy(system);
        }
        if (tun && !result) {
          void patch_profile({ fullTunnel: false });
          show_toast("Full tunnel did not start", "The network device could not be created. Try Whole machine instead.", true);
        } else if (tun) show_toast("Full tunnel", "Every app on this machine is going through the tunnel.");
        else if (system && result) show_toast("Whole machine", "Your system proxy now follows the active route.");
        else if (!system) show_toast("This app only", "Your system proxy has been put back.");
      } catch (error) {
        if (tun && message_of(error).includes(NEEDS_ADMINISTRATOR)) {
          if (live.current) setPermissionOpen(true);
          return;
        }
        if (tun) void patch_profile({ fullTunnel: false });
        show_failure(error);
      }
    },
    [patch_profile, show_toast, show_failure],
  );

  const permission_later = useCallback(() => {
    setPermissionOpen(false);
    const asked_by_choice = wantedCarry.current !== null;
    wantedCarry.current = null;
    if (!asked_by_choice || profileRef.current.fullTunnel) void patch_profile({ fullTunnel: false });
  }, [patch_profile]);

  // The permission goes to the chain engine alone: this page and its
  // connection stay, and the full tunnel is turned on in place once allowed.
  const permission_allow = useCallback(async () => {
    setPermissionOpen(false);
    const wanted = wantedCarry.current;
    wantedCarry.current = null;
    try {
      await restart_as_administrator();
    } catch (error) {
      void patch_profile({ fullTunnel: false });
      const text = message_of(error);
      show_toast("Full tunnel not started", text.includes("refused") ? "Permission was refused, so nothing was changed." : text, true);
      return;
    }
    if (!live.current) return;
    if (is_active(snapshotRef.current.state)) {
      await change_carry_mode("tun");
      return;
    }
    if (wanted === "tun") void patch_profile({ systemProxy: false, fullTunnel: true });
    show_toast(t("Full tunnel allowed"), t("Full tunnel is ready. Press Connect when you want it."));
  }, [patch_profile, change_carry_mode, show_toast, t]);

  // Keyboard: Ctrl/Cmd+Enter connects or disconnects, Ctrl/Cmd+K searches.
  const toggleRef = useRef(connect_toggle);
  toggleRef.current = connect_toggle;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      if (event.key === "Enter") {
        event.preventDefault();
        void toggleRef.current();
      } else if (event.key.toLowerCase() === "k") {
        event.preventDefault();
        setSearchOpen(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // Tray actions.
  const trayRef = useRef<(action: string) => void>(() => {});
  trayRef.current = (action: string) => {
    if (action === "open-diagnostics") setMode("advanced");
    else if (action === "restore-proxy") void restore(false);
    else void connect_toggle();
  };
  useEffect(() => {
    if (!shell) return;
    let gone = false;
    let unsubscribe: (() => Promise<void>) | null = null;
    subscribe_tray_actions((action) => trayRef.current(action)).then(
      (stop) => (gone ? void stop() : (unsubscribe = stop)),
      (error) => !gone && show_failure(error),
    );
    return () => {
      gone = true;
      void unsubscribe?.();
    };
  }, [shell, show_failure]);

  const carry = carry_mode_of(profile);
  const advanced = useCallback(() => setMode("advanced"), []);
  const settingsProps = useMemo(
    () => ({ profile, onChange: setProfile, snapshot, probe, logs, runtime, appVersion: APP_VERSION, onSave: save_edited_profile, onToast: show_toast, jumpTo }),
    [profile, setProfile, snapshot, probe, logs, runtime, save_edited_profile, show_toast, jumpTo],
  );

  return (
    <div className="flex h-full flex-col">
      <AppHeader snapshot={snapshot} mode={mode} onMode={setMode} onSearch={() => setSearchOpen(true)} />
      {updateOffer && (
        <UpdateBanner
          offer={updateOffer}
          onGet={() => open_url(updateOffer.url).catch(show_failure)}
          onDismiss={() => {
            dismiss_update(updateOffer.version, () => localStorage);
            setUpdateOffer(null);
          }}
        />
      )}
      {snapshot.blocking && <BlockingBanner snapshot={snapshot} onRestore={() => void restore(true)} />}
      <main className="min-h-0 flex-1">
        {mode === "simple" ? (
          <HomeScreen
            snapshot={snapshot}
            profile={profile}
            probe={probe}
            carry={carry}
            latency={latency}
            onCarry={(m) => void change_carry_mode(m)}
            onToggle={() => void connect_toggle()}
            onAdvanced={advanced}
            onRetryStealth={() => void retry_with_stealth()}
            onReport={advanced}
            onProfile={(fields) => void patch_profile(fields)}
            onToast={show_toast}
          />
        ) : (
          <Suspense fallback={null}>
            <SettingsScreen {...settingsProps} />
          </Suspense>
        )}
      </main>
      <AppFooter engineVersion={probe.version} runtime={runtime} />
      {searchOpen && (
        <Suspense fallback={null}>
          <SettingsSearchDialog
            open
            onClose={() => setSearchOpen(false)}
            onPick={(section) => {
              setMode("advanced");
              setJumpTo({ section, at: Date.now() });
              setSearchOpen(false);
            }}
          />
        </Suspense>
      )}
      <FullTunnelPermissionDialog open={permissionOpen} onLater={permission_later} onAllow={() => void permission_allow()} />
      <Toast toast={toast} />
    </div>
  );
}
