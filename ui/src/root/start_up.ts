// The start-up sequence in the shell: the program's events first, so nothing
// said meanwhile is missed, then the runtime, the stored profile, the status
// and the log so far, then a probe of the core with the profile loaded.
import { useEffect } from "react";
import { core_logs, core_status, load_profile, probe_core, runtime_info, subscribe_core_events, type CoreInfo } from "../client";
import type { SessionStore } from "./session_store";

export type StartUpSinks = {
  // The runtime as shown, and which desktop's proxy the program sets.
  runtime: (text: string, proxyStore?: string) => void;
  probe: (info: CoreInfo) => void;
  failure: (error: unknown) => void;
};

// The sinks' functions must be stable: a new one would run the sequence
// again, and the reloaded profile would throw away the edits not yet saved.
export function useStartUp(shell: boolean, session: SessionStore, { runtime, probe, failure }: StartUpSinks): void {
  useEffect(() => {
    if (!shell) return;
    let gone = false;
    let unsubscribe: (() => Promise<void>) | null = null;
    (async () => {
      try {
        const stop = await subscribe_core_events(
          (status) => session.set_snapshot(status),
          (batch) => session.add_logs(batch),
        );
        if (gone) return void stop();
        unsubscribe = stop;
      } catch (error) {
        failure(error);
        return;
      }
      const [info, loaded, status, history] = await Promise.allSettled([runtime_info(), load_profile(), core_status(), core_logs()]);
      if (gone) return;
      if (info.status === "fulfilled") runtime(`${info.value.os} · ${info.value.arch}`, info.value.systemProxy);
      let start_profile = session.get().profile;
      if (loaded.status === "fulfilled") {
        start_profile = loaded.value;
        session.set_profile(loaded.value);
      } else failure(loaded.reason);
      if (status.status === "fulfilled") session.set_snapshot(status.value);
      if (history.status === "fulfilled") session.set_logs(history.value);
      try {
        const answer = await probe_core(start_profile);
        if (!gone) probe(answer);
      } catch (error) {
        if (!gone) failure(error);
      }
    })();
    return () => {
      gone = true;
      void unsubscribe?.();
    };
  }, [shell, session, runtime, probe, failure]);
}
