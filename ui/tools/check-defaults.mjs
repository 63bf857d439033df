// The page's copies of the program's built-in profile (page_default_profile),
// idle status (IDLE_STATUS), the kinds of error it acts on (ERROR_KINDS) and
// the reasons a chain node cannot be used (UNUSABLE_KINDS),
// compared with what the program itself writes
// (`corbellane-harness --print-defaults`): the same keys, in the same order,
// with the same values, at every depth. Prints every difference and exits 1
// if there is one.
// usage: node ui/tools/check-defaults.mjs HARNESS
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import ts from "typescript";

// Where the page departs from the program on purpose, with both sides'
// values: a change on either side is still a difference.
const DELIBERATE = {
  // The program reads an empty transport as obfs4; the page shows the choice.
  "profile.tor.transport": { page: "obfs4", program: "" },
};

const is_record = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const shown = (v) => JSON.stringify(v);

function differences(page, program, path = "") {
  const deliberate = DELIBERATE[path];
  if (deliberate) {
    return Object.is(page, deliberate.page) && Object.is(program, deliberate.program)
      ? []
      : [`${path}: kept apart on purpose as page ${shown(deliberate.page)} / program ${shown(deliberate.program)}, now page ${shown(page)} / program ${shown(program)}`];
  }
  const at = (key) => (path === "" ? String(key) : `${path}.${key}`);
  if (is_record(page) && is_record(program)) {
    const ours = Object.keys(page);
    const theirs = Object.keys(program);
    const found = [];
    for (const key of theirs) if (!(key in page)) found.push(`${at(key)}: missing from the page (the program has ${shown(program[key])})`);
    for (const key of ours) if (!(key in program)) found.push(`${at(key)}: on the page only (${shown(page[key])})`);
    const shared_ours = ours.filter((key) => key in program);
    const shared_theirs = theirs.filter((key) => key in page);
    const first = shared_ours.findIndex((key, i) => key !== shared_theirs[i]);
    if (first >= 0) found.push(`${at(shared_ours[first])}: out of order (the program has ${shown(shared_theirs[first])} there; its order is ${shared_theirs.join(", ")})`);
    for (const key of shared_theirs) found.push(...differences(page[key], program[key], at(key)));
    return found;
  }
  if (Array.isArray(page) && Array.isArray(program)) {
    if (page.length !== program.length) return [`${path}: the page has ${shown(page)}, the program ${shown(program)}`];
    return page.flatMap((item, i) => differences(item, program[i], at(i)));
  }
  return Object.is(page, program) ? [] : [`${path}: the page has ${shown(page)}, the program ${shown(program)}`];
}

// The page's records module, which imports nothing, compiled and loaded.
async function page_records() {
  const source = readFileSync(new URL("../src/client/records.ts", import.meta.url), "utf8");
  const { outputText } = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } });
  const dir = mkdtempSync(join(tmpdir(), "check-defaults-"));
  try {
    const file = join(dir, "records.mjs");
    writeFileSync(file, outputText);
    return await import(pathToFileURL(file).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const harness = process.argv[2];
  if (!harness) {
    console.error("usage: node check-defaults.mjs HARNESS");
    process.exit(2);
  }
  const run = spawnSync(harness, ["--print-defaults"], { encoding: "utf8" });
  if (run.status !== 0) {
    console.error(`check-defaults: ${harness} --print-defaults ended with ${run.status ?? run.signal}: ${run.stderr ?? run.error}`);
    process.exit(1);
  }
  const program = JSON.parse(run.stdout);
  const records = await page_records();
  const page = { profile: records.page_default_profile(), idleStatus: records.IDLE_STATUS, errorKinds: [...records.ERROR_KINDS], unusableKinds: [...records.UNUSABLE_KINDS] };
  const found = differences(page, program);
  for (const line of found) console.error(`check-defaults: ${line}`);
  if (found.length > 0) process.exit(1);
  console.log(
    `check-defaults: ${Object.keys(program.profile).length} profile keys, ${Object.keys(program.idleStatus).length} status keys, ${program.errorKinds.length} error kinds and ${program.unusableKinds.length} kinds of unusable node match`,
  );
}

await main();
