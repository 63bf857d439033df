import type { HTMLAttributes } from "react";
import { cn } from "./cn";

export type AlertVariant = "default" | "warning";

const variants: Record<AlertVariant, string> = {
  default: "bg-background text-foreground",
  warning: "border-warning/40 bg-warning/[0.07] text-foreground [&>svg]:text-warning",
};

export function Alert({ variant = "default", className, ...props }: HTMLAttributes<HTMLDivElement> & { variant?: AlertVariant }) {
  return (
    <div
      role="alert"
      className={cn(
        "relative w-full rounded-lg border p-4",
        "[&>svg]:absolute [&>svg]:start-4 [&>svg]:top-4 [&>svg]:size-4 [&>svg~*]:ps-7",
        variants[variant],
        className,
      )}
      {...props}
    />
  );
}

export function AlertTitle({ className, ...props }: HTMLAttributes<HTMLHeadingElement>) {
  return <h5 className={cn("mb-1 font-semibold leading-none", className)} {...props} />;
}

export function AlertDescription({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("text-sm text-muted-foreground [&_p]:leading-relaxed", className)} {...props} />;
}
