// Whether the component is still on screen: an answer that lands after it
// has gone changes nothing and takes no further step.
import { useEffect, useRef, type MutableRefObject } from "react";

export function useMounted(): MutableRefObject<boolean> {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}
