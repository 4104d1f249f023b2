import { api } from '../api/client';
import { listAllNodes, nodeName } from '../api/nodes';
import type {
  AuditPage,
  DDNSRecord,
  Health,
  ManagedRecord,
  NodePublication,
  Source,
  UpdateStatus,
  Zone,
} from '../api/types';
import { useLoad } from '../components/data';
import { ErrorBox } from '../components/error';
import { Badge, Loading } from '../components/ui';
import { formatTime, t, tn } from '../i18n';
import { href } from '../router';
import { resultBadge } from '../components/status';
import { syncBadge } from './sources';
import type { ViewProps } from './props';

interface Attention {
  key: string;
  text: string;
  link: string;
}

/** The managed records of this many zones at most are read for the dashboard. */
const MAX_ZONES = 50;

/** Per zone, how many of its managed records are past their grace period and wait for a confirmed deletion. */
async function loadReadyToDelete(): Promise<{ zone: Zone; ready: number }[]> {
  const { zones } = await api.get<{ zones: Zone[] }>('/zones');
  return Promise.all(
    zones.slice(0, MAX_ZONES).map(async (zone) => {
      const { records } = await api.get<{ records: ManagedRecord[] }>(
        `/zones/${encodeURIComponent(zone.id)}/managed-records`,
      );
      return { zone, ready: records.filter((r) => r.pending_delete_at).length };
    }),
  );
}

/** An owner whose records are within their grace period (stale, not yet pending deletion). */
const inGrace = (o: { safe_delete: boolean; pending_delete_at: string | null }) =>
  o.safe_delete && !o.pending_delete_at;

function awaitingDelete(name: string, eligible: string | null): string {
  return eligible
    ? t('dashboard.awaitingDelete', { name, time: formatTime(eligible) })
    : t('dashboard.awaitingDeleteNext', { name });
}

export default function DashboardView(_: ViewProps) {
  const health = useLoad(() => api.get<Health>('/health'));
  const runs = useLoad(() => api.get<AuditPage>('/audit', { action: 'reconcile', limit: 1 }));
  const sources = useLoad(() => api.get<{ sources: Source[] }>('/sources'));
  const ddns = useLoad(() => api.get<{ records: DDNSRecord[] }>('/dns/records/ddns'));
  const pubs = useLoad(() => api.get<{ records: NodePublication[] }>('/dns/records/nodes'));
  const ready = useLoad(loadReadyToDelete);
  const updates = useLoad(() => api.get<UpdateStatus>('/updates/status'));
  // A publication named after its node's host name is named by the node, read only when one is listed.
  const unnamed = pubs.data?.records.some((p) => inGrace(p) && !p.record_name) ?? false;
  const nodes = useLoad(() => (unnamed ? listAllNodes() : Promise.resolve([])), [unnamed]);

  // Sources that failed their last sync, owners whose records wait out their
  // grace period, and zones whose records can be deleted once confirmed.
  const attention: Attention[] = [];
  for (const s of sources.data?.sources ?? []) {
    if (s.last_error || s.last_sync_status === 'failed') {
      attention.push({ key: 's' + s.id, text: t('dashboard.syncFailed', { name: s.name }), link: '#/sources' });
    }
  }
  for (const r of ddns.data?.records ?? []) {
    if (inGrace(r))
      attention.push({
        key: 'd' + r.id,
        text: awaitingDelete(r.record_name, r.delete_eligible_at),
        link: href('zones', r.zone_id),
      });
  }
  for (const p of pubs.data?.records ?? []) {
    if (!inGrace(p)) continue;
    const node = nodes.data?.find((n) => n.id === p.node_id);
    const name = p.record_name || (node ? nodeName(node) : p.node_id);
    attention.push({
      key: 'p' + p.id,
      text: awaitingDelete(name, p.delete_eligible_at),
      link: href('zones', p.zone_id),
    });
  }
  for (const z of ready.data ?? []) {
    if (z.ready > 0)
      attention.push({
        key: 'z' + z.zone.id,
        text: tn('dashboard.readyToDelete', z.ready, { zone: z.zone.name }),
        link: '#/preview',
      });
  }
  const attentionLoads = [sources, ddns, pubs, ready];
  const attentionLoading = attentionLoads.some((l) => l.loading);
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
              <p>
                {t('dashboard.nextRun')}
                {t('common.colon')}
                <strong>{formatTime(health.data.next_dns_sync_at)}</strong>
              </p>
              <p>
                {health.data.status === 'ok' ? (
                  <Badge tone="ok">{t('dashboard.healthy')}</Badge>
                ) : (
                  <Badge tone="bad">{t('dashboard.keyUnreadable')}</Badge>
                )}
              </p>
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
              <p>
                {resultBadge(lastRun.result)} {formatTime(lastRun.occurred_at)}
              </p>
              {lastRun.metadata && <p class="small mono muted">{lastRun.metadata}</p>}
            </>
          )}
          <p>
            <a href="#/preview">{t('dashboard.toPreview')}</a>
          </p>
        </div>
        <div class="card">
          <h2>{t('dashboard.updates')}</h2>
          {updates.error !== null && <ErrorBox error={updates.error} />}
          {updates.data && (
            <p>
              {updates.data.latest_version && updates.data.latest_version !== updates.data.current_version ? (
                <Badge tone="warn">{t('dashboard.updateAvailable', { version: updates.data.latest_version })}</Badge>
              ) : (
                <Badge tone="ok">{t('dashboard.upToDate')}</Badge>
              )}{' '}
              <span class="muted">{updates.data.current_version}</span>
            </p>
          )}
        </div>
        <div class="card">
          <h2>{t('dashboard.records')}</h2>
          {[ddns.error, pubs.error].some((e) => e !== null) ? null : !ddns.data || !pubs.data ? (
            <Loading />
          ) : (
            <ul class="plain-list">
              <li>
                <a href="#/ddns">{tn('ddns.count', ddns.data.records.length)}</a>
              </li>
              <li>
                <a href="#/publications">{tn('publications.count', pubs.data.records.length)}</a>
              </li>
            </ul>
          )}
        </div>
      </div>
      <div class="card">
        <h2>{t('dashboard.attention')}</h2>
        {attentionLoading && <Loading />}
        {attentionLoads
          .filter((l) => l.error !== null)
          .map((l, i) => (
            <ErrorBox error={l.error} key={i} />
          ))}
        {attention.length === 0 && !attentionLoading && attentionLoads.every((l) => l.error === null) && (
          <p class="muted">{t('dashboard.allGood')}</p>
        )}
        {attention.length > 0 && (
          <ul class="attention">
            {attention.map((a) => (
              <li key={a.key}>
                <a href={a.link}>{a.text}</a>
              </li>
            ))}
          </ul>
        )}
      </div>
      <div class="card">
        <h2>{t('nav.sources')}</h2>
        {sources.data && sources.data.sources.length === 0 && (
          <p class="muted">
            {t('sources.empty')} <a href="#/sources">{t('sources.create')}</a>
          </p>
        )}
        {sources.data && sources.data.sources.length > 0 && (
          <ul class="plain-list">
            {sources.data.sources.map((s) => (
              <li key={s.id}>
                {s.name} {syncBadge(s)} <span class="muted">{formatTime(s.last_sync_at)}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
