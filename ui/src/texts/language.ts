// The page's two languages. Screens write their texts in English and pass
// them through `translate`; Persian looks them up in FA_TEXTS, exactly as
// written. Texts from the program arrive in English and are shown as they are.
import { FA_TEXTS } from "./fa";

export type Language = "en" | "fa";

export const TEXT_DIRECTION: Record<Language, "ltr" | "rtl"> = { en: "ltr", fa: "rtl" };
export const LANGUAGE_KEY = "corbellane.language";

const DICTIONARIES: Record<Language, Readonly<Record<string, string>>> = { en: {}, fa: FA_TEXTS };

export function translate(language: Language, text: string): string {
  const dictionary = DICTIONARIES[language];
  return Object.prototype.hasOwnProperty.call(dictionary, text) ? dictionary[text] : text;
}

// The Persian page writes the numbers of its sentences in Persian digits,
// those of its dictionary and those it fills in at run time alike (attempt
// counts, minutes, versions). Figures in the monospaced face, addresses,
// ports and anything a user types or copies keep the digits 0-9.
const PERSIAN_DIGITS = "۰۱۲۳۴۵۶۷۸۹";

export function sentence_number(language: Language, value: number | string): string {
  const text = String(value);
  return language === "fa" ? text.replace(/[0-9]/g, (d) => PERSIAN_DIGITS[Number(d)]) : text;
}

// Where the first language comes from, so tests can stand in for the web view.
export type LanguageSources = {
  storage?: () => Storage | null | undefined;
  preferred?: () => string | null | undefined;
};

const default_sources: Required<LanguageSources> = {
  storage: () => (typeof localStorage === "undefined" ? null : localStorage),
  preferred: () => (typeof navigator === "undefined" ? null : navigator.language),
};

// The stored choice, else the web view's preferred language, else English.
export function detect_language(sources: LanguageSources = {}): Language {
  const { storage, preferred } = { ...default_sources, ...sources };
  try {
    const stored = storage()?.getItem(LANGUAGE_KEY);
    if (stored === "fa" || stored === "en") return stored;
  } catch {
    // a storage that refuses to read counts as nothing stored
  }
  try {
    if ((preferred() ?? "").toLowerCase().startsWith("fa")) return "fa";
  } catch {
    // no preferred language
  }
  return "en";
}

let current: Language = detect_language();
const listeners = new Set<(language: Language) => void>();

export function current_language(): Language {
  return current;
}

export function apply_language(language: Language): void {
  if (typeof document === "undefined") return;
  document.documentElement.lang = language;
  document.documentElement.dir = TEXT_DIRECTION[language];
}

export function set_language(language: Language, storage: () => Storage | null | undefined = default_sources.storage): void {
  if (language === current) return;
  current = language;
  try {
    storage()?.setItem(LANGUAGE_KEY, language);
  } catch {
    // a refused write keeps the choice for this run only
  }
  apply_language(language);
  for (const listener of [...listeners]) listener(language);
}

export function subscribe_language(listener: (language: Language) => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
