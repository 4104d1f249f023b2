import { Select } from './ui';
import { LANGUAGES, language, setLanguage, t, type Language } from '../i18n';

const LANGUAGE_NAMES: Record<Language, string> = { en: 'English', 'zh-Hans': '简体中文', 'zh-Hant': '繁體中文' };

export function LanguagePicker() {
  return (
    <div class="lang">
      <Select
        label={t('app.language')}
        value={language()}
        onChange={(v) => setLanguage(v as Language)}
        options={LANGUAGES.map((l) => [l, LANGUAGE_NAMES[l]])}
      />
    </div>
  );
}
