// The flows of the session that span screens: an edit saved at once, "Save
// profile", connect and disconnect, the retry in stealth mode and the
// restore of the system proxy.
import { useCallback, useRef } from "react";
import {
  apply_race_winner,
  in_desktop_shell,
  probe_core,
  queue_profile_save,
  race_carriers,
  start_core,
  stop_core,
  type CoreInfo,
  type CoreProfile,
  type CoreState,
} from "../client";
import { useMounted, type ShowToast } from "../kit";
import { normalise_profile as normalised } from "../texts/builders";
import { useTranslate } from "../texts/hooks";
import type { SessionStore } from "./session_store";

export const PREVIEW_PROFILE_KEY = "corbellane-profile";

const ACTIVE: readonly CoreState[] = ["starting", "scanning", "connecting", "connected", "reconnecting"];
export const is_active = (state: CoreState) => ACTIVE.includes(state);

export type Feedback = { show_toast: ShowToast; show_failure: (error: unknown) => void };

export function useSessionFlows(session: SessionStore, setProbe: (info: CoreInfo) => void, { show_toast, show_failure }: Feedback) {
  const t = useTranslate();
  const live = useMounted();
  const connecting = useRef(false);

  const patch_profile = useCallback(
    (fields: Partial<CoreProfile>): Promise<void> => {
      const next = { ...session.get().profile, ...fields };
      session.set_profile(next);
      if (!in_desktop_shell()) return Promise.resolve();
      return queue_profile_save(normalised(next)).then(
        () => undefined,
        (error) => show_failure(error),
      );
    },
    [session, show_failure],
  );

  const save_edited_profile = useCallback(async () => {
    const edited = session.get().profile;
    if (!in_desktop_shell()) {
      // The preview keeps no secrets: the access secret and token are left out.
      const { accessClientSecret: _secret, accessToken: _token, ...kept } = edited;
      localStorage.setItem(PREVIEW_PROFILE_KEY, JSON.stringify(kept));
      show_toast("Profile saved", "Settings are stored locally on this device.");
      return;
    }
    try {
      const answer = await queue_profile_save(normalised(edited));
      if (session.get().profile === edited)
        session.set_profile({ ...answer, accessClientSecret: edited.accessClientSecret, accessToken: edited.accessToken });
      show_toast("Profile saved", "Settings are stored locally on this device.");
    } catch (error) {
      show_failure(error);
    }
  }, [session, show_toast, show_failure]);

  const connect_toggle = useCallback(async () => {
    if (connecting.current) return; // a connect is already on its way
    try {
      if (is_active(session.get().snapshot.state)) {
        session.set_snapshot(await stop_core());
        show_toast("Disconnected", "The core stopped cleanly.");
        return;
      }
      connecting.current = true;
      const form = normalised(session.get().profile);
      const info = await probe_core(form);
      if (live.current) setProbe(info);
      if (!info.available) throw info.message;
      let to_start = form;
      if (form.autoRoute) {
        const race = await race_carriers(form);
        if (race.winner) to_start = apply_race_winner(form, race.winner);
      }
      session.set_snapshot(await start_core(to_start));
    } catch (error) {
      show_failure(error);
    } finally {
      connecting.current = false;
    }
  }, [session, live, setProbe, show_toast, show_failure]);

  const retry_with_stealth = useCallback(async () => {
    const next = { ...session.get().profile, scanMode: "stealth" };
    session.set_profile(next);
    try {
      session.set_snapshot(await start_core(normalised(next)));
    } catch (error) {
      show_failure(error);
    }
  }, [session, show_failure]);

  const restore = useCallback(
    async (translated: boolean) => {
      try {
        session.set_snapshot(await stop_core());
        const [title, message] = ["Connection restored", "Your system proxy has been put back."];
        show_toast(translated ? t(title) : title, translated ? t(message) : message);
      } catch (error) {
        show_failure(error);
      }
    },
    [session, show_toast, show_failure, t],
  );

  return { patch_profile, save_edited_profile, connect_toggle, retry_with_stealth, restore };
}
