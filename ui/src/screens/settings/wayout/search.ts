// The way-out search: the singles raced at once, then the pairs one by one,
// each within its own budget, until one carries traffic.
import {
  apply_race_winner,
  core_status,
  is_unsupported_pair_error,
  probe_carrier,
  race_carriers,
  start_core,
  stop_core,
  type CarrierChain,
  type CoreProfile,
  type CoreStatus,
  type RaceResult,
  type WinningRoute,
} from "../../../client";
import type { Translate } from "../../../texts/hooks";
import type { ChangeProfile } from "../types";
import type { Clock } from "./clock";
import { PAIR_POLL_MS, rows_after_race, status_phase, way_budget_ms, type SearchRow } from "./ways";

export const NOTHING_GOT_OUT = "Nothing got out. Every way out was tried; the list above says how each one failed.";

const quietly = (call: () => Promise<unknown>) => call().then(
  () => undefined,
  () => undefined,
);

// Polls a pair that was started until it proves itself (none), fails, runs
// past its deadline or the search is stopped (the reason). Without `prove`,
// carrying traffic is proof enough (the race's winner proved its way out).
export async function wait_for_pair(
  budget: number,
  deadline: number,
  is_stopped: () => boolean,
  t: Translate,
  clock: Clock,
  prove = true,
): Promise<string | null> {
  let has_connected = false;
  let last_probe: string | null = null;
  while (!is_stopped()) {
    let status: CoreStatus | null = null;
    try {
      status = await core_status();
    } catch {
      status = null;
    }
    if (status) {
      const phase = status_phase(status.state);
      if (phase === "connected") {
        if (!prove) return null;
        has_connected = true;
        let probe: string | null;
        try {
          probe = await probe_carrier();
        } catch {
          probe = "the probe could not run";
        }
        if (probe === null) return null;
        last_probe = probe;
      } else if (phase === "failed") {
        return status.lastError || t("stopped without saying why");
      }
    }
    if (clock.now() >= deadline) {
      const suffix = ` (${Math.round(budget / 1000)}s)`;
      if (has_connected)
        return t("connected, but nothing proved who it was through it") + (last_probe ? ` — ${last_probe}` : "") + suffix;
      return t("did not connect within its own deadline") + suffix;
    }
    await clock.sleep(PAIR_POLL_MS);
  }
  return t("the search was stopped");
}

// The winner laid over the profile as it is now: its carrier alone and the
// fields it fixes, the profile's own endpoint mode kept, every other edit
// left as it stands.
export function with_winner(current: CoreProfile, winner: WinningRoute): CoreProfile {
  return { ...apply_race_winner(current, winner), endpointMode: current.endpointMode };
}

export type SearchSink = {
  rows: (update: (rows: SearchRow[]) => SearchRow[]) => void;
  error: (text: string | null) => void;
  change: ChangeProfile;
};

const mark = (index: number, row: Partial<SearchRow>) => (rows: SearchRow[]) => rows.map((r, i) => (i === index ? { ...r, ...row } : r));

// Runs one search over `ways` (whose rows the caller has laid out, all
// pending) with the profile it started from. Answers whether a way out was
// found; the connection is then left up.
export async function run_way_out_search(
  ways: readonly CarrierChain[],
  profile: CoreProfile,
  sink: SearchSink,
  is_stopped: () => boolean,
  t: Translate,
  clock: Clock,
): Promise<boolean> {
  await quietly(stop_core);

  const singles = ways.map((w, i) => [w, i] as const).filter(([w]) => w.second == null);
  if (singles.length > 0 && !is_stopped()) {
    sink.rows((rows) => rows.map((r) => (r.chain.second == null ? { ...r, outcome: "trying", detail: null } : r)));
    let race: RaceResult | null = null;
    try {
      race = await race_carriers(profile);
    } catch (error) {
      sink.error(String(error));
    }
    if (race) {
      const answer = race;
      sink.rows((rows) => rows_after_race(rows, answer, t));
      if (!is_stopped() && answer.winner) {
        const winner = answer.winner;
        const row = ways.findIndex((w) => w.second == null && w.first === winner.carrier);
        // Its lane carried in the race; its row says it carries once the
        // connection started on it does, and the search (and its Stop) lasts
        // until then.
        if (row >= 0) sink.rows(mark(row, { outcome: "trying", detail: null }));
        try {
          const started = await start_core(apply_race_winner(profile, winner));
          if (status_phase(started.state) !== "connected") {
            const budget = way_budget_ms({ first: winner.carrier, second: null }, profile);
            const reason = await wait_for_pair(budget, clock.now() + budget, is_stopped, t, clock, false);
            if (is_stopped()) return false;
            if (reason !== null) throw reason;
          }
          if (row >= 0) sink.rows(mark(row, { outcome: "connected", detail: null }));
          sink.change((current) => with_winner(current, winner));
          return true;
        } catch (error) {
          // The race's winner did not come up: say why on its row and in
          // the error line, and go on with the pairs.
          const reason = String(error);
          if (row >= 0) sink.rows(mark(row, { outcome: "failed", detail: reason }));
          sink.error(reason);
          await quietly(stop_core);
        }
      }
    }
  }

  for (let index = 0; index < ways.length; index++) {
    const pair = ways[index];
    if (pair.second == null) continue;
    if (is_stopped()) return false;
    sink.rows(mark(index, { outcome: "trying", detail: null }));
    const budget = way_budget_ms(pair, profile);
    const deadline = clock.now() + budget;
    const disarm = clock.after(budget, () => void quietly(stop_core));
    let reason: string | null;
    let unsupported = false;
    try {
      await start_core({ ...profile, carriers: { ...pair } });
      reason = await wait_for_pair(budget, deadline, is_stopped, t, clock);
    } catch (error) {
      reason = String(error);
      unsupported = is_unsupported_pair_error(error);
    } finally {
      disarm();
    }
    if (is_stopped()) return false;
    if (reason === null) {
      sink.rows(mark(index, { outcome: "connected", detail: null }));
      sink.change((current) => ({ ...current, carriers: { ...pair } }));
      return true;
    }
    sink.rows(mark(index, { outcome: unsupported ? "skipped" : "failed", detail: reason }));
    await quietly(stop_core);
  }

  if (!is_stopped()) sink.error(t(NOTHING_GOT_OUT));
  return false;
}
