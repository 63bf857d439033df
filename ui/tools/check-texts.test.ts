import { describe, expect, it } from "vitest";
import { check_source, translated_literals } from "./check-texts";

const dictionary = { Connect: "اتصال", "Save profile": "ذخیرهٔ نمایه", "Port": "پورت", "it's here": "x" };

describe("the texts check", () => {
  it.each([
    { source: `t("Connect")`, found: ["Connect"] },
    { source: `t('it\\'s here') + t( "Port" )`, found: ["it's here", "Port"] },
    { source: `translate(language, "Save profile")`, found: ["Save profile"] },
    { source: `format(text) + t(label) + start("x")`, found: [] },
    { source: `<SettingRow title="Port" help={"Save profile"} first>`, found: ["Port", "Save profile"] },
    { source: `<NumberField label="Port" unit="sec" value={v} onChange={(n) => set(n)} />`, found: ["Port", "sec"] },
    { source: `<Button title="Not translated">`, found: [] },
    {
      source: `<ChoiceTabs value={v} onChange={set} options={[["h2", "Port"], ['h3', 'Connect']]} />`,
      found: ["Port", "Connect"],
    },
    // texts chosen at run time: each branch, and every text of a table read by property
    { source: `<SettingRow title="Port" help={on ? "Connect" : "Save profile"} />`, found: ["Port", "Connect", "Save profile"] },
    { source: `t(busy ? 'Port' : label || "Connect")`, found: ["Port", "Connect"] },
    {
      source: `const CARDS = [{ id: "a", detail: "Port" }, { id: "b", detail: 'Connect' }];\nconst x = <div>{t(card.detail)}</div>;`,
      found: ["Port", "Connect"],
    },
    { source: `const NOTE = "Port";\nconst x = t(NOTE) + t(label);`, found: ["Port"] },
  ])("finds the translated literals of $source", ({ source, found }) => {
    expect(translated_literals(source).map((l) => l.text)).toEqual(found);
  });

  it("reports a literal without an entry unless it has none by design, with its line", () => {
    const source = `const a = t("Connect");\nconst b = t("Conect");\nconst c = t("Velcor");`;
    expect(check_source("x.tsx", source, dictionary, ["Velcor"])).toEqual([
      { file: "x.tsx", line: 2, message: `"Conect" is passed to translate but has no Persian entry` },
    ]);
  });

  it("refuses markup written into the page", () => {
    const findings = check_source("y.tsx", `<p dangerouslySetInnerHTML={{ __html: status }} />\nel.innerHTML = line;`, dictionary);
    expect(findings.map((f) => f.line)).toEqual([1, 2]);
  });
});
