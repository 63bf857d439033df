// The monospaced face's Latin subset claims the whole General Punctuation
// block, but has no glyph for the joining and direction controls in it: a
// zero-width non-joiner inside Persian in a monospaced cell (a compound such
// as «می‌شود») drew a missing-glyph box. Those code points are left out of the
// face's range, so the next face in the stack, which has them, draws them.
import type { Plugin } from "vite";

// U+2000-206F without U+200C-200F (non-joiner, joiner, the two marks),
// U+202A-202E (embeddings and overrides) and U+2060-206F (word joiner,
// invisible operators, isolates and the deprecated controls).
export const PUNCTUATION_WITHOUT_CONTROLS = "U+2000-200B,U+2010-2029,U+202F-205F";

export function without_controls(css: string): string {
  return css.replace(/(unicode-range:[^;]*?)U\+2000-206F/g, `$1${PUNCTUATION_WITHOUT_CONTROLS}`);
}

export function mono_face_ranges(): Plugin {
  return {
    name: "corbellane-mono-face-ranges",
    enforce: "pre",
    transform(code, id) {
      if (!/@fontsource[\\/]ibm-plex-mono[\\/][^?]*\.css(\?|$)/.test(id)) return null;
      const changed = without_controls(code);
      if (changed === code && /ibm-plex-mono-latin-\d+-normal/.test(code))
        this.error("mono-face-ranges: the monospaced Latin face no longer claims U+2000-206F; check its range by hand");
      return { code: changed, map: null };
    },
  };
}
