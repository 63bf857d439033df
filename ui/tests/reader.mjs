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
// program's own messages and notes) sit in an element of their own direction,
// which keeps them whole and readable left to right.
export const LATIN_ALLOWED = [
  "Corbellane", "EN", "Ctrl", "K", "Enter", "Esc",
  "Velcor", "MASQUE", "WireGuard", "WARP", "Psiphon", "Tor", "ECH", "DoH", "TLS", "SOCKS", "SOCKS5", "IPv4", "IPv6",
  "IP", "DNS", "QUIC", "UDP", "TCP", "HTTP", "HTTPS", "SNI", "Host", "GREASE", "BoringSSL", "Cloudflare", "Google",
  "Quad9", "Zero", "Trust", "Access", "Linux", "GNOME", "gsettings", "root", "pkexec", "mihomo", "obfs4",
  "dns", "kill", "switch", "scan", "auto", "off", "base64", "carrier", "keepalive", "gfw",
  "vless", "vmess", "trojan", "ss", "hysteria2", "tuic", "private", "Gateway", "ms", "Mbps", "MB",
  // a protocol's own name, and the licences' identifiers
  "Encrypted", "Client", "Hello", "MIT",
];

// The Latin-script words shown outside the allowed list, each with the text
// it stands in; placeholders count as shown.
export function latinOnScreen(allowed) {
  const names = new Set(allowed);
  const asWritten = "[dir]:not(html):not([data-orientation]), [data-testid=status-pill]";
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
