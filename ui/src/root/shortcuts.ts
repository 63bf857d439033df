// The page's keys: Ctrl/Cmd+Enter connects or disconnects, Ctrl/Cmd+K opens
// the settings search. The newest handlers are called, without listening again.
import { useEffect, useRef } from "react";

export type Shortcuts = { toggle: () => unknown; search: () => void };

export function useShortcuts(handlers: Shortcuts): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      if (event.key === "Enter") {
        event.preventDefault();
        void latest.current.toggle();
      } else if (event.key.toLowerCase() === "k") {
        event.preventDefault();
        latest.current.search();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
