import type { HTMLAttributes } from "react";
import { cn } from "./cn";

export type BadgeVariant = "outline" | "ok" | "warn" | "bad";

const variants: Record<BadgeVariant, string> = {
  outline: "text-foreground",
  ok: "border-primary/30 bg-primary/10 text-primary",
  warn: "border-warning/35 bg-warning/10 text-warning",
  bad: "border-destructive/40 bg-destructive/10 text-destructive",
};

export function Badge({ variant = "outline", className, ...props }: HTMLAttributes<HTMLSpanElement> & { variant?: BadgeVariant }) {
  return (
    <span
      className={cn(
        "inline-flex w-fit items-center gap-1.5 rounded-full border px-2.5 py-0.5 text-xs font-semibold",
        variants[variant],
        className,
      )}
      {...props}
    />
  );
}
