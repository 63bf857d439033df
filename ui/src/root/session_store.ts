// The session the screens share: the edited profile, the program's status and
// its log. Held in a store beside the application root rather than in its
// state, so the flows that span screens read the newest values at the moment
// they act, not those of the drawing they started from.
import { useSyncExternalStore } from "react";
import { IDLE_STATUS, page_default_profile, type CoreProfile, type CoreStatus, type LogEntry } from "../client";

export const LOG_LIMIT = 1000;

export type Session = { profile: CoreProfile; snapshot: CoreStatus; logs: LogEntry[] };
export type SessionStore = ReturnType<typeof create_session>;

// One store per application root, so a root drawn afresh starts from the
// built-in profile and the idle status.
export function create_session() {
  let state: Session = { profile: page_default_profile(), snapshot: IDLE_STATUS, logs: [] };
  const listeners = new Set<() => void>();
  const update = (patch: Partial<Session>) => {
    state = { ...state, ...patch };
    for (const listener of listeners) listener();
  };
  return {
    get: (): Session => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    // A whole profile, or a function of the one held at this moment.
    set_profile(next: CoreProfile | ((current: CoreProfile) => CoreProfile)) {
      update({ profile: typeof next === "function" ? next(state.profile) : next });
    },
    set_snapshot(snapshot: CoreStatus) {
      update({ snapshot });
    },
    // The newest LOG_LIMIT entries are kept.
    add_logs(batch: readonly LogEntry[]) {
      update({ logs: [...state.logs, ...batch].slice(-LOG_LIMIT) });
    },
    set_logs(history: readonly LogEntry[]) {
      update({ logs: history.slice(-LOG_LIMIT) });
    },
  };
}

export function useSession(store: SessionStore): Session {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
