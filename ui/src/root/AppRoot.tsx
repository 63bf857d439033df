// The page's one top-level component: the state several screens share, the
// start-up sequence, the program's three events, and the flows that span
// screens (connect, save, carry mode, permission, update check). The session
// lives in its store, each flow and listener in a hook of its own; this
// component ties them together and draws the frame.
import { Suspense, lazy, useCallback, useEffect, useMemo, useState } from "react";
import { error_text, in_desktop_shell, open_url, type CoreInfo, type CoreProfile, type CoreStatus } from "../client";
import { ToastContext, useToastSlot } from "../kit";
import { HomeScreen } from "../screens/HomeScreen";
import { carry_mode_of } from "../screens/home/labels";
import { CARRIER_NAMES } from "../screens/settings/wayout/ways";
import { current_language, translate } from "../texts/language";
import { APP_VERSION } from "../version";
import { AppFooter, AppHeader, BlockingBanner, FullTunnelPermissionDialog, Toast, UpdateBanner, type Mode } from "./Frame";
import { useCorePathCheck } from "./core_check";
import { useFullTunnel } from "./full_tunnel";
import { useLatencySampler } from "./latency_sampler";
import { is_active, useSessionFlows } from "./session_flows";
import { create_session, useSession } from "./session_store";
import { useShortcuts } from "./shortcuts";
import { useStartUp } from "./start_up";
import { useTrayActions } from "./tray_actions";
import { useUpdateOffer } from "./update_offer";

// The home screen is all the first start draws: the settings screen and the
// settings search are fetched the first time they are opened.
const SettingsScreen = lazy(() => import("../screens/SettingsScreen").then((m) => ({ default: m.SettingsScreen })));
const SettingsSearchDialog = lazy(() =>
  import("../screens/SettingsSearchDialog").then((m) => ({ default: m.SettingsSearchDialog })),
);

export const MODE_KEY = "corbellane.mode";

const CHECKING: CoreInfo = { available: false, path: null, version: null, message: "Checking core…" };
const PREVIEW_PROBE: CoreInfo = { available: false, path: null, version: null, message: "Open the desktop app to control Velcor." };

const under_way_status = (snapshot: CoreStatus): CoreStatus => ({
  ...snapshot,
  state: "starting",
  blocking: false,
  transport: null,
  lastError: null,
  statusMessage: null,
  attempt: 0,
});

// The core's version while the way out uses the core; else the carriers.
function footer_engine(profile: CoreProfile, probe: CoreInfo): string {
  const { first, second } = profile.carriers;
  if (first !== "velcor" && second !== "velcor") return second ? `${CARRIER_NAMES[first]} → ${CARRIER_NAMES[second]}` : CARRIER_NAMES[first];
  return probe.version ?? "Velcor —";
}

function stored_mode(): Mode {
  try {
    return localStorage.getItem(MODE_KEY) === "simple" || localStorage.getItem(MODE_KEY) === null ? "simple" : "advanced";
  } catch {
    return "simple";
  }
}

export function AppRoot() {
  const shell = in_desktop_shell();
  const [mode, setMode] = useState<Mode>(stored_mode);
  const [session] = useState(create_session);
  const { profile, snapshot, logs } = useSession(session);
  const [probe, setProbe] = useState<CoreInfo>(shell ? CHECKING : PREVIEW_PROBE);
  const [runtime, setRuntime] = useState(shell ? "Desktop shell" : "Browser preview");
  const [proxyStore, setProxyStore] = useState<string | undefined>(undefined);
  const [toast, show_toast] = useToastSlot();
  const [searchOpen, setSearchOpen] = useState(false);
  const [jumpTo, setJumpTo] = useState<{ section: string; at: number } | null>(null);

  // Translated when shown rather than bound to the language, so a change of
  // language does not count as a new callback: the start-up sequence and the
  // subscriptions that use it would otherwise run again, and the reloaded
  // profile would throw away the edits not yet saved.
  const show_failure = useCallback(
    (error: unknown) => show_toast(translate(current_language(), "Action failed"), error_text(error), true),
    [show_toast],
  );
  const feedback = useMemo(() => ({ show_toast, show_failure }), [show_toast, show_failure]);

  useEffect(() => {
    localStorage.setItem(MODE_KEY, mode);
  }, [mode]);

  const record_probe = useCorePathCheck(shell, session, profile.corePath, setProbe);
  const take_runtime = useCallback((text: string, proxy?: string) => {
    setRuntime(text);
    setProxyStore(proxy);
  }, []);
  const sinks = useMemo(() => ({ runtime: take_runtime, probe: record_probe, failure: show_failure }), [take_runtime, record_probe, show_failure]);
  useStartUp(shell, session, sinks);
  const latency = useLatencySampler(shell, snapshot.state);
  const { patch_profile, save_edited_profile, connect_toggle, retry_with_stealth, restore, underWay, settling } = useSessionFlows(
    session,
    record_probe,
    feedback,
  );
  // From the press on, a connect shows as one under way, also while it probes
  // and before the program reports anything of its own.
  const shown = useMemo(() => (underWay && !is_active(snapshot.state) ? under_way_status(snapshot) : snapshot), [underWay, snapshot]);
  const open_section = useCallback((section: string) => {
    setMode("advanced");
    setJumpTo({ section, at: Date.now() });
  }, []);
  const open_diagnostics = useCallback(() => open_section("diagnostics"), [open_section]);
  const { permissionOpen, change_carry_mode, permission_later, permission_allow } = useFullTunnel(shell, session, patch_profile, feedback);
  const [updateOffer, dismiss_offer] = useUpdateOffer(shell, snapshot.state);
  useShortcuts({ toggle: () => connect_toggle(), search: () => setSearchOpen(true) });
  useTrayActions(
    shell,
    (action) => {
      if (action === "open-diagnostics") open_diagnostics();
      else if (action === "restore-proxy") void restore(false);
      else void connect_toggle();
    },
    show_failure,
  );

  const carry = carry_mode_of(profile);
  const advanced = useCallback(() => setMode("advanced"), []);
  const settingsProps = useMemo(
    () => ({ profile, onChange: session.set_profile, snapshot, probe, logs, runtime, proxyStore, appVersion: APP_VERSION, onSave: save_edited_profile, jumpTo }),
    [profile, session, snapshot, probe, logs, runtime, proxyStore, save_edited_profile, jumpTo],
  );

  return (
    <ToastContext.Provider value={show_toast}>
      <div className="flex h-full flex-col">
        <AppHeader snapshot={shown} mode={mode} onMode={setMode} onSearch={() => setSearchOpen(true)} />
        {updateOffer && <UpdateBanner offer={updateOffer} onGet={() => open_url(updateOffer.url).catch(show_failure)} onDismiss={dismiss_offer} />}
        {shown.blocking && <BlockingBanner snapshot={shown} onRestore={() => void restore(true)} />}
        <main className="min-h-0 flex-1">
          {mode === "simple" ? (
            <HomeScreen
              snapshot={shown}
              profile={profile}
              probe={probe}
              settling={settling}
              carry={carry}
              latency={latency}
              onCarry={(m) => void change_carry_mode(m)}
              onToggle={(press) => void connect_toggle(press)}
              onAdvanced={advanced}
              onRetryStealth={() => void retry_with_stealth()}
              onReport={open_diagnostics}
              onProfile={(fields) => void patch_profile(fields)}
            />
          ) : (
            <Suspense fallback={null}>
              <SettingsScreen {...settingsProps} />
            </Suspense>
          )}
        </main>
        <AppFooter engine={footer_engine(profile, probe)} runtime={runtime} />
        {searchOpen && (
          <Suspense fallback={null}>
            <SettingsSearchDialog
              open
              onClose={() => setSearchOpen(false)}
              onPick={(section) => {
                open_section(section);
                setSearchOpen(false);
              }}
            />
          </Suspense>
        )}
        <FullTunnelPermissionDialog open={permissionOpen} onLater={permission_later} onAllow={() => void permission_allow()} />
        <Toast toast={toast} />
      </div>
    </ToastContext.Provider>
  );
}
