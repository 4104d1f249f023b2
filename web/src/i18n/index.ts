// The message catalogue: every visible text in three languages. The English
// catalogue defines the keys; the other two must have exactly those keys, so a
// missing translation fails the type check.
import { en } from './en';
import { zhHans } from './zh-Hans';
import { zhHant } from './zh-Hant';

export type MessageKey = keyof typeof en;
export type Catalogue = { readonly [K in MessageKey]: string };

export const LANGUAGES = ['en', 'zh-Hans', 'zh-Hant'] as const;
export type Language = (typeof LANGUAGES)[number];

export const catalogues: Record<Language, Catalogue> = { en, 'zh-Hans': zhHans, 'zh-Hant': zhHant };

const STORAGE_KEY = 'brivel.language';

/** Picks the language from the browser's preferences. */
export function detectLanguage(preferred: readonly string[]): Language {
  for (const tag of preferred) {
    const lower = tag.toLowerCase();
    if (lower.startsWith('zh')) {
      if (lower.includes('hant') || lower.endsWith('-tw') || lower.endsWith('-hk') || lower.endsWith('-mo')) return 'zh-Hant';
      return 'zh-Hans';
    }
    if (lower.startsWith('en')) return 'en';
  }
  return 'en';
}

function initialLanguage(): Language {
  try {
    const saved = globalThis.localStorage?.getItem(STORAGE_KEY);
    if (saved && (LANGUAGES as readonly string[]).includes(saved)) return saved as Language;
  } catch {
    // Storage can be unavailable (private mode); fall back to the browser's choice.
  }
  const nav = globalThis.navigator;
  return detectLanguage(nav ? (nav.languages?.length ? nav.languages : [nav.language]) : []);
}

let current: Language = initialLanguage();
const listeners = new Set<(lang: Language) => void>();

export function language(): Language {
  return current;
}

export function setLanguage(lang: Language): void {
  current = lang;
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, lang);
  } catch {
    // Not remembered, but still switched for this page.
  }
  if (globalThis.document) globalThis.document.documentElement.lang = lang;
  for (const listener of listeners) listener(lang);
}

export function onLanguageChange(listener: (lang: Language) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The text for a key, with {name} placeholders replaced. */
export function t(key: MessageKey, params?: Record<string, string | number>): string {
  let text: string = catalogues[current][key];
  if (params) {
    text = text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
  }
  return text;
}

const ZERO_TIME = /^0001-01-01T/;

/** A stored time in the user's locale and time zone; "—" for an unset time. */
export function formatTime(value: string | null | undefined): string {
  if (!value || ZERO_TIME.test(value)) return '—';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return new Intl.DateTimeFormat(current, { dateStyle: 'medium', timeStyle: 'medium' }).format(date);
}
