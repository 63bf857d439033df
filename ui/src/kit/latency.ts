// The latency history (round trips through the tunnel, oldest first, null
// for a lost sample) and what the round-trip chart draws of it.

export type LatencyHistory = readonly (number | null)[];

export const HISTORY_LENGTH = 16;
export const SAMPLE_SPACING_MS = 5000;

export type LatencyStats = { min: number | null; avg: number | null; max: number | null; loss: number; last: number | null };

const numbers = (history: LatencyHistory) => history.filter((v): v is number => typeof v === "number");

export function latency_stats(history: LatencyHistory): LatencyStats {
  if (history.length === 0) return { min: null, avg: null, max: null, loss: 0, last: null };
  const last = history[history.length - 1];
  const values = numbers(history);
  if (values.length === 0) return { min: null, avg: null, max: null, loss: 1, last };
  const sum = values.reduce((a, b) => a + b, 0);
  return {
    min: Math.min(...values),
    avg: sum / values.length,
    max: Math.max(...values),
    loss: (history.length - values.length) / history.length,
    last,
  };
}

export function push_latency_sample(history: LatencyHistory, sample: number | null): (number | null)[] {
  return [...history, sample].slice(-HISTORY_LENGTH);
}

export function chart_range(history: LatencyHistory): { lo: number; hi: number } {
  const values = numbers(history);
  if (values.length === 0) return { lo: 0, hi: 100 };
  const min = Math.min(...values);
  const max = Math.max(...values);
  const pad = Math.max(8, (max - min) * 0.25);
  return { lo: Math.max(0, min - pad), hi: max + pad };
}

export const CHART_WIDTH = 430;

type Point = { x: number; y: number };

const fmt = (n: number) => n.toFixed(1);

// One curve per run of samples between lost ones: a short dash for a run of
// one, else cubic curves that leave and reach every point level; an area
// under each run of two or more.
export function chart_paths(history: LatencyHistory, height: number): { lines: string[]; areas: string[] } {
  const { lo, hi } = chart_range(history);
  const span = hi - lo === 0 ? 1 : hi - lo;
  const step = CHART_WIDTH / (HISTORY_LENGTH - 1);
  const offset = HISTORY_LENGTH - history.length;
  const runs: Point[][] = [];
  let run: Point[] = [];
  history.forEach((value, i) => {
    if (value === null) {
      if (run.length) runs.push(run);
      run = [];
      return;
    }
    run.push({ x: (offset + i) * step, y: height - ((value - lo) / span) * (height - 16) - 8 });
  });
  if (run.length) runs.push(run);

  const lines: string[] = [];
  const areas: string[] = [];
  for (const points of runs) {
    if (points.length === 1) {
      const { x, y } = points[0];
      lines.push(`M${fmt(x - 3)} ${fmt(y)}L${fmt(x + 3)} ${fmt(y)}`);
      continue;
    }
    let curve = `M${fmt(points[0].x)} ${fmt(points[0].y)}`;
    for (let i = 1; i < points.length; i++) {
      const a = points[i - 1];
      const b = points[i];
      const d = (b.x - a.x) / 2;
      curve += `C${fmt(a.x + d)} ${fmt(a.y)} ${fmt(b.x - d)} ${fmt(b.y)} ${fmt(b.x)} ${fmt(b.y)}`;
    }
    lines.push(curve);
    const first = points[0];
    const last = points[points.length - 1];
    areas.push(`${curve}L${fmt(last.x)} ${fmt(height)}L${fmt(first.x)} ${fmt(height)}Z`);
  }
  return { lines, areas };
}
