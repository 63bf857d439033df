import { useId, useMemo } from "react";
import { CHART_WIDTH, chart_paths, type LatencyHistory } from "./latency";

// The round trips through the tunnel, newest at the right edge, with gaps
// where a sample was lost. Laid out left to right in both languages.
export function RoundTripChart({ history, height = 132 }: { history: LatencyHistory; height?: number }) {
  const { lines, areas } = useMemo(() => chart_paths(history, height), [history, height]);
  const fill = `spark-fill-${useId().replace(/:/g, "")}`;
  return (
    <svg
      viewBox={`0 0 ${CHART_WIDTH} ${height}`}
      width="100%"
      height={height}
      preserveAspectRatio="none"
      role="img"
      aria-label="Round-trip through the tunnel over the last eighty seconds"
      className="block"
    >
      <defs>
        <linearGradient id={fill} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0%" stopColor="hsl(var(--primary))" stopOpacity={0.3} />
          <stop offset="100%" stopColor="hsl(var(--primary))" stopOpacity={0} />
        </linearGradient>
      </defs>
      {[0.25, 0.5, 0.75].map((f) => (
        <line
          key={f}
          x1={0}
          x2={CHART_WIDTH}
          y1={height * f}
          y2={height * f}
          stroke="hsl(var(--border))"
          strokeWidth={1}
          vectorEffect="non-scaling-stroke"
        />
      ))}
      {areas.map((d, i) => (
        <path key={`a${i}`} d={d} fill={`url(#${fill})`} data-part="area" />
      ))}
      {lines.map((d, i) => (
        <path
          key={`l${i}`}
          d={d}
          fill="none"
          stroke="hsl(var(--primary))"
          strokeWidth={2}
          strokeLinecap="round"
          vectorEffect="non-scaling-stroke"
          data-part="line"
        />
      ))}
    </svg>
  );
}
