// What a Persian reader meets on a screen, checked in the page itself (the
// functions run in the browser: Chromium for the page tests, the real window
// for the e2e tests), so both suites look at the same things.

// Latin-script words a Persian screen may show, and why:
// - names the dictionary keeps in Latin script inside its Persian sentences
//   (products, protocols, settings values and words a user types);
// - the product's name, which the header, the footer and the update banner
//   show as written, and the language button's "EN" and the key caps;
// - units of the figures drawn in the monospaced face;
// - the protocol "Encrypted Client Hello" and the licence identifiers.
// Besides these, a word with a digit or one of : / . @ = _ in it is an
// address, a version or a sample of what is typed, and texts shown as written
// (the status pill, the log, the core's command line, the notices, and the
// program's own messages and notes) are marked so (data-as-written, or a bdi
// holding a value; what the user typed into a text area). An element's own direction alone is no such mark: a
// page-written text in English inside one is found like any other.
export const LATIN_ALLOWED = [
  "Corbellane", "EN", "Ctrl", "K", "Enter", "Esc",
  "Velcor", "MASQUE", "WireGuard", "WARP", "Psiphon", "Tor", "ECH", "DoH", "TLS", "SOCKS", "SOCKS5", "IPv4", "IPv6",
  "IP", "DNS", "QUIC", "UDP", "TCP", "HTTP", "HTTPS", "SNI", "Host", "GREASE", "BoringSSL", "Cloudflare", "Google",
  "Quad9", "Zero", "Trust", "Access", "Linux", "GNOME", "gsettings", "root", "pkexec", "mihomo", "obfs4",
  "dns", "kill", "switch", "scan", "auto", "off", "base64", "gfw",
  "vless", "vmess", "trojan", "ss", "hysteria2", "tuic", "private", "Gateway", "ms", "Mbps", "MB",
  // a protocol's own name, and the licences' identifiers
  "Encrypted", "Client", "Hello", "MIT",
];

// The Latin-script words shown outside the allowed list, each with the text
// it stands in; placeholders count as shown.
export function latinOnScreen(allowed) {
  const names = new Set(allowed);
  const asWritten = "[data-as-written], bdi, textarea, [data-testid=status-pill]";
  const shown = (el) => {
    if (!el || el.closest("[aria-hidden=true]")) return false;
    if (el.getClientRects().length === 0) return false;
    const style = getComputedStyle(el);
    return style.visibility !== "hidden" && style.opacity !== "0";
  };
  const strays = (text) =>
    (text.match(/[A-Za-z][A-Za-z0-9+\-./:_@='’]*/g) ?? [])
      .map((word) => word.replace(/[.'’]+$/, ""))
      .filter((word) => !/[0-9:/.@=_]/.test(word) && !names.has(word));
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!shown(el) || el.closest(asWritten) || el.closest("script, style")) continue;
    const words = strays(node.textContent);
    if (words.length) found.push(`${words.join(" ")} — in “${node.textContent.trim().slice(0, 80)}”`);
  }
  for (const field of document.querySelectorAll("[placeholder]")) {
    if (!shown(field) || field.closest("[data-testid=status-pill]")) continue;
    const words = strays(field.getAttribute("placeholder"));
    if (words.length) found.push(`${words.join(" ")} — in the placeholder “${field.getAttribute("placeholder")}”`);
  }
  return found;
}

// Fields whose direction is not the one their content needs: addresses,
// ports, numbers, keys, secrets and rule lines left to right, free text
// following its own letters.
export function misdirectedFields() {
  const machine = new Set(["number", "password", "email", "url", "tel"]);
  const wrong = [];
  for (const field of document.querySelectorAll("input:not([type=checkbox]):not([type=radio]):not([type=hidden]), textarea")) {
    if (field.getClientRects().length === 0) continue;
    const ltr = field.tagName === "TEXTAREA" || machine.has(field.type) || field.classList.contains("font-mono");
    const want = ltr ? "ltr" : "auto";
    const label = field.labels?.[0]?.textContent ?? field.getAttribute("aria-label") ?? field.placeholder ?? field.id;
    if (field.getAttribute("dir") !== want) wrong.push(`${label}: dir=${field.getAttribute("dir")}, wants ${want}`);
  }
  return wrong;
}

// The log's times that take more than one line.
export function wrappedLogTimes() {
  return [...document.querySelectorAll("[data-testid=log-time]")]
    .filter((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1;
    })
    .map((el) => el.textContent);
}

// Texts that take their direction from their first letter but read left to
// right while most of their letters are Persian: a sentence that starts with
// a Latin name, whose full stop and word order then come out backwards.
export function backwardsLines() {
  const count = (text, re) => (text.match(re) ?? []).length;
  return [...document.querySelectorAll("[dir=auto]")]
    .filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).direction === "ltr")
    .filter((el) => count(el.textContent, /[\u0600-\u06FF]/g) > count(el.textContent, /[A-Za-z]/g))
    .map((el) => `“${el.textContent.trim().slice(0, 80)}” reads left to right`);
}

// Latin runs (words, addresses, paths, versions) whose letters are not drawn
// left to right on their line: a "https://" shown as "//:https", a path with
// its leading slash at the far end. Each character of a run is measured where
// it is drawn, in any element, whatever its direction attribute says.
export function reorderedLatinRuns() {
  const runs = /[/.~]*[A-Za-z0-9][A-Za-z0-9+\-./:_@=~%?&#]*/g;
  const rtl = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/;
  const found = [];
  const range = document.createRange();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || el.closest("script, style, [aria-hidden=true]") || el.getClientRects().length === 0) continue;
    // A left-to-right element with no right-to-left letters in it lays
    // everything out in the order it is written.
    if (getComputedStyle(el).direction === "ltr" && !rtl.test(el.textContent)) continue;
    const text = node.textContent;
    for (const match of text.matchAll(runs)) {
      // a full stop or a colon after a word belongs to the sentence around it
      const run = match[0].replace(/[.:,;]+$/, "");
      let last = null;
      for (let i = 0; i < run.length; i++) {
        range.setStart(node, match.index + i);
        range.setEnd(node, match.index + i + 1);
        // the character's own box: one that ends a line may also answer an
        // empty box where the next line starts
        const box = [...range.getClientRects()].find((r) => r.width > 0);
        if (!box) continue;
        if (last && Math.abs(box.top - last.top) < 2 && box.left < last.left - 0.5) {
          found.push(`“${run}” is drawn out of its order in “${text.trim().slice(0, 80)}”`);
          break;
        }
        last = box;
      }
    }
  }
  return found;
}

// Fields whose value is drawn under something else of the field (a unit, an
// icon): anything with a text or a picture over the input's content box,
// where the typed value lies.
export function coveredValues() {
  const found = [];
  const px = (value) => parseFloat(value) || 0;
  for (const field of document.querySelectorAll("input:not([type=checkbox]):not([type=radio]):not([type=hidden]), textarea")) {
    if (field.getClientRects().length === 0 || !field.parentElement) continue;
    const box = field.getBoundingClientRect();
    const style = getComputedStyle(field);
    const content = {
      left: box.left + px(style.borderLeftWidth) + px(style.paddingLeft),
      right: box.right - px(style.borderRightWidth) - px(style.paddingRight),
      top: box.top + px(style.borderTopWidth) + px(style.paddingTop),
      bottom: box.bottom - px(style.borderBottomWidth) - px(style.paddingBottom),
    };
    for (const other of field.parentElement.querySelectorAll("*")) {
      if (other === field || other.contains(field) || other.getClientRects().length === 0) continue;
      if (!other.textContent.trim() && other.tagName.toLowerCase() !== "svg") continue;
      const r = other.getBoundingClientRect();
      if (r.left < content.right - 0.5 && r.right > content.left + 0.5 && r.top < content.bottom - 0.5 && r.bottom > content.top + 0.5) {
        const label = field.labels?.[0]?.textContent || field.getAttribute("aria-label") || field.placeholder || `the field ${field.id}`;
        found.push(`${label}: its value lies under “${other.textContent.trim() || other.tagName}”`);
      }
    }
  }
  return found;
}

// Words that make a text a safety text: what it says is about the proxy,
// disconnecting, blocking or leaking, so a reader who misses its end may
// act wrongly.
export const SAFETY_WORDS = ["پروکسی", "قطع", "مسدود", "نشت", "proxy", "disconnect", "block", "leak", "in the clear"];

// Safety texts cut short by an ellipsis or a line clamp.
export function cutSafetyTexts(words) {
  const found = [];
  for (const el of document.body.querySelectorAll("*")) {
    if (el.getClientRects().length === 0 || el.closest("[aria-hidden=true]")) continue;
    const style = getComputedStyle(el);
    const clamp = style.webkitLineClamp && style.webkitLineClamp !== "none";
    const cut = (style.textOverflow === "ellipsis" && el.scrollWidth > el.clientWidth + 1) || (clamp && el.scrollHeight > el.clientHeight + 1);
    if (!cut) continue;
    const text = el.textContent.trim();
    if (words.some((word) => text.toLowerCase().includes(word))) found.push(`“${text.slice(0, 80)}” is cut short`);
  }
  return found;
}

// Monospaced cells whose zero-width controls are drawn with a width (a face
// that claims them without having them draws a missing-glyph box there):
// each cell with one is measured with a letter alone and followed by a
// non-joiner, in the cell's own face.
export function boxedControls() {
  const controls = /[\u200C-\u200F\u2060-\u206F]/;
  const found = [];
  for (const cell of document.querySelectorAll(".font-mono")) {
    if (cell.getClientRects().length === 0 || !controls.test(cell.textContent)) continue;
    const probe = document.createElement("span");
    probe.style.whiteSpace = "pre";
    cell.appendChild(probe);
    const width = (text) => {
      probe.textContent = text;
      return probe.getBoundingClientRect().width;
    };
    const extra = width("\u0634\u200C") - width("\u0634");
    probe.remove();
    if (extra > 0.5) found.push(`“${cell.textContent.trim()}” draws its non-joiner ${extra.toFixed(1)}px wide`);
  }
  return found;
}

// The same, as script bodies for WebDriver's execute.
export const script = (fn, ...args) => `return (${fn.toString()})(...arguments);`;
