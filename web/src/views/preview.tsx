import { useEffect, useState } from 'preact/hooks';
import { api, ApiError } from '../api/client';
import type { ManagedRecord, PlanAction, ReconcilePreview, RunResult, ZonePreview } from '../api/types';
import { useAction } from '../components/data';
import { ErrorBox } from '../components/error';
import { Badge, Button, Checkbox, Empty } from '../components/ui';
import { formatTime, joinList, t, tn, type MessageKey } from '../i18n';
import { runSummary } from './ddns';
import type { ViewProps } from '.';

const KIND_TEXT: Record<string, MessageKey> = {
  create: 'plan.create', update: 'plan.update', delete: 'plan.delete', conflict: 'plan.conflict', noop: 'plan.noop',
};
const KIND_TONE: Record<string, 'ok' | 'warn' | 'bad' | 'muted'> = {
  create: 'ok', update: 'warn', delete: 'bad', conflict: 'bad', noop: 'muted',
};

function ownerText(a: PlanAction): string {
  if (a.owners?.length) return a.owners.map((o) => `${o.kind}:${o.id}`).join(', ');
  return a.owner.kind ? `${a.owner.kind}:${a.owner.id}` : '—';
}

/** One zone's plan; unchanged rows are folded away so the changes stand out. */
function ZonePlan({ zone }: { zone: ZonePreview }) {
  const actions = zone.plan.actions;
  const changes = actions.filter((a) => a.action !== 'noop');
  const unchanged = actions.length - changes.length;
  const [showAll, setShowAll] = useState(false);
  const [old, setOld] = useState<Map<string, string>>(new Map());
  const hasUpdates = changes.some((a) => a.action === 'update');
  useEffect(() => {
    if (!hasUpdates) return;
    // The plan carries only the new value; the old one is what was last written.
    api.get<{ records: ManagedRecord[] }>(`/zones/${encodeURIComponent(zone.zone_id)}/managed-records`).then(
      (r) => setOld(new Map(r.records.map((m) => [`${m.name}|${m.type}`, m.value]))),
      () => undefined,
    );
  }, [zone.zone_id, hasUpdates]);
  const shown = showAll ? actions : changes;
  return (
    <section class="card zone-plan">
      <h2>{zone.zone_name} {zone.plan.blocked && <Badge tone="bad">{t('plan.blocked')}</Badge>}</h2>
      {zone.plan.blocked && <p class="bad-text">{t('plan.blockedHelp')}</p>}
      {changes.length === 0 && <p class="muted">{t('plan.noChanges')}</p>}
      {shown.length > 0 && (
        <div class="table-wrap">
          <table class="diff">
            <thead><tr>
              <th scope="col">{t('plan.action')}</th><th scope="col">{t('records.name')}</th><th scope="col">{t('records.type')}</th>
              <th scope="col">{t('records.value')}</th><th scope="col">{t('plan.owner')}</th><th scope="col">{t('plan.reason')}</th>
            </tr></thead>
            <tbody>
              {shown.map((a, i) => {
                const before = a.action === 'update' ? old.get(`${a.record}|${a.type}`) : undefined;
                return (
                  <tr key={i} class={`row-${a.action}`}>
                    <td><Badge tone={KIND_TONE[a.action] ?? 'muted'}>{KIND_TEXT[a.action] ? t(KIND_TEXT[a.action]!) : a.action}</Badge></td>
                    <td class="mono">{a.record}</td><td>{a.type}</td>
                    <td class="mono">
                      {before !== undefined && before !== a.value ? (<><del>{before}</del> → <ins>{a.value ?? ''}</ins></>)
                        : a.action === 'delete' ? <del>{a.value ?? ''}</del> : (a.value ?? '')}
                    </td>
                    <td class="small">{ownerText(a)}</td><td class="small">{a.reason}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {unchanged > 0 && (
        <Button onClick={() => setShowAll(!showAll)}>{showAll ? t('plan.hideUnchanged') : tn('plan.showUnchanged', unchanged)}</Button>
      )}
    </section>
  );
}

export function PreviewPanel({ onApplied }: { onApplied?: (r: RunResult) => void }) {
  const [preview, setPreview] = useState<ReconcilePreview | null>(null);
  const [confirmDeletes, setConfirmDeletes] = useState(false);
  const [result, setResult] = useState<RunResult | null>(null);
  const action = useAction();
  const make = () => action.run('preview', async () => {
    setResult(null);
    setConfirmDeletes(false);
    setPreview(await api.post<ReconcilePreview>('/reconcile/preview'));
  });
  const count = (kind: string) => preview?.zones.reduce((n, z) => n + z.plan.actions.filter((a) => a.action === kind).length, 0) ?? 0;
  const blocked = preview?.zones.some((z) => z.plan.blocked) ?? false;
  const changes = count('create') + count('update') + count('delete');
  return (
    <div>
      <div class="actions start">
        <Button kind={preview ? 'plain' : 'primary'} busy={action.busy === 'preview'} onClick={() => void make()}>
          {preview ? t('plan.refresh') : t('plan.make')}
        </Button>
      </div>
      {action.busy === 'preview' && <p class="muted" role="status">{t('plan.computing')}</p>}
      {action.error !== null && <ErrorBox error={action.error} />}
      {preview && (
        <>
          <p class="summary" aria-live="polite">
            {joinList([tn('plan.toCreate', count('create')), tn('plan.toUpdate', count('update')), tn('plan.toDelete', count('delete')),
              tn('plan.conflicts', count('conflict'))])}
            {' · '}{t('plan.expires', { time: formatTime(preview.expires_at) })}
          </p>
          {preview.zones.length === 0 && <Empty>{t('plan.noZones')}</Empty>}
          {preview.zones.map((z) => <ZonePlan zone={z} key={z.zone_id} />)}
          {!result && (
            <div class="card apply">
              {preview.requires_delete_confirmation && (
                <Checkbox label={tn('plan.confirmDeletes', count('delete'))} checked={confirmDeletes} onChange={setConfirmDeletes} />
              )}
              {blocked && <p class="bad-text">{t('plan.blockedApply')}</p>}
              <Button kind="primary" busy={action.busy === 'apply'}
                disabled={blocked || changes === 0 || (preview.requires_delete_confirmation && !confirmDeletes)}
                onClick={() => void action.run('apply', async () => {
                  const r = await api.post<RunResult>('/reconcile/apply', { preview_id: preview.preview_id, confirm_deletes: confirmDeletes });
                  setResult(r);
                  onApplied?.(r);
                })}>{t('plan.apply')}</Button>
              {action.busy === 'apply' && <p class="muted" role="status">{t('plan.applying')}</p>}
            </div>
          )}
          {result && (
            <div class={`card result ${result.failure || result.error_count ? 'bad' : 'good'}`} role="status">
              <h2>{t('plan.result')}</h2>
              <p>{runSummary(result)}</p>
              {result.failure && <ErrorBox error={new ApiError(0, result.status, result.failure.cause ?? result.status, '', result.failure)} />}
            </div>
          )}
        </>
      )}
    </div>
  );
}

export default function PreviewView(_: ViewProps) {
  return (
    <section>
      <h1>{t('nav.preview')}</h1>
      <p class="lead">{t('plan.intro')}</p>
      <PreviewPanel />
    </section>
  );
}
