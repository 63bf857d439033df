import { afterEach, describe, expect, it, vi } from "vitest";
import { FA_TEXTS } from "./fa";
import {
  LANGUAGE_KEY,
  current_language,
  detect_language,
  sentence_number,
  set_language,
  subscribe_language,
  translate,
} from "./language";

const ZWNJ = "\u200c";

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: vi.fn((k: string) => data.get(k) ?? null),
    setItem: vi.fn((k: string, v: string) => void data.set(k, v)),
    data,
  } as unknown as Storage & { data: Map<string, string>; setItem: ReturnType<typeof vi.fn> };
}

describe("translate", () => {
  it.each([
    ["fa", "Connect", "اتصال"],
    ["fa", "Connect ", "Connect "],
    ["fa", "connect", "connect"],
    ["fa", "Corbellane", "کوربلان"],
    ["fa", "a text nobody wrote", "a text nobody wrote"],
    ["en", "Connect", "Connect"],
    ["en", "Action failed", "Action failed"],
  ] as const)("%s: %j → %j", (language, text, expected) => {
    expect(translate(language, text)).toBe(expected);
  });

  it("keeps the placeholder, which the caller fills in after translating", () => {
    const text = translate("fa", "Local proxy on {address}");
    expect(text).toContain("{address}");
    expect(text.replace("{address}", "127.0.0.1:8080")).toBe("پروکسی محلی روی 127.0.0.1:8080");
  });

  it("does not answer from the object's own machinery", () => {
    expect(translate("fa", "constructor")).toBe("constructor");
    expect(translate("fa", "toString")).toBe("toString");
  });
});

describe("the Persian dictionary", () => {
  const entries = Object.entries(FA_TEXTS);

  // 423, the five texts of the full-tunnel permission dialog, which speaks
  // of root and pkexec, the toast of a permission allowed while idle, three
  // that reached the Persian page in English (the LAN share's note on Linux,
  // two helps chosen at run time), five of the full tunnel's failures (two
  // toast titles, a refusal, the program's permission failure and its device
  // that needs the permission), three of the connect flow's, and the system
  // proxy's help under KDE and where no desktop's proxy settings are found;
  // then 23 that say what is true on the home screen: the disconnect's toast
  // naming what stopped (five), a hold of traffic (nine), what the next
  // connect starts from for a carrier or with the search or the retries off
  // (three), and the advice for a failed Tor or Psiphon connect (six).
  it("holds every one of its 465 entries", () => {
    expect(entries.length).toBe(465);
  });

  // The values that stand written down, compared without the joiners.
  it.each([
    ["Corbellane", "کوربلان"],
    ["Corbellane finds a route that works here.", "کوربلان خودش مسیری پیدا میکند که اینجا کار کند."],
    ["Velcor core not found", "هستهٔ Velcor پیدا نشد"],
    ["Tap to connect", "برای اتصال بزنید"],
    ["Connected", "متصل"],
    ["Connect", "اتصال"],
    ["Local proxy on {address}", "پروکسی محلی روی {address}"],
    ["TLS and ECH", "TLS و ECH"],
    [
      "Applies to Velcor handshakes and registration, including Velcor hops in a carrier chain.",
      "برای دستدادن و ثبتنام Velcor، از جمله مرحلههای Velcor در زنجیرهٔ حاملها، اعمال میشود.",
    ],
    ["turbo", "پرسرعت"],
    ["stealth", "مخفی"],
    ["Measured every 5 s through the tunnel. Last 80 seconds.", "هر ۵ ثانیه از داخل تونل اندازهگیری میشود. ۸۰ ثانیهٔ اخیر."],
    ["Search settings — try dns, kill switch, scan…", "جستجوی تنظیمات — مثلاً dns یا kill switch یا scan…"],
    ["Nothing matches", "چیزی پیدا نشد"],
    ["Action failed", "انجام نشد"],
    ["or press", "یا بزنید"],
    ["Language", "زبان"],
    ["Through the tunnel", "از تونل میگذرد"],
    ["Not through the tunnel", "از تونل نمیگذرد"],
    // the button drops the tunnel and puts the proxy back: it does not reconnect
    ["Restore my connection", "بازگشت به اینترنت عادی"],
    ["Connection restored", "اینترنت عادی برگشت"],
    ["Idle", "غیرفعال"],
    ["loss", "اتلاف"],
  ])("%s", (key, value) => {
    expect(FA_TEXTS[key].split(ZWNJ).join("")).toBe(value);
  });

  it("joins the present-tense prefix and the plural with the non-joiner", () => {
    expect(FA_TEXTS["Measured every 5 s through the tunnel. Last 80 seconds."]).toContain(`اندازه${ZWNJ}گیری می${ZWNJ}شود`);
    const detached = entries.filter(([, v]) => /(^|[\s«])ن?می\s/.test(v) || /\Sس?\sها([\s.،؛:]|$)/.test(v));
    expect(detached).toEqual([]);
  });

  it("is written in Persian letters and digits, with Persian quotation marks", () => {
    const arabic = /[\u064a\u0643\u0660-\u0669]/; // Arabic yeh, kaf and digits
    expect(entries.filter(([, v]) => arabic.test(v))).toEqual([]);
    expect(entries.filter(([, v]) => /[“”]/.test(v))).toEqual([]);
    for (const [key, value] of entries) {
      if (/[“”]/.test(key)) expect(value, key).toMatch(/«[^»]+»/);
    }
  });

  it("keeps product and protocol names in Latin script and every placeholder", () => {
    const names = ["Velcor", "MASQUE", "WireGuard", "WARP", "Psiphon", "Tor", "ECH", "DoH", "TLS", "SOCKS5", "IPv4", "IPv6", "Cloudflare", "UDP", "QUIC"];
    for (const [key, value] of entries) {
      for (const name of names) {
        if (new RegExp(`\\b${name}\\b`).test(key)) expect(value, key).toMatch(new RegExp(`\\b${name}\\b`));
      }
      for (const placeholder of key.match(/\{\w+\}/g) ?? []) expect(value, key).toContain(placeholder);
      expect(value.trim(), key).toBe(value);
      expect(value, key).not.toMatch(/\s\s/);
    }
  });

  it("writes the numbers of its sentences in Persian digits", () => {
    // Numbers a user types or reads in a Latin name (16-32, TLS 1.2, v1.19.30,
    // SOCKS5, Velcor 1.8.0) stay as they are; a number of the sentence does not.
    const latinNumber = /(?:^|(?<![A-Za-z])\s|\()\d+(?:[\s.,،؛)]|$)/;
    expect(entries.filter(([, v]) => latinNumber.test(v))).toEqual([]);
  });

  it("and so do the numbers the page writes into them at run time, in Persian only", () => {
    expect(sentence_number("fa", 3)).toBe("۳");
    expect(sentence_number("fa", "1.11.0")).toBe("۱.۱۱.۰");
    expect(sentence_number("fa", "2:05")).toBe("۲:۰۵");
    expect(sentence_number("en", 12)).toBe("12");
  });

  it("names one thing with one term, in Persian where Persian has a common one", () => {
    const values = entries.map(([, v]) => v);
    // the endpoint is «نقطهٔ اتصال» and the network's edge the tunnel reached
    // «لبه», two words as in English, so the "Edge" tile and the "Endpoint"
    // section do not read as one; a resolver is a DNS server; carriers and
    // keepalives are named in Persian
    expect(values.filter((v) => /endpoint|resolve|carrier|keepalive/i.test(v))).toEqual([]);
    for (const [key, value] of entries) {
      if (/\bendpoints?\b/i.test(key)) expect(value, key).toContain("نقطهٔ اتصال");
      if (/\bedges?\b/i.test(key)) expect([value.includes("لبه"), value.includes("نقطهٔ اتصال")], key).toEqual([true, false]);
    }
    // settings «تنظیمات», the info level «اطلاعات» as in its list
    expect(values.filter((v) => v.includes("تنظیم‌های") || /\binfo\b/.test(v))).toEqual([]);
    // «مجوز» is the licence; a permission is «اجازه»
    for (const [key, value] of entries) if (/permission/i.test(key)) expect(value, key).not.toContain("مجوز");
    // applications that fail closed stay without a connection; they do not break down
    for (const [key, value] of entries) if (/fail closed|Applications fail/.test(key)) expect(value, key).toContain("بی‌اتصال می‌مانند");
    // and they promise no more than the English does: "nothing leaks" only where the English speaks of leaking
    for (const [key, value] of entries) if (value.includes("نشت")) expect(key, value).toMatch(/leak/i);
    expect(FA_TEXTS["Working"]).toBe("در حال تلاش");
    expect(FA_TEXTS["Share with other devices"]).toContain("اشتراک‌گذاری");
  });
});

describe("detect_language", () => {
  const failing = () => {
    throw new Error("refused");
  };
  it.each([
    { stored: "fa", preferred: "en-GB", expected: "fa" },
    { stored: "en", preferred: "fa-IR", expected: "en" },
    { stored: "de", preferred: "fa-IR", expected: "fa" },
    { stored: "de", preferred: "en-GB", expected: "en" },
    { stored: null, preferred: "FA", expected: "fa" },
    { stored: null, preferred: null, expected: "en" },
    { stored: "refused", preferred: "fa-IR", expected: "fa" },
    { stored: "refused", preferred: "refused", expected: "en" },
  ])("stored $stored, web view $preferred → $expected", ({ stored, preferred, expected }) => {
    const storage = stored === "refused" ? failing : () => memoryStorage(stored ? { [LANGUAGE_KEY]: stored } : {});
    const pref = preferred === "refused" ? failing : () => preferred;
    expect(detect_language({ storage, preferred: pref })).toBe(expected);
  });
});

describe("set_language", () => {
  const root: { lang?: string; dir?: string } = {};
  (globalThis as { document?: unknown }).document = { documentElement: root };
  afterEach(() => set_language("en", () => null));

  it("writes, applies and tells listeners only when the language changes", () => {
    const storage = memoryStorage();
    const heard: string[] = [];
    const stop = subscribe_language((l) => heard.push(l));
    set_language(current_language(), () => storage);
    expect(storage.setItem).not.toHaveBeenCalled();
    expect(heard).toEqual([]);

    set_language("fa", () => storage);
    expect(current_language()).toBe("fa");
    expect(storage.data.get(LANGUAGE_KEY)).toBe("fa");
    expect(root).toEqual({ lang: "fa", dir: "rtl" });
    expect(heard).toEqual(["fa"]);
    stop();
    set_language("en", () => storage);
    expect(root).toEqual({ lang: "en", dir: "ltr" });
    expect(heard).toEqual(["fa"]);
  });

  it("keeps the change for this run when the storage refuses to write", () => {
    set_language("fa", () => {
      throw new Error("refused");
    });
    expect(current_language()).toBe("fa");
  });
});
