// The offer of a newer release: looked for at start and at every change of
// the state, forced when the connection has just come up; dismissing it
// keeps that version from being offered again.
import { useCallback, useEffect, useState } from "react";
import { release_service, type CoreState } from "../client";
import { APP_VERSION } from "../version";
import { check_for_update, dismiss_update, type UpdateOffer } from "./update_check";

export function use_update_offer(shell: boolean, state: CoreState): [UpdateOffer | null, () => void] {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  useEffect(() => {
    if (!shell) return;
    const service = release_service();
    if (!service) return;
    let current = true;
    check_for_update(APP_VERSION, state === "connected", {
      service,
      storage: () => localStorage,
      fetch: (...args) => fetch(...args),
      now: () => Date.now(),
    }).then((found) => current && found && setOffer(found));
    return () => {
      current = false;
    };
  }, [shell, state]);
  const dismiss = useCallback(() => {
    if (!offer) return;
    dismiss_update(offer.version, () => localStorage);
    setOffer(null);
  }, [offer]);
  return [offer, dismiss];
}
