// The tray menu's actions, heard for as long as the page is in the shell; the
// newest handler is called, without subscribing again.
import { useEffect, useRef } from "react";
import { subscribe_tray_actions } from "../client";

export function useTrayActions(shell: boolean, on_action: (action: string) => void, on_failure: (error: unknown) => void): void {
  const latest = useRef(on_action);
  latest.current = on_action;
  useEffect(() => {
    if (!shell) return;
    let gone = false;
    let unsubscribe: (() => Promise<void>) | null = null;
    subscribe_tray_actions((action) => latest.current(action)).then(
      (stop) => (gone ? void stop() : (unsubscribe = stop)),
      (error) => !gone && on_failure(error),
    );
    return () => {
      gone = true;
      void unsubscribe?.();
    };
  }, [shell, on_failure]);
}
