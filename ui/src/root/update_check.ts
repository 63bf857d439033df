// Whether a newer release of the program is out, asked of the release feed
// at most every six hours (or whenever the connection has just come up).

export const LAST_CHECK_KEY = "corbellane.update.lastCheck";
export const DISMISSED_KEY = "corbellane.update.dismissed";
export const CHECK_EVERY_MS = 21_600_000;

export type UpdateOffer = { version: string; url: string };

// Where the feed is and where a release's own page lives (the tag is
// appended to `pages`).
export type { ReleaseService } from "../client";
import type { ReleaseService } from "../client";

export type UpdateCheckDeps = {
  service: ReleaseService;
  storage: () => Storage | null | undefined;
  fetch: typeof fetch;
  now: () => number;
};

const strip_v = (text: string) => text.replace(/^[vV]/, "");

function version_parts(text: string): number[] {
  const core = strip_v(text.trim()).split("-")[0];
  return core.split(".").map((part) => {
    const digits = /^\d+/.exec(part);
    return digits ? Number(digits[0]) : 0;
  });
}

// Positive when `a` is the newer version, 0 when they are the same.
export function compare_versions(a: string, b: string): number {
  const pa = version_parts(a);
  const pb = version_parts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

function read(storage: UpdateCheckDeps["storage"], key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage: UpdateCheckDeps["storage"], key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // a refused write only means the next start asks again
  }
}

export function dismiss_update(version: string, storage: UpdateCheckDeps["storage"]): void {
  write(storage, DISMISSED_KEY, version);
}

// Answers the offer, or null for no offer and for every failure.
export async function check_for_update(current: string, forced: boolean, deps: UpdateCheckDeps): Promise<UpdateOffer | null> {
  try {
    const now = deps.now();
    if (!forced) {
      const text = read(deps.storage, LAST_CHECK_KEY);
      const last = text != null && /^\d+$/.test(text.trim()) ? Number(text.trim()) : null;
      if (last != null && last <= now && now - last < CHECK_EVERY_MS) return null;
    }
    const response = await deps.fetch(deps.service.feed, { headers: { Accept: "application/vnd.github+json" } });
    write(deps.storage, LAST_CHECK_KEY, String(now));
    if (!response.ok) return null;
    const body = (await response.json()) as { tag_name?: unknown; html_url?: unknown };
    const tag = typeof body.tag_name === "string" ? body.tag_name.trim() : "";
    if (!tag) return null;
    const version = strip_v(tag);
    if (compare_versions(version, current) <= 0) return null;
    if (version === read(deps.storage, DISMISSED_KEY)) return null;
    const url = typeof body.html_url === "string" && body.html_url !== "" ? body.html_url : `${deps.service.pages}${tag}`;
    return { version, url };
  } catch {
    return null;
  }
}
