import { useCallback, useSyncExternalStore } from "react";
import { current_language, sentence_number, subscribe_language, translate, type Language } from "./language";

// The language in force; the component is drawn again when it changes.
export function useLanguage(): Language {
  return useSyncExternalStore(subscribe_language, current_language, current_language);
}

export type Translate = (text: string) => string;

// `translate` bound to the language in force. Every screen takes its
// translate function from here.
export function useTranslate(): Translate {
  const language = useLanguage();
  return useCallback((text: string) => translate(language, text), [language]);
}

// A number written into a sentence, in the digits of the language in force.
export function useNumber(): (value: number | string) => string {
  const language = useLanguage();
  return useCallback((value: number | string) => sentence_number(language, value), [language]);
}
