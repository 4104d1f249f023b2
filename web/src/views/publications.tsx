import { useMemo, useState } from 'preact/hooks';
import { api } from '../api/client';
import { listAllNodes, nodeName as nameOfNode } from '../api/nodes';
import type { InventoryNode, NodePublication, Zone } from '../api/types';
import { useLoad } from '../components/data';
import { ErrorBox, renderError } from '../components/error';
import {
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
import { t, tn, type MessageKey } from '../i18n';
import { href } from '../router';
import { ownerState } from './ddns';
import { useAction } from '../components/data';
import type { ViewProps } from './props';

const MODE_TEXT: Partial<Record<string, MessageKey>> = {
  automatic: 'publications.mode.automatic',
  custom: 'publications.mode.custom',
  disabled: 'publications.mode.disabled',
};

/** How a publication names its node, in words. */
export function modeText(mode: string): string {
  const key = MODE_TEXT[mode];
  return key ? t(key) : mode;
}

export function PublicationForm({
  publication,
  nodes,
  zones,
  nodeId,
  onDone,
  onCancel,
}: {
  publication?: NodePublication;
  nodes: InventoryNode[];
  zones: Zone[];
  nodeId?: string;
  onDone: (p: NodePublication) => void;
  onCancel?: () => void;
}) {
  const [node, setNode] = useState(publication?.node_id ?? nodeId ?? nodes[0]?.id ?? '');
  const [zone, setZone] = useState(publication?.zone_id ?? zones[0]?.id ?? '');
  const [mode, setMode] = useState(publication?.mode ?? 'automatic');
  const [name, setName] = useState(publication?.record_name ?? '');
  const [type, setType] = useState(publication?.record_type ?? 'auto');
  const [ttl, setTtl] = useState(publication?.ttl ?? 0);
  const [enabled, setEnabled] = useState(publication?.enabled ?? true);
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const body = { mode, record_name: mode === 'automatic' ? '' : name, record_type: type, ttl, enabled };
    await action.run('save', async () => {
      onDone(
        publication
          ? await api.patch<NodePublication>(`/dns/records/nodes/${encodeURIComponent(publication.id)}`, body)
          : await api.post<NodePublication>('/dns/records/nodes', { ...body, node_id: node, zone_id: zone }),
      );
    });
  };
  return (
    <form class="card form" onSubmit={submit}>
      <h2>{publication ? t('publications.edit') : t('publications.create')}</h2>
      {!publication && (
        <>
          <Select
            label={t('publications.node')}
            value={node}
            onChange={setNode}
            required
            options={nodes.map((n) => [n.id, nameOfNode(n)])}
          />
          <Select
            label={t('ddns.zone')}
            value={zone}
            onChange={setZone}
            required
            options={zones.map((z) => [z.id, z.name])}
          />
        </>
      )}
      <Select
        label={t('publications.modeLabel')}
        value={mode}
        onChange={setMode}
        options={[
          ['automatic', t('publications.mode.automatic')],
          ['custom', t('publications.mode.custom')],
          ['disabled', t('publications.mode.disabled')],
        ]}
      />
      {mode !== 'automatic' && (
        <TextField label={t('records.name')} value={name} onInput={setName} required={mode === 'custom'} />
      )}
      <Select
        label={t('records.type')}
        value={type}
        onChange={setType}
        options={[
          ['auto', t('publications.typeAuto')],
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

type Lifecycle = 'retire' | 'restore' | 'force-delete' | 'delete';
const TEXT: Record<Lifecycle, [MessageKey, MessageKey, MessageKey]> = {
  retire: ['owner.retire', 'owner.retireTitle', 'owner.retireBody'],
  restore: ['owner.restore', 'owner.restoreTitle', 'owner.restoreBody'],
  'force-delete': ['records.forceDelete', 'records.forceDeleteTitle', 'owner.forceDeleteBody'],
  delete: ['common.delete', 'owner.deleteTitle', 'owner.deleteBody'],
};

export default function PublicationsView({ route }: ViewProps) {
  const nodeFilter = route.query.get('node_id') ?? '';
  const list = useLoad(
    () => api.get<{ records: NodePublication[] }>('/dns/records/nodes', { node_id: nodeFilter }),
    [nodeFilter],
  );
  const nodes = useLoad(() => listAllNodes());
  const zones = useLoad(() => api.get<{ zones: Zone[] }>('/zones'));
  const [editing, setEditing] = useState<NodePublication | 'new' | null>(route.query.get('new') ? 'new' : null);
  const [pending, setPending] = useState<{ p: NodePublication; what: Lifecycle } | null>(null);
  const ready = nodes.data && zones.data;
  const { rows, pager } = usePaged(list.data?.records ?? [], { reset: nodeFilter });
  const nodeById = useMemo(() => new Map((nodes.data ?? []).map((n) => [n.id, n])), [nodes.data]);
  const nodeName = (id: string) => {
    const n = nodeById.get(id);
    return n ? nameOfNode(n) : id;
  };
  const zoneName = (id: string) => zones.data?.zones.find((z) => z.id === id)?.name ?? id;
  // What a row's buttons name it by: its record name, or its node in its zone.
  const rowName = (p: NodePublication) => p.record_name || `${nodeName(p.node_id)} (${zoneName(p.zone_id)})`;
  return (
    <section>
      <div class="title-row">
        <h1>{t('nav.publications')}</h1>
        <Button kind="primary" disabled={!ready} onClick={() => setEditing('new')}>
          {t('publications.create')}
        </Button>
      </div>
      <p class="lead">{t('publications.intro')}</p>
      {editing && ready && (
        <PublicationForm
          publication={editing === 'new' ? undefined : editing}
          nodes={nodes.data!}
          zones={zones.data!.zones}
          nodeId={nodeFilter || undefined}
          onCancel={() => setEditing(null)}
          onDone={() => {
            setEditing(null);
            list.reload();
          }}
        />
      )}
      {[list.error, nodes.error, zones.error]
        .filter((e) => e !== null)
        .map((e, i) => (
          <ErrorBox error={e} key={i} />
        ))}
      {list.loading && !list.data && <Loading />}
      {list.data && list.data.records.length === 0 && <Empty>{t('publications.empty')}</Empty>}
      {list.data && list.data.records.length > 0 && (
        <>
          <p class="muted">{tn('publications.count', list.data.records.length)}</p>
          <div class="table-wrap">
            <table>
              <thead>
                <tr>
                  <th scope="col">{t('records.name')}</th>
                  <th scope="col">{t('publications.node')}</th>
                  <th scope="col">{t('ddns.zone')}</th>
                  <th scope="col">{t('publications.modeLabel')}</th>
                  <th scope="col">{t('records.type')}</th>
                  <th scope="col">{t('common.status')}</th>
                  <th scope="col">{t('common.actions')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((p) => (
                  <tr key={p.id}>
                    <td class="mono">{p.record_name || '—'}</td>
                    <td>
                      <a href={href('nodes', p.node_id)}>{nodeName(p.node_id)}</a>
                    </td>
                    <td>{zoneName(p.zone_id)}</td>
                    <td>{modeText(p.mode)}</td>
                    <td>{p.record_type}</td>
                    <td>{ownerState(p)}</td>
                    <td class="row-actions">
                      {!p.retired_at && (
                        <RowButton row={rowName(p)} onClick={() => setEditing(p)}>
                          {t('common.edit')}
                        </RowButton>
                      )}
                      {p.retired_at ? (
                        <RowButton row={rowName(p)} onClick={() => setPending({ p, what: 'restore' })}>
                          {t('owner.restore')}
                        </RowButton>
                      ) : (
                        <RowButton row={rowName(p)} onClick={() => setPending({ p, what: 'retire' })}>
                          {t('owner.retire')}
                        </RowButton>
                      )}
                      {p.managed && (
                        <RowButton
                          row={rowName(p)}
                          kind="danger"
                          onClick={() => setPending({ p, what: 'force-delete' })}
                        >
                          {t('records.forceDelete')}
                        </RowButton>
                      )}
                      <RowButton row={rowName(p)} kind="danger" onClick={() => setPending({ p, what: 'delete' })}>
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
        title={pending ? t(TEXT[pending.what][1]) : ''}
        confirmLabel={pending ? t(TEXT[pending.what][0]) : ''}
        onConfirm={async () => {
          if (!pending) return;
          const path = `/dns/records/nodes/${encodeURIComponent(pending.p.id)}`;
          if (pending.what === 'delete') await api.del(path);
          else await api.post(`${path}/${pending.what}`, { confirm: true });
          list.reload();
        }}
      >
        <p>{pending ? t(TEXT[pending.what][2], { name: rowName(pending.p) }) : ''}</p>
      </ConfirmDialog>
    </section>
  );
}
