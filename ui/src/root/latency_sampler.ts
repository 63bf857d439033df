// The round-trip history the home screen charts: while connected, one probe
// at once and another SAMPLE_SPACING_MS after each answer; emptied when the
// connection is not up.
import { useEffect, useState } from "react";
import { probe_latency, type CoreState } from "../client";
import { SAMPLE_SPACING_MS, push_latency_sample } from "../kit";

export function useLatencySampler(shell: boolean, state: CoreState): (number | null)[] {
  const [latency, setLatency] = useState<(number | null)[]>([]);
  useEffect(() => {
    if (!shell) return;
    if (state !== "connected") {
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
  }, [shell, state]);
  return latency;
}
