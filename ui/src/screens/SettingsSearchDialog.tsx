import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { EnterKeyIcon, SearchIcon, cn } from "../kit";
import { useTranslate } from "../texts/hooks";
import { SETTINGS_INDEX, search_settings } from "./settings/settings_index";

export type SettingsSearchDialogProps = {
  open: boolean;
  onClose: () => void;
  // A settings section id; the root opens the Advanced mode at it.
  onPick: (section: string) => void;
};

// The search over every setting (Ctrl+K): type, move with the arrows, Enter
// opens the section that holds the selected setting.
// Each opening mounts the panel afresh, so the query and the selection start
// empty every time.
export function SettingsSearchDialog({ open, ...props }: SettingsSearchDialogProps) {
  return open ? <SearchPanel {...props} /> : null;
}

function SearchPanel({ onClose, onPick }: Omit<SettingsSearchDialogProps, "open">) {
  const t = useTranslate();
  const field = useRef<HTMLInputElement>(null);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const results = useMemo(() => search_settings(query, t), [query, t]);

  // The field takes the keys on the next turn, once the panel is drawn.
  useEffect(() => {
    const focus = setTimeout(() => field.current?.focus(), 0);
    return () => clearTimeout(focus);
  }, []);

  const pick = (i: number) => {
    const row = results[i];
    if (!row) return;
    onPick(row.section);
    onClose();
  };

  const on_key = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      onClose();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Enter") return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "ArrowDown") setSelected((i) => Math.max(0, Math.min(i + 1, results.length - 1)));
    else if (e.key === "ArrowUp") setSelected((i) => Math.max(i - 1, 0));
    else pick(selected);
  };

  return (
    <div className="fixed inset-0 z-40 bg-background/70 backdrop-blur-sm" onClick={onClose} data-testid="search-backdrop">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t("Search settings")}
        data-testid="search-dialog"
        className="mx-auto mt-[12vh] w-[calc(100%-2rem)] max-w-[540px] overflow-hidden rounded-xl border bg-popover shadow-2xl"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex items-center gap-2 border-b px-3">
          <SearchIcon className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
          <input
            ref={field}
            dir="auto"
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
            }}
            onKeyDown={on_key}
            className="h-12 w-full bg-transparent text-prompt outline-none placeholder:text-muted-foreground"
            placeholder={t("Search settings — try dns, kill switch, scan…")}
            aria-label={t("Search settings")}
          />
        </div>
        {results.length === 0 ? (
          <p className="px-4 py-8 text-center text-body text-muted-foreground" data-testid="search-nothing">
            {t("Nothing matches")} <span dir="auto" data-as-written>{`“${query}”.`}</span>
          </p>
        ) : (
          <ul className="max-h-[320px] overflow-y-auto p-1.5" role="listbox" aria-label={t("Search settings")}>
            {results.map((row, i) => {
              const current = i === selected;
              return (
                <li key={row.label} role="option" aria-selected={current}>
                  <button
                    type="button"
                    data-section={row.section}
                    onMouseMove={() => !current && setSelected(i)}
                    onClick={() => pick(i)}
                    className={cn(
                      "flex w-full items-center gap-3 rounded-md px-3 py-2 text-start",
                      current ? "bg-primary/[0.11]" : "text-muted-foreground",
                    )}
                  >
                    <span className="min-w-0 flex-1">
                      <span className="block truncate text-label font-medium text-foreground">{t(row.label)}</span>
                      <span className="block truncate text-detail text-muted-foreground">{t(row.where)}</span>
                    </span>
                    {current && <EnterKeyIcon className="h-4 w-4 shrink-0 text-primary" aria-hidden />}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        <div className="flex items-center justify-between gap-4 border-t px-3 py-2 text-caption text-muted-foreground">
          <span>{t("Enter opens · ↑↓ moves · Esc closes")}</span>
          <span data-testid="search-count" dir="ltr" data-as-written>{`${results.length} of ${SETTINGS_INDEX.length} settings`}</span>
        </div>
      </div>
    </div>
  );
}
