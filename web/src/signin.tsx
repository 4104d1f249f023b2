import { useState } from 'preact/hooks';
import { api } from './api/client';
import { LanguagePicker } from './components/language';
import { ErrorBox } from './components/error';
import { Button, TextField } from './components/ui';
import { t } from './i18n';

export function SignIn({ onSignedIn }: { onSignedIn: () => void }) {
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  return (
    <main class="center">
      <form
        class="card narrow"
        onSubmit={async (e) => {
          e.preventDefault();
          setBusy(true);
          setError(null);
          try {
            await api.post('/auth/login', { password });
            setPassword('');
            onSignedIn();
          } catch (err) {
            setError(err);
          } finally {
            setBusy(false);
          }
        }}
      >
        <h1>
          <img src="/favicon.svg" alt="" width="28" height="28" /> {t('signin.title')}
        </h1>
        <p>{t('signin.intro')}</p>
        <TextField
          label={t('signin.password')}
          type="password"
          value={password}
          onInput={setPassword}
          required
          autoComplete="current-password"
        />
        {error !== null && <ErrorBox error={error} />}
        <div class="actions">
          <Button type="submit" kind="primary" busy={busy}>
            {t('signin.submit')}
          </Button>
        </div>
        <LanguagePicker />
      </form>
    </main>
  );
}
