// Build-time checks of the page's texts:
// - every text a screen passes to translate (t("…"), translate(lang, "…"),
//   a translated property of a settings field, a ChoiceTabs option label
//   written in place, either branch of a choice between texts, or a table's
//   texts read by property) has a Persian entry, unless
//   it is on the short list of texts that have none by design;
// - no source writes markup into the document, so texts from the program
//   (log lines, errors, status messages) always render as text.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";
import type { Plugin } from "vite";

// Texts passed to translate that stay as written in both languages: a
// protocol's own name, product names, and the samples of what a user types
// into a field (addresses, keys, rule lines), which read the same in Persian.
export const NO_ENTRY_BY_DESIGN: readonly string[] = [
  "Encrypted Client Hello",
  "Velcor",
  "mihomo",
  "162.159.192.18:443",
  "you@example.com",
  "X25519:P-256:P-384",
  "ECDHE-RSA-AES128-GCM-SHA256",
  "host:443",
  "cloudflare-ech.com",
  "socks5://host:port",
  "keyword:doubleclick\nport:25",
  "private\n10.0.0.0/8",
  "obfs4 1.2.3.4:443 FINGERPRINT cert=… iat-mode=0",
];

// Components whose string properties are put through translate.
const TRANSLATED_PROPS: Record<string, readonly string[]> = {
  SettingRow: ["title", "help"],
  TextField: ["label", "placeholder", "help"],
  NumberField: ["label", "unit", "help"],
  AreaField: ["label", "placeholder", "help"],
};

export type Finding = { file: string; line: number; message: string };

// The literals of one source text that go through translate, with their
// lines. What reaches translate is read from the syntax tree: a literal, each
// branch of a choice (`a ? "x" : "y"`, `a || "x"`), and a property read from
// a table (`t(card.detail)` takes every `detail: "…"` written in the file)
// and a constant of the file (`t(NOTE)` with `const NOTE = "…"`).
export function translated_literals(source: string): { text: string; line: number }[] {
  const file = ts.createSourceFile("source.tsx", source, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found: { text: string; line: number }[] = [];
  const line = (node: ts.Node) => file.getLineAndCharacterOfPosition(node.getStart(file)).line + 1;
  const table_values = new Map<string, ts.Expression[]>();
  const constants = new Map<string, ts.Expression>();
  const visit_tables = (node: ts.Node) => {
    if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && node.initializer) {
      constants.set(node.name.text, node.initializer);
    }
    if (ts.isPropertyAssignment(node) && (ts.isIdentifier(node.name) || ts.isStringLiteral(node.name))) {
      const list = table_values.get(node.name.text) ?? [];
      list.push(node.initializer);
      table_values.set(node.name.text, list);
    }
    ts.forEachChild(node, visit_tables);
  };
  visit_tables(file);

  const texts_of = (node: ts.Expression, from_table = false): void => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) found.push({ text: node.text, line: line(node) });
    else if (ts.isParenthesizedExpression(node) || ts.isAsExpression(node)) texts_of(node.expression, from_table);
    else if (ts.isConditionalExpression(node)) {
      texts_of(node.whenTrue, from_table);
      texts_of(node.whenFalse, from_table);
    } else if (
      ts.isBinaryExpression(node) &&
      [ts.SyntaxKind.BarBarToken, ts.SyntaxKind.QuestionQuestionToken].includes(node.operatorToken.kind)
    ) {
      texts_of(node.left, from_table);
      texts_of(node.right, from_table);
    } else if (ts.isIdentifier(node) && constants.has(node.text) && !from_table) {
      texts_of(constants.get(node.text)!, true);
    } else if (ts.isPropertyAccessExpression(node) && !from_table) {
      for (const value of table_values.get(node.name.text) ?? []) texts_of(value, true);
    }
  };

  const visit = (node: ts.Node) => {
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression)) {
      const name = node.expression.text;
      if (name === "t" && node.arguments.length === 1) texts_of(node.arguments[0]);
      if (name === "translate" && node.arguments.length === 2) texts_of(node.arguments[1]);
    }
    if (ts.isJsxOpeningElement(node) || ts.isJsxSelfClosingElement(node)) {
      const component = node.tagName.getText(file);
      const props = TRANSLATED_PROPS[component] ?? [];
      for (const attribute of node.attributes.properties) {
        if (!ts.isJsxAttribute(attribute) || !attribute.initializer) continue;
        const prop = attribute.name.getText(file);
        const value = attribute.initializer;
        const expression = ts.isJsxExpression(value) ? value.expression : value;
        if (!expression) continue;
        if (props.includes(prop)) texts_of(expression as ts.Expression);
        // ChoiceTabs options written in place: [value, label] pairs, the label translated.
        if (component === "ChoiceTabs" && prop === "options" && ts.isArrayLiteralExpression(expression)) {
          for (const pair of expression.elements)
            if (ts.isArrayLiteralExpression(pair) && pair.elements.length === 2) texts_of(pair.elements[1]);
        }
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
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
