// Keys typed just before a click may still be on their way to the page when
// the click arrives: WebKit hands a window's key and mouse events to the page
// in separate queues, and under load the keys wait while the click does not.
// A save waits for them: until no input event has come for QUIET_MS, and at
// most LIMIT_MS from the click.
export const INPUT_QUIET_MS = 120;
export const INPUT_LIMIT_MS = 1500;

export function input_settled(page: Document = document): Promise<void> {
  return new Promise((resolve) => {
    const asked = performance.now();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const done = () => {
      clearTimeout(timer);
      page.removeEventListener("input", heard, true);
      resolve();
    };
    const wait = () => {
      clearTimeout(timer);
      const left = INPUT_LIMIT_MS - (performance.now() - asked);
      timer = setTimeout(done, Math.max(0, Math.min(INPUT_QUIET_MS, left)));
    };
    const heard = () => wait();
    page.addEventListener("input", heard, true);
    wait();
  });
}
