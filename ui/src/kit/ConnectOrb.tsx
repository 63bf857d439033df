import { useId, useRef, type MouseEvent } from "react";
import type { CoreState } from "../client/records";
import { PowerIcon, RadarIcon, ShieldAlertIcon, ShieldCheckIcon } from "./icons";
import { cn } from "./cn";
import { useOrbClock } from "./orb_clock";

export type OrbState = "idle" | "working" | "live" | "failed";

export function orb_state(state: CoreState): OrbState {
  switch (state) {
    case "connected":
      return "live";
    case "starting":
    case "scanning":
    case "connecting":
    case "reconnecting":
      return "working";
    case "error":
      return "failed";
    default:
      return "idle";
  }
}

// `frame`: milliseconds between two frames of the state's motion. Each frame
// repaints the whole orb on the CPU, so the slow motions get few: five a
// breath of the bloom; while live, a frame for each half a dot the orbit ring
// turns (its dots lie about 6.4 degrees apart), which carries the ripples and
// the bloom along. The sweep turns in 24 frames.
const LOOK: Record<OrbState, { colour: string; Icon: typeof PowerIcon; bloom: number; frame: number }> = {
  idle: { colour: "hsl(220 5% 52%)", Icon: PowerIcon, bloom: 0.16, frame: 2100 / 5 },
  working: { colour: "hsl(38 92% 50%)", Icon: RadarIcon, bloom: 0.34, frame: 1150 / 24 },
  live: { colour: "hsl(142 70% 45%)", Icon: ShieldCheckIcon, bloom: 0.5, frame: 1000 },
  failed: { colour: "hsl(0 72% 55%)", Icon: ShieldAlertIcon, bloom: 0.16, frame: 2100 / 5 },
};

// The large round button of the home screen: one press connects or
// disconnects; colour, icon, caption and motion tell the state.
export function ConnectOrb({
  state,
  caption,
  disabled,
  onClick,
}: {
  state: OrbState;
  caption: string;
  disabled?: boolean;
  onClick?: (event: MouseEvent<HTMLButtonElement>) => void;
}) {
  const { colour: c, Icon, bloom, frame } = LOOK[state];
  // A connection that is up stands still: it may stay shown for hours, and
  // each frame of the window costs both of its processes a wake-up and a
  // repaint of the orb. Motion says something is under way.
  const moving = state === "working";
  // Several orbs may share a page (the kit gallery): gradient ids are unique.
  const id = useId().replace(/:/g, "");
  const bloomId = `orb-bloom-${id}`;
  const sweepId = `orb-sweep-${id}`;
  const coreId = `orb-core-${id}`;
  const drawing = useRef<SVGSVGElement>(null);
  useOrbClock(drawing, frame, state);
  return (
    <button
      type="button"
      aria-label={caption}
      disabled={disabled}
      onClick={onClick}
      data-state={state}
      className={cn(
        "relative flex h-[296px] w-[296px] items-center justify-center rounded-full transition-transform duration-150",
        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-4 focus-visible:ring-offset-background",
        "enabled:active:scale-[0.97] disabled:cursor-not-allowed disabled:opacity-60",
      )}
    >
      <svg ref={drawing} viewBox="0 0 240 240" className="absolute inset-0 h-full w-full" aria-hidden="true">
        <defs>
          <radialGradient id={bloomId}>
            <stop offset="0%" stopColor={c} stopOpacity={0.55} />
            <stop offset="100%" stopColor={c} stopOpacity={0} />
          </radialGradient>
          <linearGradient id={sweepId} x1="0" y1="0" x2="1" y2="1">
            <stop offset="0%" stopColor={c} stopOpacity={0} />
            <stop offset="100%" stopColor={c} stopOpacity={1} />
          </linearGradient>
          <radialGradient id={coreId}>
            <stop offset="0%" stopColor={c} stopOpacity={0.17} />
            <stop offset="100%" stopColor="hsl(var(--card))" stopOpacity={1} />
          </radialGradient>
        </defs>
        <circle cx={120} cy={120} r={118} fill={`url(#${bloomId})`} opacity={bloom} className={state === "live" ? undefined : "orb-bloom"} />
        {moving &&
          [0, -1.13, -2.26].map((delay) => (
            <circle
              key={delay}
              cx={120}
              cy={120}
              r={75}
              fill="none"
              stroke={c}
              strokeWidth={1.2}
              className="orb-ripple"
              style={{ animationDelay: `${delay}s` }}
              data-part="ripple"
            />
          ))}
        <circle cx={120} cy={120} r={118} fill="none" stroke={c} strokeOpacity={0.16} strokeWidth={1} />
        <circle cx={120} cy={120} r={104} fill="none" stroke="hsl(var(--border-strong))" strokeWidth={2.5} />
        {(state === "idle" || state === "live") && (
          <circle
            cx={120}
            cy={120}
            r={90}
            fill="none"
            stroke={c}
            strokeOpacity={state === "live" ? 0.34 : 0.17}
            strokeWidth={1.5}
            strokeLinecap="round"
            strokeDasharray="1 9"
            data-part="orbit"
          />
        )}
        {state === "working" && (
          <g className="orb-sweep" data-part="sweep">
            <circle
              cx={120}
              cy={120}
              r={118}
              fill="none"
              stroke={`url(#${sweepId})`}
              strokeWidth={2.8}
              strokeLinecap="round"
              strokeDasharray="215 527"
            />
            <polygon points="117,106 133.5,113.5 117,121" fill={c} />
          </g>
        )}
        {(state === "live" || state === "failed") && (
          <circle cx={120} cy={120} r={104} fill="none" stroke={c} strokeWidth={3.5} data-part="state-ring" />
        )}
        <circle cx={120} cy={120} r={75} fill={`url(#${coreId})`} stroke={c} strokeOpacity={0.34} />
      </svg>
      <span className="relative flex h-[186px] w-[186px] flex-col items-center justify-center gap-2.5 rounded-full">
        <Icon size={44} strokeWidth={1.5} color={c} aria-hidden="true" />
        <span
          className="text-eyebrow font-bold uppercase tracking-[0.13em]"
          style={{ color: state === "idle" ? "hsl(var(--muted-foreground))" : c }}
        >
          {caption}
        </span>
      </span>
    </button>
  );
}
