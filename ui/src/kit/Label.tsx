import * as LabelPrimitive from "@radix-ui/react-label";
import { forwardRef } from "react";
import { cn } from "./cn";

// Pressing it twice quickly does not select its text (the primitive's own
// behaviour), except on a control inside it.
export const Label = forwardRef<HTMLLabelElement, LabelPrimitive.LabelProps>(function Label({ className, ...props }, ref) {
  return (
    <LabelPrimitive.Root
      ref={ref}
      className={cn(
        "text-sm font-medium leading-none peer-disabled:cursor-not-allowed peer-disabled:opacity-70",
        className,
      )}
      {...props}
    />
  );
});
