// The way-out search of the page: one at a time, kept outside the card, so a
// search goes on when the user leaves the section and the card shows it
// again (with its Stop button) on coming back, instead of offering a second
// search that would start and stop connections beside the first.
import { useSyncExternalStore } from "react";
import { stop_core, type CarrierChain, type CoreProfile } from "../../../client";
import type { Translate } from "../../../texts/hooks";
import type { ChangeProfile } from "../types";
import type { Clock } from "./clock";
import { run_way_out_search } from "./search";
import type { SearchRow } from "./ways";

export type SearchState = {
  rows: SearchRow[];
  running: boolean;
  error: string | null;
  // When the running search started, on the clock it runs by.
  startedAt: number | null;
};

const EMPTY: SearchState = { rows: [], running: false, error: null, startedAt: null };
let state = EMPTY;
// Read by the running search at each step, so a press of Stop is seen at once.
let stopped = false;
const listeners = new Set<() => void>();

function update(patch: Partial<SearchState>) {
  state = { ...state, ...patch };
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function useWayOutSearch(): SearchState {
  return useSyncExternalStore(subscribe, () => state, () => state);
}

// Starts a search over `ways` unless one is running.
export async function start_way_out_search(
  ways: readonly CarrierChain[],
  profile: CoreProfile,
  change: ChangeProfile,
  t: Translate,
  clock: Clock,
): Promise<void> {
  if (state.running) return;
  stopped = false;
  update({ running: true, error: null, startedAt: clock.now(), rows: ways.map((chain) => ({ chain, outcome: "pending", detail: null })) });
  try {
    await run_way_out_search(
      ways,
      profile,
      { rows: (next) => update({ rows: next(state.rows) }), error: (error) => update({ error }), change },
      () => stopped,
      t,
      clock,
    );
  } finally {
    update({ running: false, startedAt: null });
  }
}

export function stop_way_out_search(): void {
  stopped = true;
  stop_core().catch(() => undefined);
}

// Clears the rows and error of a finished search (for tests, which each
// start from an empty card).
export function forget_way_out_search(): void {
  if (!state.running) update(EMPTY);
}
