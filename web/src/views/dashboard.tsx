import { api } from '../api/client';
import type { AuditPage, DDNSRecord, Health, NodePublication, Source, UpdateStatus } from '../api/types';
import { useLoad } from '../components/data';
import { ErrorBox } from '../components/error';
import { Badge, Loading } from '../components/ui';
import { formatTime, t, tn } from '../i18n';
import { resultBadge } from '../components/status';
import { syncBadge } from './sources';
import type { ViewProps } from '.';

interface Attention { key: string; text: string; link: string }

export default function DashboardView(_: ViewProps) {
  const health = useLoad(() => api.get<Health>('/health'));
  const runs = useLoad(() => api.get<AuditPage>('/audit', { action: 'reconcile', limit: 1 }));
  const sources = useLoad(() => api.get<{ sources: Source[] }>('/sources'));
  const ddns = useLoad(() => api.get<{ records: DDNSRecord[] }>('/dns/records/ddns'));
  const pubs = useLoad(() => api.get<{ records: NodePublication[] }>('/dns/records/nodes'));
  const updates = useLoad(() => api.get<UpdateStatus>('/updates/status'));

  const attention: Attention[] = [];
  for (const s of sources.data?.sources ?? []) {
    if (s.last_error) attention.push({ key: 's' + s.id, text: t('dashboard.syncFailed', { name: s.name }), link: '#/sources' });
  }
  for (const r of ddns.data?.records ?? []) {
    if (r.status === 'conflict' || r.status === 'blocked') attention.push({ key: 'c' + r.id, text: t('dashboard.conflict', { name: r.record_name }), link: '#/preview' });
    if (r.stale_at || r.pending_delete_at) attention.push({ key: 'd' + r.id, text: t('dashboard.awaitingDelete', { name: r.record_name, time: formatTime(r.delete_eligible_at) }), link: `#/zones/${encodeURIComponent(r.zone_id)}` });
  }
  for (const p of pubs.data?.records ?? []) {
    if (p.stale_at || p.pending_delete_at) attention.push({ key: 'p' + p.id, text: t('dashboard.awaitingDelete', { name: p.record_name || p.node_id, time: formatTime(p.delete_eligible_at) }), link: `#/zones/${encodeURIComponent(p.zone_id)}` });
  }
  const lastRun = runs.data?.events[0];

  return (
    <section>
      <h1>{t('nav.dashboard')}</h1>
      <div class="grid">
        <div class="card">
          <h2>{t('dashboard.schedule')}</h2>
          {health.loading && <Loading />}
          {health.error !== null && <ErrorBox error={health.error} />}
          {health.data && (
            <>
              <p>{t('dashboard.nextRun')}{t('common.colon')}<strong>{formatTime(health.data.next_dns_sync_at)}</strong></p>
              <p>{health.data.status === 'ok' ? <Badge tone="ok">{t('dashboard.healthy')}</Badge> : <Badge tone="bad">{t('dashboard.keyUnreadable')}</Badge>}</p>
            </>
          )}
        </div>
        <div class="card">
          <h2>{t('dashboard.lastRun')}</h2>
          {runs.loading && <Loading />}
          {runs.error !== null && <ErrorBox error={runs.error} />}
          {runs.data && !lastRun && <p class="muted">{t('dashboard.noRuns')}</p>}
          {lastRun && (
            <>
              <p>{resultBadge(lastRun.result)} {formatTime(lastRun.occurred_at)}</p>
              {lastRun.metadata && <p class="small mono muted">{lastRun.metadata}</p>}
            </>
          )}
          <p><a href="#/preview">{t('dashboard.toPreview')}</a></p>
        </div>
        <div class="card">
          <h2>{t('dashboard.updates')}</h2>
          {updates.error !== null && <ErrorBox error={updates.error} />}
          {updates.data && (
            <p>
              {updates.data.latest_version && updates.data.latest_version !== updates.data.current_version
                ? <Badge tone="warn">{t('dashboard.updateAvailable', { version: updates.data.latest_version })}</Badge>
                : <Badge tone="ok">{t('dashboard.upToDate')}</Badge>}{' '}
              <span class="muted">{updates.data.current_version}</span>
            </p>
          )}
        </div>
        <div class="card">
          <h2>{t('dashboard.records')}</h2>
          {[ddns.error, pubs.error].some((e) => e !== null) ? null : !ddns.data || !pubs.data ? <Loading /> : (
            <ul class="plain-list">
              <li><a href="#/ddns">{tn('ddns.count', ddns.data.records.length)}</a></li>
              <li><a href="#/publications">{tn('publications.count', pubs.data.records.length)}</a></li>
            </ul>
          )}
        </div>
      </div>
      <div class="card">
        <h2>{t('dashboard.attention')}</h2>
        {(sources.loading || ddns.loading || pubs.loading) && <Loading />}
        {[sources.error, ddns.error, pubs.error].filter((e) => e !== null).map((e, i) => <ErrorBox error={e} key={i} />)}
        {attention.length === 0 && !sources.loading && !ddns.loading && !pubs.loading && <p class="muted">{t('dashboard.allGood')}</p>}
        {attention.length > 0 && (
          <ul class="attention">
            {attention.map((a) => <li key={a.key}><a href={a.link}>{a.text}</a></li>)}
          </ul>
        )}
      </div>
      <div class="card">
        <h2>{t('nav.sources')}</h2>
        {sources.data && sources.data.sources.length === 0 && <p class="muted">{t('sources.empty')} <a href="#/sources">{t('sources.create')}</a></p>}
        {sources.data && sources.data.sources.length > 0 && (
          <ul class="plain-list">
            {sources.data.sources.map((s) => (
              <li key={s.id}>{s.name} {syncBadge(s)} <span class="muted">{formatTime(s.last_sync_at)}</span></li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
