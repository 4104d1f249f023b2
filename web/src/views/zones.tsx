import { useMemo, useState } from 'preact/hooks';
import { api } from '../api/client';
import type { ManagedRecord, Provider, RunResult, Zone } from '../api/types';
import { useAction, useLoad, useNotice } from '../components/data';
import { ErrorBox, renderError } from '../components/error';
import {
  Badge,
  Button,
  Checkbox,
  ConfirmDialog,
  Empty,
  Loading,
  NumberField,
  RowButton,
  rowLabel,
  Select,
  TextField,
  usePaged,
} from '../components/ui';
import { formatTime, t, tn } from '../i18n';
import { href } from '../router';
import type { ViewProps } from './props';

export function ZoneForm({
  zone,
  providers,
  fixedProvider,
  onDone,
  onCancel,
}: {
  zone?: Zone;
  providers: Provider[];
  fixedProvider?: string;
  onDone: (z: Zone) => void;
  onCancel?: () => void;
}) {
  const [providerId, setProviderId] = useState(zone?.provider_id ?? fixedProvider ?? providers[0]?.id ?? '');
  const [name, setName] = useState(zone?.name ?? '');
  const [prefix, setPrefix] = useState(zone?.record_prefix ?? '');
  const [ttl, setTtl] = useState(zone?.default_ttl ?? 0);
  const [enabled, setEnabled] = useState(zone?.enabled ?? true);
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    await action.run('save', async () => {
      onDone(
        zone
          ? await api.patch<Zone>(`/zones/${encodeURIComponent(zone.id)}`, {
              record_prefix: prefix,
              default_ttl: ttl,
              enabled,
            })
          : await api.post<Zone>('/zones', {
              provider_id: providerId,
              name,
              record_prefix: prefix,
              default_ttl: ttl,
              enabled,
            }),
      );
    });
  };
  return (
    <form class="card form" onSubmit={submit}>
      <h2>{zone ? t('zones.edit', { name: zone.name }) : t('zones.create')}</h2>
      {!zone && !fixedProvider && (
        <Select
          label={t('zones.provider')}
          value={providerId}
          onChange={setProviderId}
          required
          options={providers.map((p) => [p.id, p.name])}
        />
      )}
      {!zone && (
        <TextField
          label={t('zones.name')}
          value={name}
          onInput={setName}
          required
          placeholder="example.com"
          hint={t('zones.nameHint')}
        />
      )}
      <TextField label={t('zones.prefix')} value={prefix} onInput={setPrefix} hint={t('zones.prefixHint')} />
      <NumberField label={t('zones.ttl')} value={ttl} onInput={setTtl} hint={t('zones.ttlHint')} />
      <Checkbox label={t('common.enabled')} checked={enabled} onChange={setEnabled} />
      {action.busy === 'save' && !zone && (
        <p class="muted" role="status">
          {t('zones.verifying')}
        </p>
      )}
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

function recordState(r: ManagedRecord) {
  if (r.deletion_requested_at) return <Badge tone="warn">{t('records.deletionRequested')}</Badge>;
  if (r.pending_delete_at) return <Badge tone="warn">{t('records.pendingDelete')}</Badge>;
  if (r.stale_at) return <Badge tone="warn">{t('records.stale')}</Badge>;
  return <Badge tone="ok">{t('records.active')}</Badge>;
}

function ManagedRecords({ zoneId }: { zoneId: string }) {
  const zone = useLoad(() => api.get<Zone>(`/zones/${encodeURIComponent(zoneId)}`), [zoneId]);
  const list = useLoad(
    () => api.get<{ records: ManagedRecord[] }>(`/zones/${encodeURIComponent(zoneId)}/managed-records`),
    [zoneId],
  );
  const [filter, setFilter] = useState('');
  const [pending, setPending] = useState<{ record: ManagedRecord; what: 'force-delete' | 'restore' } | null>(null);
  const result = useNotice();
  const filtered = useMemo(() => {
    const all = list.data?.records ?? [];
    const f = filter.trim().toLowerCase();
    return f ? all.filter((r) => r.name.toLowerCase().includes(f) || r.value.toLowerCase().includes(f)) : all;
  }, [list.data, filter]);
  const { rows, pager } = usePaged(filtered, { reset: filter });
  return (
    <section>
      <p>
        <a href="#/zones">{t('zones.back')}</a>
      </p>
      <h1>{zone.data ? zone.data.name : t('zones.records')}</h1>
      {zone.error !== null && <ErrorBox error={zone.error} />}
      <h2>{t('zones.records')}</h2>
      <p class="lead">{t('zones.recordsIntro')}</p>
      <div aria-live="polite">{result.text && <p class="notice">{result.text}</p>}</div>
      {list.error !== null && <ErrorBox error={list.error} />}
      {list.loading && !list.data && <Loading />}
      {list.data && (
        <>
          <TextField label={t('common.filter')} value={filter} onInput={setFilter} />
          <p class="muted">{tn('records.count', filtered.length)}</p>
          {filtered.length === 0 ? (
            <Empty>{t('zones.noRecords')}</Empty>
          ) : (
            <div class="table-wrap">
              <table>
                <thead>
                  <tr>
                    <th scope="col">{t('records.name')}</th>
                    <th scope="col">{t('records.type')}</th>
                    <th scope="col">{t('records.value')}</th>
                    <th scope="col">{t('common.status')}</th>
                    <th scope="col">{t('records.lastApplied')}</th>
                    <th scope="col">{t('records.deleteEligible')}</th>
                    <th scope="col">{t('common.actions')}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((r) => (
                    <tr key={r.id}>
                      <td class="mono">{r.name}</td>
                      <td>{r.type}</td>
                      <td class="mono">{r.value}</td>
                      <td>{recordState(r)}</td>
                      <td>{formatTime(r.last_applied_at)}</td>
                      <td>{formatTime(r.delete_eligible_at)}</td>
                      <td class="row-actions">
                        {r.can_restore && (
                          <RowButton
                            row={`${r.name} ${r.type}`}
                            onClick={() => setPending({ record: r, what: 'restore' })}
                          >
                            {t('records.restore')}
                          </RowButton>
                        )}
                        {r.can_force_delete && (
                          <RowButton
                            row={`${r.name} ${r.type}`}
                            kind="danger"
                            onClick={() => setPending({ record: r, what: 'force-delete' })}
                          >
                            {t('records.forceDelete')}
                          </RowButton>
                        )}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
          {pager}
        </>
      )}
      <ConfirmDialog
        open={pending !== null}
        renderError={renderError}
        onClose={() => setPending(null)}
        danger={pending?.what === 'force-delete'}
        title={pending?.what === 'restore' ? t('records.restoreTitle') : t('records.forceDeleteTitle')}
        confirmLabel={pending?.what === 'restore' ? t('records.restore') : t('records.forceDelete')}
        onConfirm={async () => {
          if (!pending) return;
          const answer = await api.post<RunResult | { status: string }>(
            `/zones/${encodeURIComponent(zoneId)}/managed-records/${encodeURIComponent(pending.record.id)}/${pending.what}`,
            { confirm: true },
          );
          const deleted = 'deleted_count' in answer ? answer.deleted_count : null;
          result.show(() => (deleted !== null ? tn('records.forceDeleted', deleted) : t('records.restored')));
          list.reload();
        }}
      >
        <p>
          {pending?.what === 'restore'
            ? t('records.restoreBody', { name: pending?.record.name ?? '' })
            : t('records.forceDeleteBody', { name: pending?.record.name ?? '' })}
        </p>
      </ConfirmDialog>
    </section>
  );
}

export default function ZonesView({ route }: ViewProps) {
  const zoneId = route.path[1];
  const zones = useLoad(() => api.get<{ zones: Zone[] }>('/zones'));
  const providers = useLoad(() => api.get<{ providers: Provider[] }>('/providers'));
  const [editing, setEditing] = useState<Zone | 'new' | null>(null);
  const [deleting, setDeleting] = useState<Zone | null>(null);
  if (zoneId) return <ManagedRecords zoneId={zoneId} />;
  const providerName = (id: string) => providers.data?.providers.find((p) => p.id === id)?.name ?? id;
  // The same domain can be a zone at two providers, so a row is named by both.
  const zoneRow = (z: Zone) => `${z.name} (${providerName(z.provider_id)})`;
  return (
    <section>
      <div class="title-row">
        <h1>{t('nav.zones')}</h1>
        <Button kind="primary" disabled={!providers.data?.providers.length} onClick={() => setEditing('new')}>
          {t('zones.create')}
        </Button>
      </div>
      <p class="lead">{t('zones.intro')}</p>
      {providers.data && providers.data.providers.length === 0 && (
        <p class="notice">
          {t('zones.needProvider')} <a href="#/providers">{t('nav.providers')}</a>
        </p>
      )}
      {editing && providers.data && (
        <ZoneForm
          zone={editing === 'new' ? undefined : editing}
          providers={providers.data.providers}
          onCancel={() => setEditing(null)}
          onDone={() => {
            setEditing(null);
            zones.reload();
          }}
        />
      )}
      {zones.error !== null && <ErrorBox error={zones.error} />}
      {zones.loading && !zones.data && <Loading />}
      {zones.data && zones.data.zones.length === 0 && <Empty>{t('zones.empty')}</Empty>}
      {zones.data && zones.data.zones.length > 0 && (
        <div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th scope="col">{t('zones.name')}</th>
                <th scope="col">{t('zones.provider')}</th>
                <th scope="col">{t('zones.prefix')}</th>
                <th scope="col">{t('zones.ttl')}</th>
                <th scope="col">{t('common.status')}</th>
                <th scope="col">{t('common.actions')}</th>
              </tr>
            </thead>
            <tbody>
              {zones.data.zones.map((z) => (
                <tr key={z.id}>
                  <td>
                    <a href={href('zones', z.id)}>{z.name}</a>
                  </td>
                  <td>{providerName(z.provider_id)}</td>
                  <td class="mono">{z.record_prefix || '—'}</td>
                  <td>{z.default_ttl || t('zones.ttlAuto')}</td>
                  <td>
                    {z.enabled ? (
                      <Badge tone="ok">{t('common.enabled')}</Badge>
                    ) : (
                      <Badge tone="muted">{t('common.disabled')}</Badge>
                    )}
                  </td>
                  <td class="row-actions">
                    <a
                      class="btn plain"
                      href={href('zones', z.id)}
                      aria-label={rowLabel(t('zones.records'), zoneRow(z))}
                    >
                      {t('zones.records')}
                    </a>
                    <RowButton row={zoneRow(z)} onClick={() => setEditing(z)}>
                      {t('common.edit')}
                    </RowButton>
                    <RowButton row={zoneRow(z)} kind="danger" onClick={() => setDeleting(z)}>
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
        title={t('zones.deleteTitle')}
        confirmLabel={t('common.delete')}
        renderError={renderError}
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          if (!deleting) return;
          await api.del(`/zones/${encodeURIComponent(deleting.id)}`);
          zones.reload();
        }}
      >
        <p>{t('zones.deleteBody', { name: deleting?.name ?? '' })}</p>
      </ConfirmDialog>
    </section>
  );
}
