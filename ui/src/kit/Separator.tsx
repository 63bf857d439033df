import * as SeparatorPrimitive from "@radix-ui/react-separator";
import { cn } from "./cn";

export function Separator({ className, ...props }: SeparatorPrimitive.SeparatorProps) {
  return <SeparatorPrimitive.Root className={cn("my-4 h-px w-full bg-border", className)} {...props} />;
}
