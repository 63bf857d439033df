// The flows of the session that span screens: an edit saved at once, "Save
// profile", connect and disconnect, the retry in stealth mode and the
// restore of the system proxy.
import { useCallback, useEffect, useRef, useState } from "react";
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
  type CoreStatus,
} from "../client";
import { input_settled, useMounted, type ShowToast } from "../kit";
import { normalise_profile as normalised } from "../texts/builders";
import { useTranslate } from "../texts/hooks";
import type { SessionStore } from "./session_store";

export const PREVIEW_PROFILE_KEY = "corbellane-profile";

const ACTIVE: readonly CoreState[] = ["starting", "scanning", "connecting", "connected", "reconnecting"];
export const is_active = (state: CoreState) => ACTIVE.includes(state);
// Traffic held after the tunnel went down: nothing runs, yet the way out is
// blocked until a stop puts the system proxy back.
export const is_holding = (snapshot: CoreStatus) => snapshot.state === "error" && snapshot.blocking;

type Attempt = { stopped: boolean };
const STOPPED = Symbol("stopped");
// How a connect or a stop was asked for: `pointer`, by a click on the home
// screen; `second_click`, the second click of a double click, as the desktop
// counts one.
export type Press = { pointer?: boolean; second_click?: boolean };
// A click this soon after the press that stopped counts as the second click
// of that stop, however slowly the desktop counts a double click (the tray
// and the keys are deliberate presses of their own).
export const AFTER_STOP_MS = 1000;
const RESTORED = ["Connection restored", "Your system proxy has been put back."] as const;

// What a disconnect says it stopped: the carrier the status names, the core,
// or nothing yet when the connect had not started a way out.
export function disconnected_toast(snapshot: Pick<CoreStatus, "transport">): readonly [string, string] {
  const message =
    snapshot.transport === "psiphon"
      ? "Psiphon stopped cleanly."
      : snapshot.transport === "tor"
        ? "Tor stopped cleanly."
        : snapshot.transport
          ? "The core stopped cleanly."
          : "Stopped before a way out was started.";
  return ["Disconnected", message];
}

export type Feedback = { show_toast: ShowToast; show_failure: (error: unknown) => void };

export function useSessionFlows(session: SessionStore, setProbe: (info: CoreInfo) => void, { show_toast, show_failure }: Feedback) {
  const t = useTranslate();
  const live = useMounted();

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
    await input_settled();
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

  // A connect under way (the probe, the race, the start) and whether it was
  // told to stop. A stop pressed at any step is seen at the next one, so the
  // steps after it never run and a stop is never undone by an answer still on
  // its way.
  const attempt = useRef<Attempt | null>(null);
  const [underWay, setUnderWay] = useState(false);

  const run_attempt = useCallback(
    async (steps: (check: () => void) => Promise<void>) => {
      const mine: Attempt = { stopped: false };
      attempt.current = mine;
      setUnderWay(true);
      const check = () => {
        if (mine.stopped) throw STOPPED;
      };
      try {
        await steps(check);
      } catch (error) {
        if (!mine.stopped) show_failure(error);
      } finally {
        if (attempt.current === mine) {
          attempt.current = null;
          if (live.current) setUnderWay(false);
        }
      }
    },
    [live, show_failure],
  );

  // Ends what is on its way or up: the attempt under way, the connection, a
  // hold of traffic.
  // A stop on its way, and when the last one was pressed: until `stop_core`
  // has answered, and for a moment after the press, no press starts a
  // connect, so a double click on Stop does not land on the Connect drawn in
  // its place and connect again. The attempt it ends shows as under way until
  // then.
  const stopping = useRef(false);
  const stoppedAt = useRef(Number.NEGATIVE_INFINITY);
  // Shown: Connect and the orb are drawn disabled until then.
  const [settling, setSettling] = useState(false);
  const settled = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(settled.current), []);

  const stop = useCallback(
    async ([title, message]: readonly [string, string], translated: boolean) => {
      stopping.current = true;
      stoppedAt.current = Date.now();
      clearTimeout(settled.current);
      setSettling(true);
      const ended = attempt.current;
      if (ended) {
        ended.stopped = true;
        attempt.current = null;
      }
      try {
        session.set_snapshot(await stop_core());
        show_toast(translated ? t(title) : title, translated ? t(message) : message);
      } catch (error) {
        show_failure(error);
      } finally {
        stopping.current = false;
        if (ended && attempt.current === null && live.current) setUnderWay(false);
        const left = AFTER_STOP_MS - (Date.now() - stoppedAt.current);
        settled.current = setTimeout(() => live.current && setSettling(false), Math.max(0, left));
      }
    },
    [session, live, show_toast, show_failure, t],
  );

  // The last step: the start's answer is taken unless a stop came meanwhile;
  // a connection it reports up after that stop is stopped again.
  const start = useCallback(
    async (profile: CoreProfile, check: () => void) => {
      const status = await start_core(profile);
      try {
        check();
      } catch (stopped) {
        if (is_active(status.state) && attempt.current === null) session.set_snapshot(await stop_core());
        throw stopped;
      }
      session.set_snapshot(status);
    },
    [session],
  );

  const connect_toggle = useCallback(
    async ({ pointer = false, second_click = false }: Press = {}) => {
      // A stop already on its way is the answer to any press.
      if (stopping.current) return;
      const { snapshot } = session.get();
      // A stop is always taken, even as the second click of a double click
      // (a Stop pressed just after Connect, where Connect was drawn).
      if (attempt.current || is_active(snapshot.state)) return stop(disconnected_toast(snapshot), false);
      if (is_holding(snapshot)) return stop(RESTORED, true);
      // A connect is not: not from a double click's second click, nor from
      // a press just after a stop.
      if (second_click || (pointer && Date.now() - stoppedAt.current < AFTER_STOP_MS)) return;
      await run_attempt(async (check) => {
      const form = normalised(session.get().profile);
      const info = await probe_core(form);
      if (live.current) setProbe(info);
      check();
      if (!info.available) throw info.message;
      let to_start = form;
      if (form.autoRoute) {
        const race = await race_carriers(form);
        check();
        if (race.winner) to_start = apply_race_winner(form, race.winner);
      }
      await start(to_start, check);
    });
    },
    [session, live, setProbe, stop, run_attempt, start],
  );

  // A retry from a hold ends the hold first.
  const retry_with_stealth = useCallback(async () => {
    if (attempt.current || stopping.current) return;
    const next = { ...session.get().profile, scanMode: "stealth" };
    session.set_profile(next);
    await run_attempt(async (check) => {
      if (is_holding(session.get().snapshot)) {
        session.set_snapshot(await stop_core());
        check();
      }
      await start(normalised(next), check);
    });
  }, [session, run_attempt, start]);

  const restore = useCallback((translated: boolean) => stop(RESTORED, translated), [stop]);

  return { patch_profile, save_edited_profile, connect_toggle, retry_with_stealth, restore, underWay, settling };
}
