import { useState } from 'preact/hooks';
import { api } from '../api/client';
import type { UpdateStatus } from '../api/types';
import { useAction, useLoad } from '../components/data';
import { ErrorBox } from '../components/error';
import { Button, TextField } from '../components/ui';
import { formatTime, t } from '../i18n';
import { passwordProblem } from '../password';
import type { ViewProps } from './props';

export default function SettingsView(_: ViewProps) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [done, setDone] = useState(false);
  const action = useAction();
  const version = useLoad(() => api.get<{ version: string }>('/version'));
  const updates = useLoad(() => api.get<UpdateStatus>('/updates/status'));
  const [tried, setTried] = useState(false);
  const mismatch = repeat !== '' && next !== repeat;
  const problem = passwordProblem(next);
  return (
    <section>
      <h1>{t('nav.settings')}</h1>
      <form
        class="card form"
        noValidate
        onSubmit={async (e) => {
          e.preventDefault();
          setTried(true);
          if (mismatch || problem || next !== repeat) return;
          setDone(false);
          const ok = await action.run('password', () =>
            api.post('/auth/password', { current_password: current, new_password: next }),
          );
          if (ok) {
            setCurrent('');
            setNext('');
            setRepeat('');
            setTried(false);
            setDone(true);
          }
        }}
      >
        <h2>{t('settings.password')}</h2>
        <TextField
          label={t('settings.current')}
          type="password"
          value={current}
          onInput={setCurrent}
          required
          autoComplete="current-password"
        />
        <TextField
          label={t('settings.new')}
          type="password"
          value={next}
          onInput={setNext}
          required
          autoComplete="new-password"
          hint={t('setup.passwordHint')}
        />
        <TextField
          label={t('settings.repeat')}
          type="password"
          value={repeat}
          onInput={setRepeat}
          required
          autoComplete="new-password"
        />
        {tried && problem && (
          <p class="bad-text" role="alert">
            {t(problem)}
          </p>
        )}
        {mismatch && (
          <p class="bad-text" role="alert">
            {t('settings.mismatch')}
          </p>
        )}
        {done && (
          <p class="notice" role="status">
            {t('settings.changed')}
          </p>
        )}
        {action.error !== null && action.busy === null && <ErrorBox error={action.error} />}
        <div class="actions">
          <Button type="submit" kind="primary" busy={action.busy === 'password'} disabled={mismatch}>
            {t('settings.change')}
          </Button>
        </div>
      </form>
      <div class="card">
        <h2>{t('settings.about')}</h2>
        <p>
          {t('settings.version')}
          {t('common.colon')}
          <strong>{version.data?.version ?? '—'}</strong>
        </p>
        {updates.error !== null && <ErrorBox error={updates.error} />}
        {updates.data && (
          <p>
            {updates.data.latest_version && updates.data.latest_version !== updates.data.current_version
              ? t('dashboard.updateAvailable', { version: updates.data.latest_version })
              : t('dashboard.upToDate')}{' '}
            {updates.data.checked_at && (
              <span class="muted">{t('dashboard.checkedAt', { time: formatTime(updates.data.checked_at) })}</span>
            )}
          </p>
        )}
        <Button
          busy={action.busy === 'check'}
          onClick={async () => {
            await action.run('check', () => api.post<UpdateStatus>('/updates/check'));
            updates.reload();
          }}
        >
          {t('settings.checkUpdates')}
        </Button>
      </div>
    </section>
  );
}
