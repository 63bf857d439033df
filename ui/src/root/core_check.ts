// The core is checked again when the profile's core path changes after the
// last check (chosen or typed in Diagnostics), so home does not keep saying
// the core is missing until the next connect.
import { useCallback, useEffect, useRef } from "react";
import { probe_core, type CoreInfo } from "../client";
import { normalise_profile as normalised } from "../texts/builders";
import type { SessionStore } from "./session_store";

// How long typing in the path field may pause before the path is checked.
const SETTLE_MS = 400;

// `record` takes every probe's answer (start-up, connect, this check) and
// remembers which core path it was for.
export function useCorePathCheck(shell: boolean, session: SessionStore, corePath: string | null, setProbe: (info: CoreInfo) => void) {
  const probed = useRef<{ path: string | null } | null>(null);
  const record = useCallback(
    (info: CoreInfo) => {
      probed.current = { path: session.get().profile.corePath };
      setProbe(info);
    },
    [session, setProbe],
  );
  useEffect(() => {
    if (!shell || probed.current === null || probed.current.path === corePath) return;
    let gone = false;
    const timer = setTimeout(() => {
      probe_core(normalised(session.get().profile)).then(
        (info) => {
          if (!gone) record(info);
        },
        () => undefined,
      );
    }, SETTLE_MS);
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [shell, session, corePath, record]);
  return record;
}
