// The catalogues' shape: the languages, their plural forms and the keys the
// English catalogue defines, which the other two must match.
import { en } from './en';

export const LANGUAGES = ['en', 'zh-Hans', 'zh-Hant'] as const;
export type Language = (typeof LANGUAGES)[number];

/** The plural categories each language distinguishes (what Intl.PluralRules reports). */
export const PLURAL_FORMS = {
  en: ['one', 'other'],
  'zh-Hans': ['other'],
  'zh-Hant': ['other'],
} as const satisfies Record<Language, readonly Intl.LDMLPluralRule[]>;

type English = typeof en;
/** Keys of plain messages, for t(). */
export type MessageKey = { [K in keyof English]: English[K] extends string ? K : never }[keyof English];
/** Keys of messages with a count, for tn(). */
export type PluralKey = Exclude<keyof English, MessageKey>;
/** One message's plural forms in a language: exactly that language's categories. */
export type PluralForms<L extends Language> = { readonly [C in (typeof PLURAL_FORMS)[L][number]]: string };
export type Catalogue<L extends Language = Language> = {
  readonly [K in keyof English]: English[K] extends string ? string : PluralForms<L>;
};
