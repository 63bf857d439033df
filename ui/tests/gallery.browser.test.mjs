// The kit gallery (dist-gallery/, built by `vite build --mode gallery`) in
// Debian's Chromium with reduced motion asked for, in English and Persian.
// Screenshots of both land in test-results/ for a person to look at.
import { strict as assert } from "node:assert";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launch, serve } from "./browser.mjs";
import { coveredValues } from "./reader.mjs";

const dist = fileURLToPath(new URL("../dist-gallery/", import.meta.url));
const results = fileURLToPath(new URL("../test-results/", import.meta.url));
const MARKUP_TEXT = `<img src=x onerror="window.__markupRan=true"><b>not bold</b>`;

let server;
let origin;
let chromium;
let browser;

before(async () => {
  assert.ok(existsSync(join(dist, "gallery.html")), "build the gallery first (vite build --mode gallery)");
  mkdirSync(results, { recursive: true });
  server = await serve(dist, "gallery.html");
  origin = server.origin;
  chromium = await launch({ viewport: { width: 1340, height: 860 }, reducedMotion: "reduce" });
  browser = chromium.context;
});

after(async () => {
  await chromium?.close();
  await server?.close();
});

async function open(language) {
  const page = await browser.newPage();
  await page.addInitScript((l) => localStorage.setItem("corbellane.language", l), language);
  await page.goto(`${origin}/gallery.html`);
  await page.getByTestId("orbs").waitFor({ timeout: 30_000 });
  await page.evaluate(() => document.fonts.ready);
  return page;
}

const box = (locator) => locator.boundingBox();

for (const language of ["en", "fa"]) {
  const rtl = language === "fa";
  describe(`the kit gallery in ${language}`, () => {
    test("mirrors the page, keeps tab groups and bars left to right, and is captured", async () => {
      const page = await open(language);
      try {
        assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]),
          [language, rtl ? "rtl" : "ltr"]);
        const orbs = page.getByTestId("orbs").getByRole("button");
        assert.equal(await orbs.count(), 5);
        const [first, second] = [await box(orbs.nth(0)), await box(orbs.nth(1))];
        assert.equal(first.x > second.x, rtl, "rows run from the start side");
        const expected = rtl ? ["برای اتصال بزنید", "در حال جستجو", "متصل"] : ["Tap to connect", "Searching", "Connected"];
        for (let i = 0; i < 3; i++) assert.equal(await orbs.nth(i).getAttribute("aria-label"), expected[i]);
        assert.equal(await page.getByTestId("charts").locator("path[data-part=line]").count() > 0, true);

        // A tab group runs left to right in both languages.
        const tabs = page.getByTestId("choice").getByRole("tab");
        assert.ok((await box(tabs.nth(0))).x < (await box(tabs.nth(1))).x);
        // The bar fills from the left edge in both languages.
        const track = await box(page.getByTestId("progress-90"));
        const fill = await page.getByTestId("progress-90").evaluate((el) => {
          const r = el.firstElementChild.getBoundingClientRect();
          const t = el.getBoundingClientRect();
          return { left: Math.max(r.left, t.left), right: Math.min(r.right, t.right) };
        });
        assert.ok(Math.abs(fill.left - track.x) < 1 && Math.abs(fill.right - (track.x + track.width * 0.9)) < 1, JSON.stringify(fill));
        const empty = await page.getByTestId("progress-none").evaluate((el) => {
          const r = el.firstElementChild.getBoundingClientRect();
          return Math.max(0, Math.min(r.right, el.getBoundingClientRect().right) - Math.max(r.left, el.getBoundingClientRect().left));
        });
        assert.equal(empty, 0);
        // A switch that is on has its thumb at the end side.
        const thumb = await page.getByTestId("switch").evaluate((el) => {
          const t = el.getBoundingClientRect();
          const b = el.firstElementChild.getBoundingClientRect();
          return b.left + b.width / 2 < t.left + t.width / 2 ? "left" : "right";
        });
        assert.equal(thumb, rtl ? "left" : "right");
        // A number field's unit sits at its end side, after the number as each language reads.
        const unitSide = await page.evaluate(() => {
          const field = [...document.querySelectorAll("input[type=number]")].find((i) => i.nextElementSibling);
          const f = field.getBoundingClientRect();
          const u = field.nextElementSibling.getBoundingClientRect();
          return u.left - f.left < f.right - u.right ? "left" : "right";
        });
        assert.equal(unitSide, rtl ? "left" : "right");
        // No field's value lies under its unit.
        assert.deepEqual(await page.evaluate(coveredValues), []);

        await page.screenshot({ path: join(results, `gallery-${language}.png`), fullPage: true });
      } finally {
        await page.close();
      }
    });

    test("uses the language's face, keeps figures monospace, and lays program texts out by their own direction", async () => {
      const page = await open(language);
      try {
        const faces = await page.evaluate(() => [
          getComputedStyle(document.body).fontFamily,
          getComputedStyle(document.querySelector(".font-mono")).fontFamily,
          getComputedStyle(document.querySelector("[data-testid=program-status]")).direction,
        ]);
        assert.match(faces[0], rtl ? /^Vazirmatn, IRANSans, IRANYekan, Tahoma/ : /^Inter,/);
        assert.match(faces[1], /^"IBM Plex Mono"/);
        assert.equal(faces[2], "ltr");
      } finally {
        await page.close();
      }
    });
  });
}

describe("the kit gallery", () => {
  test("with reduced motion only the working orb's sweep turns, at 2.4 s a turn", async () => {
    const page = await open("en");
    try {
      const motion = await page.evaluate(() =>
        [...document.querySelectorAll(".orb-bloom, .orb-ripple, .orb-sweep")].map((el) => {
          const s = getComputedStyle(el);
          return `${[...el.classList].join(" ")}:${s.animationName}:${s.animationDuration}`;
        }),
      );
      const moving = motion.filter((m) => !m.includes(":none:"));
      assert.deepEqual(moving, ["orb-sweep:orb-spin:2.4s"], motion.join("\n"));
    } finally {
      await page.close();
    }
  });

  test("shows a program's text as text, never as markup", async () => {
    const page = await open("en");
    try {
      const shown = page.getByTestId("program-text");
      assert.equal(await shown.textContent(), MARKUP_TEXT);
      assert.equal(await shown.locator("img, b").count(), 0);
      assert.equal(await page.evaluate(() => window.__markupRan), undefined);
    } finally {
      await page.close();
    }
  });

  test("the language button switches the page between the two languages", async () => {
    const page = await open("en");
    try {
      await page.getByTestId("language").click();
      await page.waitForFunction(() => document.documentElement.dir === "rtl");
      assert.equal(await page.getByTestId("language").textContent(), "EN");
      assert.equal(await page.evaluate(() => localStorage.getItem("corbellane.language")), "fa");
      await page.getByTestId("language").click();
      await page.waitForFunction(() => document.documentElement.dir === "ltr");
    } finally {
      await page.close();
    }
  });
});
