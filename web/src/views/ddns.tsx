import { useState } from 'preact/hooks';
import { api } from '../api/client';
import type { DDNSRecord, RunResult, Source, Zone } from '../api/types';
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
  Select,
  TextField,
  usePaged,
} from '../components/ui';
import { formatTime, joinList, t, tn, type MessageKey } from '../i18n';
import { resultText } from '../components/status';
import type { ViewProps } from './props';

export function DDNSForm({
  record,
  sources,
  zones,
  onDone,
  onCancel,
}: {
  record?: DDNSRecord;
  sources: Source[];
  zones: Zone[];
  onDone: (r: DDNSRecord) => void;
  onCancel?: () => void;
}) {
  const wan = sources.filter((s) => s.type === 'wan-ip');
  const [sourceId, setSourceId] = useState(record?.source_id ?? wan[0]?.id ?? '');
  const [zoneId, setZoneId] = useState(record?.zone_id ?? zones[0]?.id ?? '');
  const zone = zones.find((z) => z.id === zoneId);
  const base = zone ? (zone.record_prefix ? `${zone.record_prefix}.${zone.name}` : zone.name) : '';
  const [name, setName] = useState(record?.record_name ?? (base ? `home.${base}` : ''));
  const [type, setType] = useState(record?.record_type ?? 'A');
  const [ttl, setTtl] = useState(record?.ttl ?? 0);
  const [enabled, setEnabled] = useState(record?.enabled ?? true);
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    await action.run('save', async () => {
      const body = { record_name: name, record_type: type, ttl, enabled };
      onDone(
        record
          ? await api.patch<DDNSRecord>(`/dns/records/ddns/${encodeURIComponent(record.id)}`, body)
          : await api.post<DDNSRecord>('/dns/records/ddns', { ...body, source_id: sourceId, zone_id: zoneId }),
      );
    });
  };
  return (
    <form class="card form" onSubmit={submit}>
      <h2>{record ? t('ddns.edit') : t('ddns.create')}</h2>
      {!record && (
        <>
          <Select
            label={t('ddns.source')}
            value={sourceId}
            onChange={setSourceId}
            required
            options={wan.map((s) => [s.id, s.name])}
          />
          <Select
            label={t('ddns.zone')}
            value={zoneId}
            onChange={(v) => {
              setZoneId(v);
              const z = zones.find((x) => x.id === v);
              if (z && !name) setName(`home.${z.record_prefix ? z.record_prefix + '.' : ''}${z.name}`);
            }}
            required
            options={zones.map((z) => [z.id, z.name])}
          />
        </>
      )}
      <TextField
        label={t('records.name')}
        value={name}
        onInput={setName}
        required
        hint={base ? t('ddns.nameHint', { base }) : undefined}
      />
      <Select
        label={t('records.type')}
        value={type}
        onChange={setType}
        options={[
          ['A', t('ddns.typeA')],
          ['AAAA', t('ddns.typeAAAA')],
        ]}
      />
      <NumberField label={t('records.ttl')} value={ttl} onInput={setTtl} hint={t('zones.ttlHint')} />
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

type Lifecycle = 'retire' | 'restore' | 'adopt' | 'force-delete' | 'delete';
const LIFECYCLE_TEXT: Record<Lifecycle, [MessageKey, MessageKey, MessageKey]> = {
  retire: ['owner.retire', 'owner.retireTitle', 'owner.retireBody'],
  restore: ['owner.restore', 'owner.restoreTitle', 'owner.restoreBody'],
  adopt: ['ddns.adopt', 'ddns.adoptTitle', 'ddns.adoptBody'],
  'force-delete': ['records.forceDelete', 'records.forceDeleteTitle', 'owner.forceDeleteBody'],
  delete: ['common.delete', 'owner.deleteTitle', 'owner.deleteBody'],
};

export function runSummary(r: RunResult): string {
  const counts = joinList([
    tn('run.created', r.created_count),
    tn('run.updated', r.updated_count),
    tn('run.deleted', r.deleted_count),
    tn('run.conflicts', r.conflict_count),
    tn('run.errors', r.error_count),
  ]);
  return t('run.summary', { status: resultText(r.status), counts });
}

/** What a record's row buttons name it by: a name can hold an A and an AAAA record. */
const rowName = (r: DDNSRecord) => `${r.record_name} ${r.record_type}`;

export function ownerState(o: {
  enabled: boolean;
  retired_at: string | null;
  stale_at: string | null;
  pending_delete_at: string | null;
}) {
  if (o.retired_at) return <Badge tone="muted">{t('owner.retired')}</Badge>;
  if (o.pending_delete_at) return <Badge tone="warn">{t('records.pendingDelete')}</Badge>;
  if (o.stale_at) return <Badge tone="warn">{t('records.stale')}</Badge>;
  if (!o.enabled) return <Badge tone="muted">{t('common.disabled')}</Badge>;
  return <Badge tone="ok">{t('common.enabled')}</Badge>;
}

export default function DDNSView(_: ViewProps) {
  const list = useLoad(() => api.get<{ records: DDNSRecord[] }>('/dns/records/ddns'));
  const sources = useLoad(() => api.get<{ sources: Source[] }>('/sources'));
  const zones = useLoad(() => api.get<{ zones: Zone[] }>('/zones'));
  const [editing, setEditing] = useState<DDNSRecord | 'new' | null>(null);
  const [pending, setPending] = useState<{ record: DDNSRecord; what: Lifecycle } | null>(null);
  const notice = useNotice();
  const action = useAction();
  const ready = sources.data && zones.data;
  const { rows, pager } = usePaged(list.data?.records ?? []);

  return (
    <section>
      <div class="title-row">
        <h1>{t('nav.ddns')}</h1>
        <Button kind="primary" disabled={!ready} onClick={() => setEditing('new')}>
          {t('ddns.create')}
        </Button>
      </div>
      <p class="lead">{t('ddns.intro')}</p>
      {ready && (!sources.data!.sources.some((s) => s.type === 'wan-ip') || zones.data!.zones.length === 0) && (
        <p class="notice">
          {t('ddns.needSourceZone')} <a href="#/sources">{t('nav.sources')}</a> · <a href="#/zones">{t('nav.zones')}</a>
        </p>
      )}
      {editing && ready && (
        <DDNSForm
          record={editing === 'new' ? undefined : editing}
          sources={sources.data!.sources}
          zones={zones.data!.zones}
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
      {list.data && list.data.records.length === 0 && <Empty>{t('ddns.empty')}</Empty>}
      {list.data && list.data.records.length > 0 && (
        <>
          <p class="muted">{tn('ddns.count', list.data.records.length)}</p>
          <div class="table-wrap">
            <table>
              <thead>
                <tr>
                  <th scope="col">{t('records.name')}</th>
                  <th scope="col">{t('records.type')}</th>
                  <th scope="col">{t('ddns.address')}</th>
                  <th scope="col">{t('ddns.source')}</th>
                  <th scope="col">{t('common.status')}</th>
                  <th scope="col">{t('ddns.lastSync')}</th>
                  <th scope="col">{t('common.actions')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => (
                  <tr key={r.id}>
                    <td class="mono">
                      {r.record_name}
                      <div class="small muted">{r.zone_name}</div>
                    </td>
                    <td>{r.record_type}</td>
                    <td class="mono">{r.current_ip ?? r.current_ipv4 ?? r.current_ipv6 ?? '—'}</td>
                    <td>{r.source_name}</td>
                    <td>
                      {ownerState(r)}
                      {r.last_error && <div class="small bad-text">{r.last_error}</div>}
                      {r.read_error && <div class="small bad-text">{r.read_error}</div>}
                    </td>
                    <td>{formatTime(r.last_sync_at)}</td>
                    <td class="row-actions">
                      {!r.retired_at && r.enabled && (
                        <RowButton
                          row={rowName(r)}
                          busy={action.busy === `update:${r.id}`}
                          onClick={async () => {
                            notice.clear();
                            await action.run(`update:${r.id}`, async () => {
                              const result = await api.post<RunResult>(
                                `/dns/records/ddns/${encodeURIComponent(r.id)}/update`,
                              );
                              notice.show(() => runSummary(result));
                            });
                            list.reload();
                          }}
                        >
                          {t('ddns.updateNow')}
                        </RowButton>
                      )}
                      {!r.retired_at && (
                        <RowButton row={rowName(r)} onClick={() => setEditing(r)}>
                          {t('common.edit')}
                        </RowButton>
                      )}
                      {!r.managed && !r.retired_at && (
                        <RowButton row={rowName(r)} onClick={() => setPending({ record: r, what: 'adopt' })}>
                          {t('ddns.adopt')}
                        </RowButton>
                      )}
                      {r.retired_at ? (
                        <RowButton row={rowName(r)} onClick={() => setPending({ record: r, what: 'restore' })}>
                          {t('owner.restore')}
                        </RowButton>
                      ) : (
                        <RowButton row={rowName(r)} onClick={() => setPending({ record: r, what: 'retire' })}>
                          {t('owner.retire')}
                        </RowButton>
                      )}
                      {r.managed && (
                        <RowButton
                          row={rowName(r)}
                          kind="danger"
                          onClick={() => setPending({ record: r, what: 'force-delete' })}
                        >
                          {t('records.forceDelete')}
                        </RowButton>
                      )}
                      <RowButton
                        row={rowName(r)}
                        kind="danger"
                        onClick={() => setPending({ record: r, what: 'delete' })}
                      >
                        {t('common.delete')}
                      </RowButton>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {pager}
        </>
      )}
      <ConfirmDialog
        open={pending !== null}
        renderError={renderError}
        onClose={() => setPending(null)}
        danger={pending?.what === 'delete' || pending?.what === 'force-delete'}
        title={pending ? t(LIFECYCLE_TEXT[pending.what][1]) : ''}
        confirmLabel={pending ? t(LIFECYCLE_TEXT[pending.what][0]) : ''}
        onConfirm={async () => {
          if (!pending) return;
          const path = `/dns/records/ddns/${encodeURIComponent(pending.record.id)}`;
          if (pending.what === 'delete') await api.del(path);
          else await api.post(`${path}/${pending.what}`, { confirm: true });
          list.reload();
        }}
      >
        <p>{pending ? t(LIFECYCLE_TEXT[pending.what][2], { name: pending.record.record_name }) : ''}</p>
      </ConfirmDialog>
    </section>
  );
}
