import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";
import { TYPE_SCALE } from "./type_scale";

// The named type sizes are font sizes to the merge, not colours: `text-note`
// gives way to a later size and keeps a later `text-primary`.
const merge = extendTailwindMerge({
  extend: { classGroups: { "font-size": [{ text: Object.keys(TYPE_SCALE) }] } },
});

// Joins class lists; later utility classes win over earlier ones.
export function cn(...inputs: ClassValue[]): string {
  return merge(clsx(inputs));
}
