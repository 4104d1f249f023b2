import { useState } from 'preact/hooks';
import { api } from '../api/client';
import { knownProviderTypes, loadProviderTypes, providerInputs } from '../api/provider_types';
import { DEFAULT_CONTACT_EMAIL, type Provider, type ProviderDeletePreview } from '../api/types';
import { useAction, useLoad, useNotice } from '../components/data';
import { ErrorBox } from '../components/error';
import { Badge, Button, Checkbox, Dialog, Empty, Loading, RowButton, Select, TextField } from '../components/ui';
import { t, tn, type MessageKey, type PluralKey } from '../i18n';
import type { ViewProps } from './props';

export function providerTypeName(type: string): string {
  const key = `ptype.${type}` as MessageKey;
  const text = t(key);
  return text === undefined ? (knownProviderTypes().find((p) => p.key === type)?.display_name ?? type) : text;
}

export function ProviderForm({
  provider,
  onDone,
  onCancel,
}: {
  provider?: Provider;
  onDone: (p: Provider) => void;
  onCancel?: () => void;
}) {
  const [chosenType, setType] = useState(provider?.type ?? '');
  const [name, setName] = useState(provider?.name ?? '');
  const [accessId, setAccessId] = useState('');
  const [secret, setSecret] = useState('');
  const [domain, setDomain] = useState('');
  const [prefix, setPrefix] = useState('');
  const [contactEmail, setContactEmail] = useState(provider?.contact_email ?? '');
  const [enabled, setEnabled] = useState(provider?.enabled ?? true);
  const action = useAction();
  // The types, their credential fields and labels come from the server.
  const types = useLoad(() => loadProviderTypes());
  // Until one is chosen, the form starts on the first type the server lists.
  const type = chosenType !== '' ? chosenType : (types.data?.[0]?.key ?? '');
  const inputs = providerInputs(types.data?.find((p) => p.key === type));
  const registrar = inputs.requiresZone;
  const takesContactEmail = inputs.contactEmail;

  const submit = async (e: Event) => {
    e.preventDefault();
    await action.run('save', async () => {
      if (provider) {
        const body: Record<string, unknown> = { name, enabled };
        if (inputs.accessId && accessId !== '') body.id = accessId;
        if (secret !== '') body.api_token = secret;
        // Sent only when changed; an empty one clears the stored address.
        if (takesContactEmail && contactEmail.trim() !== (provider.contact_email ?? ''))
          body.contact_email = contactEmail;
        onDone(await api.patch<Provider>(`/providers/${encodeURIComponent(provider.id)}`, body));
      } else {
        const body: Record<string, unknown> = { name, type, api_token: secret, enabled };
        if (inputs.accessId) body.id = accessId;
        if (registrar) {
          body.domain = domain;
          body.record_prefix = prefix;
        }
        if (takesContactEmail && contactEmail !== '') body.contact_email = contactEmail;
        onDone(await api.post<Provider>('/providers', body));
      }
    });
  };

  return (
    <form class="card form" onSubmit={submit}>
      <h2>{provider ? t('providers.edit') : t('providers.create')}</h2>
      {types.error !== null && <ErrorBox error={types.error} />}
      {types.loading && !types.data && <Loading />}
      {types.data && (
        <>
          {!provider && (
            <Select
              label={t('providers.type')}
              value={type}
              onChange={setType}
              options={types.data.map((p) => [p.key, providerTypeName(p.key)])}
            />
          )}
          <TextField label={t('common.name')} value={name} onInput={setName} required />
          {inputs.accessId && (
            <TextField
              label={t(inputs.accessId)}
              value={accessId}
              onInput={setAccessId}
              required={!provider}
              autoComplete="off"
              hint={provider ? t('common.secretKeep') : undefined}
            />
          )}
          <TextField
            label={t(inputs.secret)}
            type="password"
            value={secret}
            onInput={setSecret}
            required={!provider}
            autoComplete="off"
            hint={provider ? t('common.secretKeep') : undefined}
          />
          {registrar && !provider && (
            <>
              <TextField
                label={t('providers.domain')}
                value={domain}
                onInput={setDomain}
                required
                hint={t('providers.domainHint')}
              />
              <TextField label={t('zones.prefix')} value={prefix} onInput={setPrefix} hint={t('zones.prefixHint')} />
            </>
          )}
          {takesContactEmail && (
            <TextField
              label={t('providers.contactEmail')}
              type="email"
              value={contactEmail}
              onInput={setContactEmail}
              autoComplete="email"
              hint={t('providers.contactEmailHint', { address: DEFAULT_CONTACT_EMAIL })}
            />
          )}
          <Checkbox label={t('common.enabled')} checked={enabled} onChange={setEnabled} />
        </>
      )}
      {action.error !== null && <ErrorBox error={action.error} />}
      <div class="actions">
        {onCancel && <Button onClick={onCancel}>{t('common.cancel')}</Button>}
        <Button type="submit" kind="primary" disabled={!types.data} busy={action.busy === 'save'}>
          {t('common.save')}
        </Button>
      </div>
    </form>
  );
}

const PREVIEW_KEYS: [keyof ProviderDeletePreview, PluralKey][] = [
  ['zones', 'providers.countZones'],
  ['ddns_records', 'providers.countDdns'],
  ['node_publications', 'providers.countPublications'],
  ['managed_records', 'providers.countManaged'],
  ['reconcile_actions', 'providers.countActions'],
  ['reconcile_mutations', 'providers.countMutations'],
  ['terminal_failures', 'providers.countFailures'],
];

function DeleteProvider({
  provider,
  onClose,
  onDeleted,
}: {
  provider: Provider;
  onClose: () => void;
  onDeleted: () => void;
}) {
  const preview = useLoad(
    () => api.get<ProviderDeletePreview>(`/providers/${encodeURIComponent(provider.id)}/delete-preview`),
    [provider.id],
  );
  const action = useAction();
  const total = preview.data ? PREVIEW_KEYS.reduce((n, [k]) => n + preview.data![k], 0) : 0;
  return (
    <Dialog open title={t('providers.deleteTitle', { name: provider.name })} onClose={onClose}>
      {preview.loading && <Loading />}
      {preview.error !== null && <ErrorBox error={preview.error} />}
      {preview.data &&
        (total === 0 ? (
          <p>{t('providers.deleteNothing')}</p>
        ) : (
          <>
            <p>{t('providers.deleteCascade')}</p>
            <ul class="counts">
              {PREVIEW_KEYS.map(([k, label]) => (
                <li key={k}>{tn(label, preview.data![k])}</li>
              ))}
            </ul>
          </>
        ))}
      {action.error !== null && <ErrorBox error={action.error} />}
      <div class="actions">
        <Button onClick={onClose}>{t('common.cancel')}</Button>
        <Button
          kind="danger"
          disabled={!preview.data}
          busy={action.busy === 'delete'}
          onClick={async () => {
            const ok = await action.run('delete', () =>
              api.del(`/providers/${encodeURIComponent(provider.id)}`, total > 0 ? { cascade: 'true' } : undefined),
            );
            if (ok) onDeleted();
          }}
        >
          {total > 0 ? t('providers.deleteAll') : t('common.delete')}
        </Button>
      </div>
    </Dialog>
  );
}

export default function ProvidersView(_: ViewProps) {
  const list = useLoad(() => api.get<{ providers: Provider[] }>('/providers'));
  const [editing, setEditing] = useState<Provider | 'new' | null>(null);
  const [deleting, setDeleting] = useState<Provider | null>(null);
  const notice = useNotice();
  const action = useAction();

  return (
    <section>
      <div class="title-row">
        <h1>{t('nav.providers')}</h1>
        <Button kind="primary" onClick={() => setEditing('new')}>
          {t('providers.create')}
        </Button>
      </div>
      <p class="lead">{t('providers.intro')}</p>
      {editing && (
        <ProviderForm
          provider={editing === 'new' ? undefined : editing}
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
      {list.data && list.data.providers.length === 0 && <Empty>{t('providers.empty')}</Empty>}
      {list.data && list.data.providers.length > 0 && (
        <div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th scope="col">{t('common.name')}</th>
                <th scope="col">{t('providers.type')}</th>
                <th scope="col">{t('common.status')}</th>
                <th scope="col">{t('common.actions')}</th>
              </tr>
            </thead>
            <tbody>
              {list.data.providers.map((p) => (
                <tr key={p.id}>
                  <td>{p.name}</td>
                  <td>{providerTypeName(p.type)}</td>
                  <td>
                    {p.enabled ? (
                      <Badge tone="ok">{t('common.enabled')}</Badge>
                    ) : (
                      <Badge tone="muted">{t('common.disabled')}</Badge>
                    )}{' '}
                    {!p.credential_configured && <Badge tone="warn">{t('providers.noCredential')}</Badge>}
                  </td>
                  <td class="row-actions">
                    <RowButton
                      row={p.name}
                      busy={action.busy === `test:${p.id}`}
                      onClick={async () => {
                        notice.clear();
                        const ok = await action.run(`test:${p.id}`, () =>
                          api.post(`/providers/${encodeURIComponent(p.id)}/test`),
                        );
                        if (ok) notice.show(() => t('providers.testOk', { name: p.name }));
                      }}
                    >
                      {t('common.test')}
                    </RowButton>
                    <RowButton row={p.name} onClick={() => setEditing(p)}>
                      {t('common.edit')}
                    </RowButton>
                    <RowButton row={p.name} kind="danger" onClick={() => setDeleting(p)}>
                      {t('common.delete')}
                    </RowButton>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {deleting && (
        <DeleteProvider
          provider={deleting}
          onClose={() => setDeleting(null)}
          onDeleted={() => {
            setDeleting(null);
            list.reload();
          }}
        />
      )}
    </section>
  );
}
