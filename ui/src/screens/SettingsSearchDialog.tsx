import { useEffect, useRef } from "react";
import { use_translate } from "../texts/hooks";

export type SettingsSearchDialogProps = {
  open: boolean;
  onClose: () => void;
  // A settings section id; the root opens the Advanced mode at it.
  onPick: (section: string) => void;
};

// The search over every setting (Ctrl+K); until the settings index is in
// this build it offers its field and closes with Escape.
export function SettingsSearchDialog({ open, onClose }: SettingsSearchDialogProps) {
  const t = use_translate();
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) field.current?.focus();
  }, [open]);
  if (!open) return null;
  return (
    <div className="fixed inset-0 z-40 flex items-start justify-center bg-background/80 pt-24" onClick={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t("Search settings")}
        data-testid="search-dialog"
        className="w-full max-w-[560px] rounded-xl border bg-popover p-3 shadow-lg"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === "Escape" && onClose()}
      >
        <input
          ref={field}
          className="w-full bg-transparent px-2 py-1.5 text-sm outline-none"
          placeholder={t("Search settings — try dns, kill switch, scan…")}
        />
      </div>
    </div>
  );
}
