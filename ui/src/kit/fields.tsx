// The settings rows and fields every settings section is made of. Titles,
// helps, labels, placeholders and units pass through translate; errors come
// from the program or the checks and are shown as they are.
import { useId, type ReactNode } from "react";
import { useTranslate } from "../texts/hooks";
import { cn } from "./cn";
import { Input, Textarea } from "./Input";
import { Label } from "./Label";
import { Separator } from "./Separator";
import { Tabs, TabsList, TabsTrigger } from "./Tabs";

// Addresses, schemes, paths and samples of what is typed inside a sentence
// ("https://", "/usr/bin/x", "16-32") keep their own left-to-right order in
// a right-to-left line: each is drawn in an isolate of its own, so the
// slashes, colons and dashes in it do not take the sentence's direction.
const MACHINE_RUN = /[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s،,«»]*|(?<![\p{L}\p{N}])\/[^\s،,«»]+|\b[0-9]+(?:-[0-9]+)+\b/gu;

function isolate_machine_runs(text: string): ReactNode {
  const parts: ReactNode[] = [];
  let last = 0;
  for (const match of text.matchAll(MACHINE_RUN)) {
    const run = match[0].replace(/[.:;!?)]+$/, "");
    const start = match.index;
    if (start > last) parts.push(text.slice(last, start));
    parts.push(
      <bdi key={start} dir="ltr">
        {run}
      </bdi>,
    );
    last = start + run.length;
  }
  if (parts.length === 0) return text;
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}

// A help given as a string is translated; one given as an element (a text
// from the program, shown as written) is drawn as it is.
function help_content(t: (text: string) => string, help: string | ReactNode): ReactNode {
  return typeof help === "string" ? isolate_machine_runs(t(help)) : help;
}

export function SettingRow({ title, help, first, children }: { title: string; help?: string | ReactNode; first?: boolean; children?: ReactNode }) {
  const t = useTranslate();
  return (
    <>
      {!first && <Separator />}
      <div className="flex items-center justify-between gap-6 py-3.5">
        <div className="flex max-w-[60%] flex-col gap-1">
          <Label className="text-label">{t(title)}</Label>
          {help && <p className="text-body leading-snug text-muted-foreground">{help_content(t, help)}</p>}
        </div>
        <div className="shrink-0">{children}</div>
      </div>
    </>
  );
}

export function ChoiceTabs<V extends string>({
  value,
  options,
  onChange,
}: {
  value: V;
  options: readonly (readonly [V, string])[];
  onChange: (value: V) => void;
}) {
  const t = useTranslate();
  return (
    <Tabs value={value} onValueChange={(v) => onChange(v as V)}>
      <TabsList className="h-9">
        {options.map(([option, label]) => (
          <TabsTrigger key={option} value={option} className="px-3 py-1 text-body">
            {t(label)}
          </TabsTrigger>
        ))}
      </TabsList>
    </Tabs>
  );
}

function Help({ text }: { text?: string | ReactNode }) {
  const t = useTranslate();
  return text ? <p className="text-body text-muted-foreground">{help_content(t, text)}</p> : null;
}

// Addresses, ports, paths, keys and secrets read left to right in either
// language; free text follows its own first letters.
const MACHINE_TYPES = new Set(["password", "email", "url", "number", "tel"]);

export function TextField({
  label,
  value,
  onChange,
  placeholder,
  type = "text",
  mono,
  dir,
  help,
  error,
}: {
  label: string;
  value: string;
  onChange: (text: string) => void;
  placeholder?: string;
  type?: string;
  mono?: boolean;
  dir?: "ltr" | "auto";
  help?: string | ReactNode;
  error?: string | null;
}) {
  const t = useTranslate();
  const id = useId();
  const direction = dir ?? (mono || MACHINE_TYPES.has(type) ? "ltr" : "auto");
  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor={id} className="text-label">
        {t(label)}
      </Label>
      <Input
        id={id}
        type={type}
        dir={direction}
        value={value}
        placeholder={placeholder ? t(placeholder) : undefined}
        onChange={(e) => onChange(e.target.value)}
        className={cn(mono && "font-mono")}
        aria-invalid={error ? true : undefined}
      />
      {error ? (
        <p dir="auto" className="text-body text-destructive" data-as-written>
          {error}
        </p>
      ) : (
        <Help text={help} />
      )}
    </div>
  );
}

// What a number field passes on for the text typed into it: nothing for a
// value that is not a finite number, else the value rounded to a whole number
// (every setting behind these fields is one) and clamped to min..max. An
// emptied field reads as 0.
export function read_number_input(text: string, min: number, max: number): number | null {
  const value = text.trim() === "" ? 0 : Number(text);
  if (!Number.isFinite(value)) return null;
  return Math.min(max, Math.max(min, Math.round(value)));
}

export function NumberField({
  label,
  value,
  onChange,
  min,
  max,
  unit,
  help,
}: {
  label?: string;
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  unit?: string;
  help?: string;
}) {
  const t = useTranslate();
  const id = useId();
  return (
    <div className="flex flex-col gap-2">
      {label && (
        <Label htmlFor={id} className="text-label">
          {t(label)}
        </Label>
      )}
      {/* The value reads left to right in either language; its unit sits at
          the field's end side (the left in Persian, so that a right-to-left
          reader meets the number first), over the padding kept for it. */}
      <div className="relative">
        <Input
          id={id}
          type="number"
          dir="ltr"
          min={min}
          max={max}
          value={value}
          onChange={(e) => {
            const next = read_number_input(e.target.value, min, max);
            if (next !== null) onChange(next);
          }}
          className="tabular pr-12 font-mono rtl:pl-12 rtl:pr-3"
        />
        {unit && (
          <span className="pointer-events-none absolute end-3 top-1/2 -translate-y-1/2 text-xs text-muted-foreground">
            {t(unit)}
          </span>
        )}
      </div>
      <Help text={help} />
    </div>
  );
}

export function AreaField({
  label,
  value,
  onChange,
  placeholder,
  help,
}: {
  label: string;
  value: string;
  onChange: (text: string) => void;
  placeholder?: string;
  help?: string;
}) {
  const t = useTranslate();
  const id = useId();
  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor={id} className="text-label">
        {t(label)}
      </Label>
      <Textarea
        id={id}
        rows={5}
        dir="ltr"
        value={value}
        placeholder={placeholder ? t(placeholder) : undefined}
        onChange={(e) => onChange(e.target.value)}
        className="font-mono text-note"
      />
      <Help text={help} />
    </div>
  );
}
