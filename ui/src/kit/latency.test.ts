import { describe, expect, it } from "vitest";
import { CHART_WIDTH, HISTORY_LENGTH, chart_paths, chart_range, latency_stats, push_latency_sample } from "./latency";

describe("latency_stats", () => {
  it.each([
    { history: [], stats: { min: null, avg: null, max: null, loss: 0, last: null } },
    { history: [12, null, 15], stats: { min: 12, avg: 13.5, max: 15, loss: 1 / 3, last: 15 } },
    { history: [40, 50, null], stats: { min: 40, avg: 45, max: 50, loss: 1 / 3, last: null } },
    { history: Array(16).fill(null), stats: { min: null, avg: null, max: null, loss: 1, last: null } },
    { history: [7.25], stats: { min: 7.25, avg: 7.25, max: 7.25, loss: 0, last: 7.25 } },
  ])("$history", ({ history, stats }) => {
    expect(latency_stats(history)).toEqual(stats);
  });
});

describe("push_latency_sample", () => {
  it("keeps the newest sixteen, oldest first, without changing the history it was given", () => {
    const full = Array.from({ length: HISTORY_LENGTH }, (_, i) => i);
    const next = push_latency_sample(full, 99);
    expect(next).toHaveLength(16);
    expect(next[0]).toBe(1);
    expect(next[15]).toBe(99);
    expect(full[0]).toBe(0);
    expect(push_latency_sample([], null)).toEqual([null]);
  });
});

describe("chart_range", () => {
  it.each([
    { history: [], range: { lo: 0, hi: 100 } },
    { history: [null, null], range: { lo: 0, hi: 100 } },
    { history: [40, 40], range: { lo: 32, hi: 48 } },
    { history: [3, 5], range: { lo: 0, hi: 13 } },
    { history: [100, null, 200], range: { lo: 75, hi: 225 } },
  ])("$history → $range", ({ history, range }) => {
    expect(chart_range(history)).toEqual(range);
  });
});

describe("chart_paths", () => {
  const H = 132;
  it("draws one sample as a six-unit dash at the right edge, with no area", () => {
    expect(chart_paths([50], H)).toEqual({ lines: [`M427.0 66.0L433.0 66.0`], areas: [] });
  });

  it("draws two dashes and no area for a lost sample between two", () => {
    const { lines, areas } = chart_paths([12, null, 15], H);
    expect(lines).toHaveLength(2);
    expect(areas).toEqual([]);
    expect(lines[1]).toMatch(/^M427\.0 [\d.]+L433\.0 [\d.]+$/);
  });

  it("draws only the grid for sixteen lost samples", () => {
    expect(chart_paths(Array(16).fill(null), H)).toEqual({ lines: [], areas: [] });
  });

  it("runs two equal samples level at mid-height, leaving and reaching each point level", () => {
    const { lines, areas } = chart_paths([40, 40], H);
    const step = CHART_WIDTH / 15;
    const x0 = (14 * step).toFixed(1);
    const mid = ((430 - 14 * step) / 2 + 14 * step).toFixed(1);
    expect(lines).toEqual([`M${x0} 66.0C${mid} 66.0 ${mid} 66.0 430.0 66.0`]);
    expect(areas).toEqual([`${lines[0]}L430.0 132.0L${x0} 132.0Z`]);
  });

  it("keeps values between 8 and H − 8 and the newest at the right edge at every length", () => {
    for (let n = 1; n <= 17; n++) {
      const history = push_latency_sample(Array.from({ length: n - 1 }, (_, i) => 10 + i * 7), 300);
      const { lines } = chart_paths(history, H);
      const coords = lines.join(" ").match(/-?\d+\.\d/g)!.map(Number);
      const ys = coords.filter((_, i) => i % 2 === 1);
      expect(Math.min(...ys)).toBeGreaterThanOrEqual(8);
      expect(Math.max(...ys)).toBeLessThanOrEqual(H - 8);
      const newest = lines[lines.length - 1].match(/(-?\d+\.\d) (-?\d+\.\d)$/)!;
      expect(Number(newest[1])).toBe(n === 1 ? 433 : 430);
    }
  });
});
