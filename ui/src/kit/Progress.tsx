import * as ProgressPrimitive from "@radix-ui/react-progress";
import { cn } from "./cn";

// The bar fills from the left edge in both languages.
export function Progress({ value, className, ...props }: ProgressPrimitive.ProgressProps) {
  const shown = Math.min(100, Math.max(0, value ?? 0));
  return (
    <ProgressPrimitive.Root
      value={shown}
      max={100}
      className={cn("relative h-2 w-full overflow-hidden rounded-full bg-secondary", className)}
      {...props}
    >
      <ProgressPrimitive.Indicator
        className="h-full w-full bg-primary transition-transform duration-500"
        style={{ transform: `translateX(-${100 - shown}%)` }}
      />
    </ProgressPrimitive.Root>
  );
}
