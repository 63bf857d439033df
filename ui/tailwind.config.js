import { TYPE_SCALE } from "./src/kit/type_scale.ts";

/** @type {import('tailwindcss').Config} */
// Colours come only from the theme's variables (src/styles.css).
const colour = (name) => `hsl(var(--${name}) / <alpha-value>)`;

export default {
  content: ["./index.html", "./gallery.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        background: colour("background"),
        foreground: colour("foreground"),
        card: { DEFAULT: colour("card"), foreground: colour("card-foreground"), top: colour("card-top") },
        "sidebar-foot": colour("sidebar-foot"),
        popover: colour("popover"),
        primary: { DEFAULT: colour("primary"), foreground: colour("primary-foreground") },
        secondary: { DEFAULT: colour("secondary"), foreground: colour("secondary-foreground") },
        muted: { DEFAULT: colour("muted"), foreground: colour("muted-foreground") },
        accent: { DEFAULT: colour("accent"), foreground: colour("accent-foreground") },
        destructive: colour("destructive"),
        warning: colour("warning"),
        border: { DEFAULT: colour("border"), strong: colour("border-strong") },
        input: colour("input"),
        ring: colour("ring"),
      },
      borderRadius: {
        lg: "var(--radius)",
        md: "calc(var(--radius) - 2px)",
        sm: "calc(var(--radius) - 2px)",
        xl: "0.75rem",
      },
      // Type sizes by name (`text-body`, `text-title`…); cn() knows them too.
      fontSize: TYPE_SCALE,
      fontFamily: {
        sans: ["Inter", "ui-sans-serif", "system-ui", "sans-serif"],
        mono: ['"IBM Plex Mono"', "ui-monospace", "monospace"],
      },
    },
  },
  plugins: [],
};
