// The message catalogue: every visible text in three languages. The English
// catalogue defines the keys; the other two must have exactly those keys, so a
// missing translation fails the type check.
//
// A message that contains a count is a set of plural forms, one per plural
// category of the language (English: one and other; Chinese: other only),
// chosen with Intl.PluralRules when the count is known.
import { en } from './en';
import { zhHans } from './zh-Hans';
import { zhHant } from './zh-Hant';

export {
  LANGUAGES,
  PLURAL_FORMS,
  type Catalogue,
  type Language,
  type MessageKey,
  type PluralForms,
  type PluralKey,
} from './catalogue';
import { LANGUAGES, type Catalogue, type Language, type MessageKey, type PluralKey } from './catalogue';

const english: Catalogue<'en'> = en;
export const catalogues: { [L in Language]: Catalogue<L> } = { en: english, 'zh-Hans': zhHans, 'zh-Hant': zhHant };

const STORAGE_KEY = 'brivel.language';

/** Picks the language from the browser's preferences. */
export function detectLanguage(preferred: readonly string[]): Language {
  for (const tag of preferred) {
    const lower = tag.toLowerCase();
    if (lower.startsWith('zh')) {
      if (lower.includes('hant') || lower.endsWith('-tw') || lower.endsWith('-hk') || lower.endsWith('-mo'))
        return 'zh-Hant';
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

type Params = Record<string, string | number>;

function fill(text: string, params: Params | undefined): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

/** The text for a key, with {name} placeholders replaced. */
export function t(key: MessageKey, params?: Params): string {
  return fill(catalogues[current][key], params);
}

const pluralRules = new Map<Language, Intl.PluralRules>();
const numberFormats = new Map<Language, Intl.NumberFormat>();

/** A count in the current language's digits and grouping ("5,000"). */
export function formatNumber(n: number): string {
  let format = numberFormats.get(current);
  if (!format) numberFormats.set(current, (format = new Intl.NumberFormat(current)));
  return format.format(n);
}

/**
 * The text for a message with a count: the plural form the current language
 * uses for that count, with {count} (formatted) and any other placeholders
 * replaced.
 */
export function tn(key: PluralKey, count: number, params?: Params): string {
  let rules = pluralRules.get(current);
  if (!rules) pluralRules.set(current, (rules = new Intl.PluralRules(current)));
  const forms = catalogues[current][key] as Partial<Record<Intl.LDMLPluralRule, string>> & { other: string };
  return fill(forms[rules.select(count)] ?? forms.other, { ...params, count: formatNumber(count) });
}

/** Joins phrases into one list in the current language ("a, b, c" or "a，b，c"). */
export function joinList(parts: readonly string[]): string {
  return parts.join(t('common.listSeparator'));
}

const ZERO_TIME = /^0001-01-01T/;

/** A stored time in the user's locale and time zone; "—" for an unset time. */
export function formatTime(value: string | null | undefined): string {
  if (!value || ZERO_TIME.test(value)) return '—';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return new Intl.DateTimeFormat(current, { dateStyle: 'medium', timeStyle: 'medium' }).format(date);
}
