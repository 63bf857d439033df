// Build-time checks of the page's texts:
// - every literal a screen passes to translate (t("…"), translate(lang, "…"),
//   a translated property of a settings field, or a ChoiceTabs option label
//   written in place) has a Persian entry, unless
//   it is on the short list of texts that have none by design;
// - no source writes markup into the document, so texts from the program
//   (log lines, errors, status messages) always render as text.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import type { Plugin } from "vite";

// Texts passed to translate that stay English in both languages.
export const NO_ENTRY_BY_DESIGN: readonly string[] = ["Encrypted Client Hello"];

// Components whose string properties are put through translate.
const TRANSLATED_PROPS: Record<string, readonly string[]> = {
  SettingRow: ["title", "help"],
  TextField: ["label", "placeholder", "help"],
  NumberField: ["label", "unit", "help"],
  AreaField: ["label", "placeholder", "help"],
};

const STRING = String.raw`("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*')`;

function unquote(literal: string): string {
  if (literal.startsWith("'")) literal = `"${literal.slice(1, -1).replace(/\\'/g, "'").replace(/"/g, '\\"')}"`;
  return JSON.parse(literal) as string;
}

export type Finding = { file: string; line: number; message: string };

function line_of(source: string, index: number): number {
  return source.slice(0, index).split("\n").length;
}

// The literals of one source text that go through translate, with their lines.
export function translated_literals(source: string): { text: string; line: number }[] {
  const found: { text: string; line: number }[] = [];
  const calls = [
    new RegExp(String.raw`(?<![\w.$])t\(\s*${STRING}\s*\)`, "g"),
    new RegExp(String.raw`\btranslate\(\s*[^,()]+,\s*${STRING}\s*\)`, "g"),
  ];
  for (const pattern of calls) {
    for (const m of source.matchAll(pattern)) found.push({ text: unquote(m[1]), line: line_of(source, m.index!) });
  }
  for (const [component, props] of Object.entries(TRANSLATED_PROPS)) {
    const element = new RegExp(String.raw`<${component}\b((?:[^>"'{}]|${STRING}|\{[^{}]*\})*)>`, "g");
    for (const m of source.matchAll(element)) {
      const attributes = m[1];
      const prop = new RegExp(String.raw`\b(${props.join("|")})=\{?\s*${STRING}`, "g");
      for (const p of attributes.matchAll(prop))
        found.push({ text: unquote(p[2]), line: line_of(source, m.index! + m[0].indexOf(p[0])) });
    }
  }
  // ChoiceTabs options written in place: [value, label] pairs, the label translated.
  const choice = new RegExp(String.raw`<ChoiceTabs\b[^>]*?\boptions=\{\s*\[((?:[^\]\[]|\[[^\]\[]*\])*)\]\s*\}`, "g");
  for (const m of source.matchAll(choice)) {
    const pair = new RegExp(String.raw`\[\s*${STRING}\s*,\s*${STRING}\s*\]`, "g");
    for (const p of m[1].matchAll(pair))
      found.push({ text: unquote(p[2]), line: line_of(source, m.index! + m[0].indexOf(p[0])) });
  }
  return found;
}

const MARKUP = /dangerouslySetInnerHTML|\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write\(/;

export function check_source(
  file: string,
  source: string,
  dictionary: Readonly<Record<string, string>>,
  no_entry: readonly string[] = NO_ENTRY_BY_DESIGN,
): Finding[] {
  const findings: Finding[] = [];
  for (const { text, line } of translated_literals(source)) {
    if (!Object.prototype.hasOwnProperty.call(dictionary, text) && !no_entry.includes(text))
      findings.push({ file, line, message: `"${text}" is passed to translate but has no Persian entry` });
  }
  source.split("\n").forEach((text, i) => {
    if (MARKUP.test(text)) findings.push({ file, line: i + 1, message: "writes markup into the page; render texts as text" });
  });
  return findings;
}

function sources(folder: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) out.push(...sources(path));
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) out.push(path);
  }
  return out;
}

export function check_folder(folder: string, dictionary: Readonly<Record<string, string>>): Finding[] {
  return sources(folder).flatMap((file) => check_source(relative(folder, file), readFileSync(file, "utf8"), dictionary));
}

// Fails the build on any finding.
export function texts_check(folder: string, dictionary: Readonly<Record<string, string>>): Plugin {
  return {
    name: "corbellane-texts-check",
    buildStart() {
      const findings = check_folder(folder, dictionary);
      if (findings.length)
        this.error(`The page's texts need attention:\n${findings.map((f) => `  ${f.file}:${f.line}: ${f.message}`).join("\n")}`);
    },
  };
}
