import { useState } from 'preact/hooks';
import { api } from '../api/client';
import type { Source, WanConfig } from '../api/types';
import { useAction, useLoad, useNotice } from '../components/data';
import { ErrorBox, renderError } from '../components/error';
import {
  Badge,
  Button,
  Checkbox,
  ConfirmDialog,
  Empty,
  Loading,
  RowButton,
  Select,
  TextArea,
  TextField,
} from '../components/ui';
import { formatTime, t, tn } from '../i18n';
import { resultText } from '../components/status';
import type { ViewProps } from './props';

/** Address-echo endpoints offered for a new WAN source; the user may change them. */
export const SUGGESTED_IPV4 = ['https://api.ipify.org', 'https://ipv4.icanhazip.com'];
export const SUGGESTED_IPV6 = ['https://api6.ipify.org', 'https://ipv6.icanhazip.com'];

const lines = (text: string) =>
  text
    .split('\n')
    .map((s) => s.trim())
    .filter((s) => s !== '');

export function syncBadge(s: Source) {
  if (!s.last_sync_at) return <Badge tone="muted">{t('sources.neverSynced')}</Badge>;
  const status = s.last_sync_status;
  if (s.last_error || (status && status !== 'ok' && status !== 'succeeded')) {
    return <Badge tone="bad">{status ? resultText(status) : t('common.failed')}</Badge>;
  }
  return <Badge tone="ok">{status ? resultText(status) : t('common.ok')}</Badge>;
}

/** Creates a source, or edits one when `source` is given. */
export function SourceForm({
  source,
  fixedType,
  onDone,
  onCancel,
}: {
  source?: Source;
  fixedType?: 'wan-ip' | 'tailscale';
  onDone: (s: Source) => void;
  onCancel?: () => void;
}) {
  const [type, setType] = useState<string>(source?.type ?? fixedType ?? 'wan-ip');
  const [name, setName] = useState(source?.name ?? '');
  const [enabled, setEnabled] = useState(source?.enabled ?? true);
  const [tailnet, setTailnet] = useState(source?.tailnet ?? '');
  const [apiKey, setApiKey] = useState('');
  const cfg = source?.config;
  const [v4, setV4] = useState(cfg?.ipv4.enabled ?? true);
  const [v6, setV6] = useState(cfg?.ipv6.enabled ?? false);
  const [v4urls, setV4urls] = useState((cfg?.ipv4.api_urls ?? SUGGESTED_IPV4).join('\n'));
  const [v6urls, setV6urls] = useState((cfg?.ipv6.api_urls ?? SUGGESTED_IPV6).join('\n'));
  const action = useAction();

  const submit = async (e: Event) => {
    e.preventDefault();
    const body: Record<string, unknown> = { name, enabled };
    if (type === 'wan-ip') {
      const config: WanConfig = {
        ipv4: { enabled: v4, api_urls: lines(v4urls) },
        ipv6: { enabled: v6, api_urls: lines(v6urls) },
      };
      body.config = config;
    } else {
      body.tailnet = tailnet;
      if (!source || apiKey !== '') body.api_key = apiKey;
    }
    await action.run('save', async () => {
      const saved = source
        ? await api.patch<Source>(`/sources/${encodeURIComponent(source.id)}`, body)
        : await api.post<Source>('/sources', { ...body, type });
      onDone(saved);
    });
  };

  return (
    <form class="card form" onSubmit={submit}>
      <h2>{source ? t('sources.edit') : t('sources.create')}</h2>
      {!source && !fixedType && (
        <Select
          label={t('sources.type')}
          value={type}
          onChange={setType}
          options={[
            ['wan-ip', t('sources.typeWan')],
            ['tailscale', t('sources.typeTailscale')],
          ]}
        />
      )}
      <TextField label={t('common.name')} value={name} onInput={setName} required />
      {type === 'wan-ip' ? (
        <>
          <Checkbox label={t('sources.ipv4')} checked={v4} onChange={setV4} />
          <TextArea label={t('sources.ipv4Urls')} value={v4urls} onInput={setV4urls} hint={t('sources.urlsHint')} />
          <Checkbox label={t('sources.ipv6')} checked={v6} onChange={setV6} />
          <TextArea label={t('sources.ipv6Urls')} value={v6urls} onInput={setV6urls} hint={t('sources.urlsHint')} />
        </>
      ) : (
        <>
          <TextField
            label={t('sources.tailnet')}
            value={tailnet}
            onInput={setTailnet}
            required
            hint={t('sources.tailnetHint')}
          />
          <TextField
            label={t('sources.apiKey')}
            type="password"
            value={apiKey}
            onInput={setApiKey}
            required={!source}
            autoComplete="off"
            hint={source?.credential_configured ? t('common.secretKeep') : undefined}
          />
        </>
      )}
      <Checkbox label={t('common.enabled')} checked={enabled} onChange={setEnabled} />
      {action.error !== null && <ErrorBox error={action.error} />}
      <div class="actions">
        {onCancel && <Button onClick={onCancel}>{t('common.cancel')}</Button>}
        <Button type="submit" kind="primary" busy={action.busy === 'save'}>
          {t('common.save')}
        </Button>
      </div>
    </form>
  );
}

export default function SourcesView(_: ViewProps) {
  const list = useLoad(() => api.get<{ sources: Source[] }>('/sources'));
  const [editing, setEditing] = useState<Source | 'new' | null>(null);
  const [deleting, setDeleting] = useState<Source | null>(null);
  const notice = useNotice();
  const action = useAction();

  const run = async (s: Source, what: 'test' | 'sync') => {
    notice.clear();
    const ok = await action.run(`${what}:${s.id}`, () => api.post(`/sources/${encodeURIComponent(s.id)}/${what}`));
    if (ok) notice.show(() => t(what === 'test' ? 'sources.testOk' : 'sources.syncOk', { name: s.name }));
    if (what === 'sync') list.reload();
  };

  return (
    <section>
      <div class="title-row">
        <h1>{t('nav.sources')}</h1>
        <Button kind="primary" onClick={() => setEditing('new')}>
          {t('sources.create')}
        </Button>
      </div>
      <p class="lead">{t('sources.intro')}</p>
      {editing && (
        <SourceForm
          source={editing === 'new' ? undefined : editing}
          onCancel={() => setEditing(null)}
          onDone={() => {
            setEditing(null);
            list.reload();
          }}
        />
      )}
      <div aria-live="polite">{notice.text && <p class="notice">{notice.text}</p>}</div>
      {action.error !== null && <ErrorBox error={action.error} />}
      {list.error !== null && <ErrorBox error={list.error} />}
      {list.loading && !list.data && <Loading />}
      {list.data && list.data.sources.length === 0 && <Empty>{t('sources.empty')}</Empty>}
      {list.data && list.data.sources.length > 0 && (
        <div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th scope="col">{t('common.name')}</th>
                <th scope="col">{t('sources.type')}</th>
                <th scope="col">{t('sources.address')}</th>
                <th scope="col">{t('sources.lastSync')}</th>
                <th scope="col">{t('common.actions')}</th>
              </tr>
            </thead>
            <tbody>
              {list.data.sources.map((s) => (
                <tr key={s.id}>
                  <td>
                    {s.name} {!s.enabled && <Badge tone="muted">{t('common.disabled')}</Badge>}
                  </td>
                  <td>{s.type === 'wan-ip' ? t('sources.typeWan') : t('sources.typeTailscale')}</td>
                  <td>
                    {s.type === 'wan-ip' ? (
                      [s.public_address?.ipv4, s.public_address?.ipv6].filter(Boolean).join(', ') || '—'
                    ) : (
                      <a href={`#/nodes?source_id=${encodeURIComponent(s.id)}`}>
                        {tn('sources.nodes', s.node_count ?? 0)}
                      </a>
                    )}
                  </td>
                  <td>
                    {syncBadge(s)} <span class="muted">{formatTime(s.last_sync_at)}</span>
                    {s.last_error && <div class="small bad-text">{s.last_error}</div>}
                  </td>
                  <td class="row-actions">
                    <RowButton row={s.name} busy={action.busy === `test:${s.id}`} onClick={() => void run(s, 'test')}>
                      {t('common.test')}
                    </RowButton>
                    <RowButton row={s.name} busy={action.busy === `sync:${s.id}`} onClick={() => void run(s, 'sync')}>
                      {t('sources.syncNow')}
                    </RowButton>
                    <RowButton row={s.name} onClick={() => setEditing(s)}>
                      {t('common.edit')}
                    </RowButton>
                    <RowButton row={s.name} kind="danger" onClick={() => setDeleting(s)}>
                      {t('common.delete')}
                    </RowButton>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <ConfirmDialog
        open={deleting !== null}
        title={t('sources.deleteTitle')}
        confirmLabel={t('common.delete')}
        onClose={() => setDeleting(null)}
        renderError={renderError}
        onConfirm={async () => {
          if (!deleting) return;
          await api.del(`/sources/${encodeURIComponent(deleting.id)}`);
          list.reload();
        }}
      >
        <p>{t('sources.deleteBody', { name: deleting?.name ?? '' })}</p>
      </ConfirmDialog>
    </section>
  );
}
