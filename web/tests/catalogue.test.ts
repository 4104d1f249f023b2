import { describe, expect, it } from 'vitest';
import { catalogues, detectLanguage, LANGUAGES } from '../src/i18n';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('message catalogue', () => {
  const english = catalogues.en;
  const keys = Object.keys(english).sort();

  it.each(LANGUAGES.filter((l) => l !== 'en'))('%s has every key, no extra key, and the same placeholders', (lang) => {
    const other = catalogues[lang] as Record<string, string>;
    expect(Object.keys(other).sort()).toEqual(keys);
    for (const key of keys) {
      expect(other[key], key).not.toBe('');
      expect(placeholders(other[key] ?? ''), key).toEqual(placeholders((english as Record<string, string>)[key] ?? ''));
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
