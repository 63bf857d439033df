// The carry mode and the full tunnel's permission: the choice of how traffic
// is carried (this app, the whole machine, the full tunnel), the permission
// asked for the first time the full tunnel is wanted, and the dialog's two
// answers.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  error_kind,
  error_text,
  full_tunnel_is_permitted,
  in_desktop_shell,
  restart_as_administrator,
  resuming_full_tunnel,
  set_full_tunnel,
  set_system_proxy,
  type CoreProfile,
} from "../client";
import { useMounted } from "../kit";
import type { CarryMode } from "../screens/home/labels";
import { useTranslate } from "../texts/hooks";
import { is_active, type Feedback } from "./session_flows";
import { useSession, type SessionStore } from "./session_store";

type PatchProfile = (fields: Partial<CoreProfile>) => Promise<void>;
type Translate = (text: string) => string;

// The program's texts of the full tunnel's permission, in the page's language
// where the page has them; the reason inside stays the program's own.
const PERMISSION_FAILURE = "could not get the permission for the full tunnel (";
const DEVICE_NEEDS_PERMISSION =
  "the full-tunnel device did not come up. Creating a network device needs the permission for the full tunnel -- switch Full tunnel on again and allow it when you are asked.";

export function permission_text(error: unknown, t: Translate): string {
  if (error_kind(error) === "permission_refused") return t("Permission was refused, so nothing was changed.");
  const text = error_text(error);
  if (text === DEVICE_NEEDS_PERMISSION) return t(DEVICE_NEEDS_PERMISSION);
  if (text.startsWith(PERMISSION_FAILURE) && text.endsWith(")"))
    return `${t("Could not get the permission for the full tunnel")} (${text.slice(PERMISSION_FAILURE.length, -1)})`;
  return text;
}

export function useFullTunnel(shell: boolean, session: SessionStore, patch_profile: PatchProfile, { show_toast, show_failure }: Feedback) {
  const t = useTranslate();
  const live = useMounted();
  const fullTunnel = useSession(session).profile.fullTunnel;
  const [permissionOpen, setPermissionOpen] = useState(false);
  const permissionAsked = useRef(false);
  // The carry mode to save before an elevated restart, when the dialog was
  // opened by choosing the full tunnel.
  const wantedCarry = useRef<CarryMode | null>(null);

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
    if (!shell || !fullTunnel || permissionAsked.current) return;
    permissionAsked.current = true;
    full_tunnel_is_permitted().then(
      (permitted) => !permitted && live.current && setPermissionOpen(true),
      () => {},
    );
  }, [shell, fullTunnel, live]);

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
      // What carried the traffic before, kept until the full tunnel carries it.
      const before = { systemProxy: session.get().profile.systemProxy, fullTunnel: false };
      void patch_profile({ systemProxy: system, fullTunnel: tun });
      if (!in_desktop_shell() || !is_active(session.get().snapshot.state)) return;
      try {
        let result: boolean;
        if (tun) {
          result = await set_full_tunnel(true);
          if (result) await set_system_proxy(false);
        } else {
          await set_full_tunnel(false);
          result = await set_system_proxy(system);
        }
        if (tun && !result) {
          void patch_profile(before);
          show_toast(t("Full tunnel did not start"), "The network device could not be created. Try Whole machine instead.", true);
        } else if (tun) show_toast("Full tunnel", "Every app on this machine is going through the tunnel.");
        else if (system && result) show_toast("Whole machine", "Your system proxy now follows the active route.");
        else if (!system) show_toast("This app only", "Your system proxy has been put back.");
      } catch (error) {
        if (tun && error_kind(error) === "needs_administrator") {
          if (live.current) setPermissionOpen(true);
          return;
        }
        if (!tun) {
          show_failure(error);
          return;
        }
        // Why the device did not come up, as the program says it; the
        // desktop's proxy was left as it was.
        void patch_profile(before);
        show_toast(t("Full tunnel did not start"), permission_text(error, t), true);
      }
    },
    [session, live, patch_profile, show_toast, show_failure, t],
  );

  const permission_later = useCallback(() => {
    setPermissionOpen(false);
    const asked_by_choice = wantedCarry.current !== null;
    wantedCarry.current = null;
    if (!asked_by_choice || session.get().profile.fullTunnel) void patch_profile({ fullTunnel: false });
  }, [session, patch_profile]);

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
      show_toast(t("Full tunnel not started"), permission_text(error, t), true);
      return;
    }
    if (!live.current) return;
    if (is_active(session.get().snapshot.state)) {
      await change_carry_mode("tun");
      return;
    }
    if (wanted === "tun") void patch_profile({ systemProxy: false, fullTunnel: true });
    show_toast(t("Full tunnel allowed"), t("Full tunnel is ready. Press Connect when you want it."));
  }, [session, live, patch_profile, change_carry_mode, show_toast, t]);

  return { permissionOpen, change_carry_mode, permission_later, permission_allow };
}
