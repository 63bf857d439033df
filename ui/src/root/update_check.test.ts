import { describe, expect, it, vi } from "vitest";
import { CHECK_EVERY_MS, DISMISSED_KEY, LAST_CHECK_KEY, check_for_update, compare_versions } from "./update_check";

describe("compare_versions", () => {
  it.each([
    ["v1.10.4", "1.10.3", 1],
    ["1.10.3", "1.10.4", -1],
    ["1.10.3-beta", "1.10.3", 0],
    ["1.10", "1.10.0", 0],
    [" V2.0 ", "1.99.99", 1],
    ["1.x.2", "1.0.2", 0],
    ["1.11rc", "1.10", 1],
  ])("%j against %j", (a, b, sign) => {
    expect(Math.sign(compare_versions(a, b))).toBe(sign);
  });
});

function memory(entries: Record<string, string> = {}) {
  const map = new Map(Object.entries(entries));
  return {
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
    map,
  } as unknown as Storage & { map: Map<string, string> };
}

const NOW = 1_800_000_000_000;
const service = { feed: "http://127.0.0.1:9/feed", pages: "http://127.0.0.1:9/releases/tag/" };

function feed(body: unknown, status = 200) {
  return vi.fn(async () => new Response(JSON.stringify(body), { status }));
}

describe("check_for_update", () => {
  it.each([
    { name: "a newer tag is offered with its page", stored: {}, body: { tag_name: "v1.11.0", html_url: "http://127.0.0.1:9/r/1.11" }, offer: { version: "1.11.0", url: "http://127.0.0.1:9/r/1.11" }, asked: true },
    { name: "the same version is not", stored: {}, body: { tag_name: "v1.10.3" }, offer: null, asked: true },
    { name: "a dismissed version is not", stored: { [DISMISSED_KEY]: "1.11.0" }, body: { tag_name: "v1.11.0" }, offer: null, asked: true },
    { name: "no html_url gives the tag's page", stored: {}, body: { tag_name: " v1.12.0 ", html_url: "" }, offer: { version: "1.12.0", url: `${service.pages}v1.12.0` }, asked: true },
    { name: "a check an hour ago holds it back", stored: { [LAST_CHECK_KEY]: String(NOW - 3_600_000) }, body: { tag_name: "v9" }, offer: null, asked: false },
    { name: "a check six hours ago does not", stored: { [LAST_CHECK_KEY]: String(NOW - CHECK_EVERY_MS) }, body: { tag_name: "v9" }, offer: { version: "9", url: `${service.pages}v9` }, asked: true },
    { name: "a check time in the future does not", stored: { [LAST_CHECK_KEY]: String(NOW + 60_000) }, body: { tag_name: "v9" }, offer: { version: "9", url: `${service.pages}v9` }, asked: true },
    { name: "an unreadable check time does not", stored: { [LAST_CHECK_KEY]: "soon" }, body: { tag_name: "v9" }, offer: { version: "9", url: `${service.pages}v9` }, asked: true },
    { name: "an empty tag is no offer", stored: {}, body: { tag_name: "  " }, offer: null, asked: true },
  ])("$name", async ({ stored, body, offer, asked }) => {
    const storage = memory(stored as Record<string, string>);
    const fetch = feed(body);
    expect(await check_for_update("1.10.3", false, { service, storage: () => storage, fetch, now: () => NOW })).toEqual(offer);
    expect(fetch.mock.calls.length > 0).toBe(asked);
    if (asked) {
      expect(fetch.mock.calls[0]).toEqual([service.feed, { headers: { Accept: "application/vnd.github+json" } }]);
      expect(storage.map.get(LAST_CHECK_KEY)).toBe(String(NOW));
    }
  });

  it("a forced check ignores the throttle; a failed answer still counts as a check; no answer does not", async () => {
    const storage = memory({ [LAST_CHECK_KEY]: String(NOW - 1000) });
    const deps = { service, storage: () => storage, now: () => NOW + 5 };
    expect(await check_for_update("1.10.3", true, { ...deps, fetch: feed({}, 500) })).toBeNull();
    expect(storage.map.get(LAST_CHECK_KEY)).toBe(String(NOW + 5));
    const silent = memory({});
    const refused = vi.fn(async () => Promise.reject(new TypeError("network")));
    expect(await check_for_update("1.10.3", true, { ...deps, storage: () => silent, fetch: refused })).toBeNull();
    expect(silent.map.has(LAST_CHECK_KEY)).toBe(false);
    const garbled = vi.fn(async () => new Response("<html>", { status: 200 }));
    expect(await check_for_update("1.10.3", true, { ...deps, fetch: garbled })).toBeNull();
  });
});
