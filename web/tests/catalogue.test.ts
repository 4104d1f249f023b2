import { afterEach, describe, expect, it } from 'vitest';
import { catalogues, detectLanguage, joinList, LANGUAGES, PLURAL_FORMS, setLanguage, tn } from '../src/i18n';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
/** Every text of an entry: the message itself, or each of its plural forms. */
const texts = (entry: string | Record<string, string>) => (typeof entry === 'string' ? [entry] : Object.values(entry));

describe('message catalogue', () => {
  const english = catalogues.en as Record<string, string | Record<string, string>>;
  const keys = Object.keys(english).sort();

  it.each(LANGUAGES)('%s has every key, no extra key, and the same placeholders', (lang) => {
    const other = catalogues[lang] as Record<string, string | Record<string, string>>;
    expect(Object.keys(other).sort()).toEqual(keys);
    for (const key of keys) {
      const want = placeholders(texts(english[key]!)[0]!);
      for (const text of texts(other[key]!)) {
        expect(text, key).not.toBe('');
        expect(placeholders(text), key).toEqual(want);
      }
    }
  });

  it.each(LANGUAGES)('%s gives every counted message exactly the plural forms the language uses', (lang) => {
    const categories = new Intl.PluralRules(lang).resolvedOptions().pluralCategories;
    expect([...PLURAL_FORMS[lang]].sort()).toEqual([...categories].sort());
    for (const [key, entry] of Object.entries(catalogues[lang] as Record<string, unknown>)) {
      if (typeof entry === 'string') continue;
      expect(Object.keys(entry as object).sort(), key).toEqual([...categories].sort());
      expect(placeholders((entry as Record<string, string>).other!), key).toContain('count');
    }
  });

  it('follows the browser language', () => {
    expect(detectLanguage(['zh-CN', 'en'])).toBe('zh-Hans');
    expect(detectLanguage(['zh-TW'])).toBe('zh-Hant');
    expect(detectLanguage(['zh-Hant-HK'])).toBe('zh-Hant');
    expect(detectLanguage(['fr-FR', 'en-GB'])).toBe('en');
    expect(detectLanguage(['de'])).toBe('en');
  });
});

describe('counted messages', () => {
  afterEach(() => setLanguage('en'));

  it('choose the plural form by count and format the number', () => {
    setLanguage('en');
    expect(tn('records.count', 0)).toBe('0 records');
    expect(tn('records.count', 1)).toBe('1 record');
    expect(tn('records.count', 2)).toBe('2 records');
    expect(tn('records.count', 5000)).toBe('5,000 records');
    expect(tn('providers.countMutations', 1)).toBe('1 journal entry');
    expect(joinList([tn('run.created', 1), tn('run.conflicts', 1), tn('run.errors', 3)])).toBe(
      '1 created, 1 conflict, 3 errors',
    );
    setLanguage('zh-Hans');
    expect(tn('records.count', 1)).toBe('共 1 条记录');
    expect(tn('records.count', 5000)).toBe('共 5,000 条记录');
    expect(joinList([tn('run.created', 1), tn('run.errors', 2)])).toBe('新建 1，错误 2');
  });
});
