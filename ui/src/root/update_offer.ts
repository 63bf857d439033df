// The offer of a newer release: looked for at start and at every change of
// the state, forced when the connection has just come up; dismissing it
// keeps that version from being offered again. A check's answer is kept even
// when the state has changed since it was asked: the next check may skip the
// feed as asked too recently, and the offer would otherwise be lost.
import { useCallback, useEffect, useState } from "react";
import { useMounted } from "../kit/mounted";
import { release_service, type CoreState } from "../client";
import { APP_VERSION } from "../version";
import { check_for_update, dismiss_update, type UpdateOffer } from "./update_check";

export function useUpdateOffer(shell: boolean, state: CoreState): [UpdateOffer | null, () => void] {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const mounted = useMounted();
  useEffect(() => {
    if (!shell) return;
    const service = release_service();
    if (!service) return;
    check_for_update(APP_VERSION, state === "connected", {
      service,
      storage: () => localStorage,
      fetch: (...args) => fetch(...args),
      now: () => Date.now(),
    }).then((found) => {
      if (mounted.current && found) setOffer(found);
    });
  }, [shell, state, mounted]);
  const dismiss = useCallback(() => {
    if (!offer) return;
    dismiss_update(offer.version, () => localStorage);
    setOffer(null);
  }, [offer]);
  return [offer, dismiss];
}
