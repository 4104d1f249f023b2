import { useState } from 'preact/hooks';
import { api } from '../api/client';
import { nodeName } from '../api/nodes';
import type { InventoryNode, NodePage, NodePublication, Source } from '../api/types';
import { useLoad } from '../components/data';
import { ErrorBox } from '../components/error';
import { Badge, Button, Empty, Loading, Pager, Select, TextField } from '../components/ui';
import { formatTime, t, tn } from '../i18n';
import { href, navigate } from '../router';
import { modeText } from './publications';
import type { ViewProps } from './props';

const PAGE = 50;

function onlineBadge(n: InventoryNode) {
  if (!n.active) return <Badge tone="muted">{t('nodes.inactive')}</Badge>;
  return n.online ? <Badge tone="ok">{t('nodes.online')}</Badge> : <Badge tone="warn">{t('nodes.offline')}</Badge>;
}

function NodeDetail({ id }: { id: string }) {
  const node = useLoad(() => api.get<InventoryNode>(`/nodes/${encodeURIComponent(id)}`), [id]);
  const pubs = useLoad(() => api.get<{ records: NodePublication[] }>('/dns/records/nodes', { node_id: id }), [id]);
  const n = node.data;
  return (
    <section>
      <p>
        <a href="#/nodes">{t('nodes.back')}</a>
      </p>
      <h1>{n ? nodeName(n) : t('nodes.detail')}</h1>
      {node.error !== null && <ErrorBox error={node.error} />}
      {node.loading && !n && <Loading />}
      {n && (
        <dl class="facts card">
          <dt>{t('common.status')}</dt>
          <dd>{onlineBadge(n)}</dd>
          <dt>{t('nodes.hostname')}</dt>
          <dd class="mono">{n.hostname || '—'}</dd>
          <dt>IPv4</dt>
          <dd class="mono">{n.ipv4 ?? '—'}</dd>
          <dt>IPv6</dt>
          <dd class="mono">{n.ipv6 ?? '—'}</dd>
          <dt>{t('nodes.tags')}</dt>
          <dd>
            {n.tags?.length
              ? n.tags.map((tag) => (
                  <Badge tone="muted" key={tag}>
                    {tag}
                  </Badge>
                ))
              : '—'}
          </dd>
          <dt>{t('nodes.lastSeen')}</dt>
          <dd>{formatTime(n.last_seen)}</dd>
          <dt>{t('nodes.missingSince')}</dt>
          <dd>{formatTime(n.missing_since)}</dd>
          <dt>{t('nodes.externalId')}</dt>
          <dd class="mono">{n.external_id}</dd>
        </dl>
      )}
      <div class="title-row">
        <h2>{t('nav.publications')}</h2>
        <a class="btn primary" href={`#/publications?node_id=${encodeURIComponent(id)}&new=1`}>
          {t('publications.create')}
        </a>
      </div>
      {pubs.error !== null && <ErrorBox error={pubs.error} />}
      {pubs.data && pubs.data.records.length === 0 && <Empty>{t('publications.empty')}</Empty>}
      {pubs.data && pubs.data.records.length > 0 && (
        <ul class="plain-list">
          {pubs.data.records.map((p) => (
            <li key={p.id}>
              {p.record_name && (
                <>
                  <span class="mono">{p.record_name}</span> ·{' '}
                </>
              )}
              {p.record_type} · {modeText(p.mode)}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export default function NodesView({ route }: ViewProps) {
  const id = route.path[1];
  const q = route.query;
  const offset = Math.max(0, Number(q.get('offset') ?? 0) || 0);
  const sourceId = q.get('source_id') ?? '';
  const online = q.get('online') ?? '';
  const search = q.get('search') ?? '';
  const [searchText, setSearchText] = useState(search);
  const sources = useLoad(() => api.get<{ sources: Source[] }>('/sources'));
  const page = useLoad(
    () => api.get<NodePage>('/nodes', { limit: PAGE, offset, source_id: sourceId, online, search }),
    [offset, sourceId, online, search],
  );
  if (id) return <NodeDetail id={id} />;

  const go = (changes: Record<string, string>) => {
    const next = new URLSearchParams({ source_id: sourceId, online, search, offset: String(offset), ...changes });
    for (const [k, v] of [...next.entries()]) if (!v || (k === 'offset' && v === '0')) next.delete(k);
    const text = next.toString();
    navigate('#/nodes' + (text ? '?' + text : ''));
  };
  const data = page.data;
  return (
    <section>
      <h1>{t('nav.nodes')}</h1>
      <p class="lead">{t('nodes.intro')}</p>
      <form
        class="filters"
        onSubmit={(e) => {
          e.preventDefault();
          go({ search: searchText, offset: '0' });
        }}
      >
        <TextField label={t('common.search')} value={searchText} onInput={setSearchText} />
        <Select
          label={t('nodes.source')}
          value={sourceId}
          onChange={(v) => go({ source_id: v, offset: '0' })}
          options={[
            ['', t('common.all')],
            ...(sources.data?.sources
              .filter((s) => s.type === 'tailscale')
              .map((s): [string, string] => [s.id, s.name]) ?? []),
          ]}
        />
        <Select
          label={t('nodes.online')}
          value={online}
          onChange={(v) => go({ online: v, offset: '0' })}
          options={[
            ['', t('common.all')],
            ['true', t('nodes.online')],
            ['false', t('nodes.offline')],
          ]}
        />
        <Button type="submit">{t('common.search')}</Button>
      </form>
      {page.error !== null && <ErrorBox error={page.error} />}
      {page.loading && !data && <Loading />}
      {data && data.nodes.length === 0 && <Empty>{t('nodes.empty')}</Empty>}
      {data && data.nodes.length > 0 && (
        <>
          <p class="muted">{tn('nodes.count', data.total)}</p>
          <div class="table-wrap">
            <table>
              <thead>
                <tr>
                  <th scope="col">{t('nodes.name')}</th>
                  <th scope="col">{t('common.status')}</th>
                  <th scope="col">IPv4</th>
                  <th scope="col">IPv6</th>
                  <th scope="col">{t('nodes.tags')}</th>
                  <th scope="col">{t('nodes.lastSeen')}</th>
                </tr>
              </thead>
              <tbody>
                {data.nodes.map((n) => (
                  <tr key={n.id}>
                    <td>
                      <a href={href('nodes', n.id)}>{nodeName(n)}</a>
                    </td>
                    <td>{onlineBadge(n)}</td>
                    <td class="mono">{n.ipv4 ?? '—'}</td>
                    <td class="mono">{n.ipv6 ?? '—'}</td>
                    <td>{n.tags?.join(', ') ?? ''}</td>
                    <td>{formatTime(n.last_seen)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {data.total > PAGE && (
            <Pager
              page={Math.floor(data.offset / PAGE)}
              pages={Math.ceil(data.total / PAGE)}
              onPage={(p) => go({ offset: String(p * PAGE) })}
            />
          )}
        </>
      )}
    </section>
  );
}
