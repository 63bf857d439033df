import * as SeparatorPrimitive from "@radix-ui/react-separator";
import { cn } from "./cn";

export function Separator({ className, orientation = "horizontal", decorative = true, ...props }: SeparatorPrimitive.SeparatorProps) {
  return (
    <SeparatorPrimitive.Root
      orientation={orientation}
      decorative={decorative}
      className={cn("shrink-0 bg-border", orientation === "horizontal" ? "h-px w-full" : "h-full w-px", className)}
      {...props}
    />
  );
}
