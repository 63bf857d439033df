import { useLayoutEffect, type RefObject } from "react";

// The class the desktop shell puts on the root element while the window is
// hidden, minimised or not the focused one.
const STILL_CLASS = "corbellane-still";

// Moves the style sheet's animations inside `root` a frame every `frame_ms`.
//
// The program's window is painted on the CPU, and while any animation runs
// on the document's timeline the engine renders at the display's full rate,
// even when the animation only steps a few times a second: every frame wakes
// both of its processes. So the animations are taken off the timeline (they
// keep their keyframes, timing and delays, and hold where they are) and
// advanced here from a plain timer, which changes them only when a frame is
// due. While the shell marks the window still, or the page is hidden, they
// stand where they are and the timer is off.
//
// Where the engine cannot take an animation off its timeline, the animation
// simply runs on it.
export function useOrbClock(root: RefObject<Element>, frame_ms: number, key: unknown) {
  useLayoutEffect(() => {
    const element = root.current;
    if (!element || typeof element.getAnimations !== "function") return;
    const page = element.ownerDocument;
    const still = () => page.hidden || page.documentElement.classList.contains(STILL_CLASS);
    let timer: ReturnType<typeof setTimeout> | undefined;
    let last = performance.now();

    // Takes new animations (a layer that just appeared) off the timeline and
    // moves every one on by `elapsed` milliseconds.
    const advance = (elapsed: number) => {
      for (const animation of element.getAnimations({ subtree: true })) {
        const time = typeof animation.currentTime === "number" ? animation.currentTime : 0;
        try {
          if (animation.timeline) animation.timeline = null;
        } catch {
          // left on the timeline, where it runs by itself
        }
        if (!animation.timeline) animation.currentTime = time + elapsed;
      }
    };
    const tick = () => {
      const now = performance.now();
      advance(now - last);
      last = now;
      timer = setTimeout(tick, frame_ms);
    };
    let was_still: boolean | undefined;
    const follow = () => {
      const now_still = still();
      if (now_still === was_still) return;
      was_still = now_still;
      clearTimeout(timer);
      timer = undefined;
      advance(0);
      last = performance.now();
      if (!now_still) timer = setTimeout(tick, frame_ms);
    };

    follow();
    const watch = new MutationObserver(follow);
    watch.observe(page.documentElement, { attributes: true, attributeFilter: ["class"] });
    page.addEventListener("visibilitychange", follow);
    return () => {
      clearTimeout(timer);
      watch.disconnect();
      page.removeEventListener("visibilitychange", follow);
    };
  }, [root, frame_ms, key]);
}
