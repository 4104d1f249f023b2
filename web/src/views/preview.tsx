import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, ApiError } from '../api/client';
import { listAllNodes, nodeName } from '../api/nodes';
import type {
  DDNSRecord,
  ManagedRecord,
  NodePublication,
  OwnerRef,
  PlanAction,
  ReconcilePreview,
  RunResult,
  ZonePreview,
} from '../api/types';
import { useAction } from '../components/data';
import { ErrorBox } from '../components/error';
import { Badge, Button, Checkbox, Empty } from '../components/ui';
import { formatTime, joinList, t, tn, type MessageKey } from '../i18n';
import { runSummary } from './ddns';
import type { ViewProps } from './props';

const KIND_TEXT: Record<string, MessageKey> = {
  create: 'plan.create',
  update: 'plan.update',
  delete: 'plan.delete',
  conflict: 'plan.conflict',
  noop: 'plan.noop',
};
const KIND_TONE: Record<string, 'ok' | 'warn' | 'bad' | 'muted'> = {
  create: 'ok',
  update: 'warn',
  delete: 'bad',
  conflict: 'bad',
  noop: 'muted',
};

/**
 * A DNS name (or an IPv6 address) that may wrap after each dot (colon) rather
 * than anywhere, so a narrow plan breaks "laptop.ts.example.com" between its
 * labels. An IPv4 address stays whole.
 */
function Breakable({ text }: { text: string }) {
  const separator = text.includes(':') ? ':' : '.';
  const parts = text.split(separator);
  return (
    <>
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {i < parts.length - 1 ? part + separator : part}
        </Fragment>
      ))}
    </>
  );
}
const breakable = (text: string) => (/^[\d.]+$/.test(text) ? text : <Breakable text={text} />);

/** An owner of planned records as the page shows it: its name and where it is edited. */
interface OwnerName {
  name: string;
  link: string;
}
/** Owners by "kind:id". */
type OwnerNames = ReadonlyMap<string, OwnerName>;

const OWNER_KIND_TEXT: Record<string, MessageKey> = {
  ddns_record: 'resource.ddns_record',
  node_publication: 'resource.node_publication',
};
const ownerKey = (o: OwnerRef) => `${o.kind}:${o.id}`;
const ownersOf = (a: PlanAction): OwnerRef[] => (a.owners?.length ? a.owners : a.owner.kind ? [a.owner] : []);

/**
 * Names the owners in a preview from the owner lists, reading only the lists
 * of the kinds it holds. An owner that cannot be named (its list failed to
 * load, or it is gone) is left out and shown by its ID.
 */
async function loadOwnerNames(preview: ReconcilePreview): Promise<OwnerNames> {
  const kinds = new Set(preview.zones.flatMap((z) => z.plan.actions.flatMap((a) => ownersOf(a).map((o) => o.kind))));
  const names = new Map<string, OwnerName>();
  const loads: Promise<void>[] = [];
  if (kinds.has('ddns_record')) {
    loads.push(
      api.get<{ records: DDNSRecord[] }>('/dns/records/ddns').then((r) => {
        for (const d of r.records)
          names.set(ownerKey({ kind: 'ddns_record', id: d.id }), { name: d.record_name, link: '#/ddns' });
      }),
    );
  }
  if (kinds.has('node_publication')) {
    loads.push(
      Promise.all([api.get<{ records: NodePublication[] }>('/dns/records/nodes'), listAllNodes()]).then(
        ([pubs, nodes]) => {
          const byId = new Map(nodes.map((n) => [n.id, n]));
          for (const p of pubs.records) {
            const n = byId.get(p.node_id);
            const label = n ? nodeName(n) : p.record_name || p.node_id;
            const name = n && n.hostname && n.hostname !== label ? `${label} (${n.hostname})` : label;
            names.set(ownerKey({ kind: 'node_publication', id: p.id }), {
              name,
              link: `#/publications?node_id=${encodeURIComponent(p.node_id)}`,
            });
          }
        },
      ),
    );
  }
  await Promise.allSettled(loads);
  return names;
}

function Owners({ action, names, loading }: { action: PlanAction; names: OwnerNames; loading: boolean }) {
  const owners = ownersOf(action);
  if (owners.length === 0) return <>—</>;
  return (
    <>
      {owners.map((o) => {
        const known = names.get(ownerKey(o));
        const kind = OWNER_KIND_TEXT[o.kind];
        return (
          <div class="owner" key={ownerKey(o)}>
            {known ? (
              <a href={known.link}>
                <Breakable text={known.name} />
              </a>
            ) : (
              !loading && <span class="mono">{ownerKey(o)}</span>
            )}
            {kind && <div class="muted">{t(kind)}</div>}
          </div>
        );
      })}
    </>
  );
}

/** One zone's plan; unchanged rows are folded away so the changes stand out. */
function ZonePlan({ zone, owners, ownersLoading }: { zone: ZonePreview; owners: OwnerNames; ownersLoading: boolean }) {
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
      <h2>
        {zone.zone_name} {zone.plan.blocked && <Badge tone="bad">{t('plan.blocked')}</Badge>}
      </h2>
      {zone.plan.blocked && <p class="bad-text">{t('plan.blockedHelp')}</p>}
      {changes.length === 0 && <p class="muted">{t('plan.noChanges')}</p>}
      {shown.length > 0 && (
        <div class="table-wrap">
          <table class="diff">
            <thead>
              <tr>
                <th scope="col">{t('plan.action')}</th>
                <th scope="col">{t('records.name')}</th>
                <th scope="col">{t('records.type')}</th>
                <th scope="col">{t('records.value')}</th>
                <th scope="col">{t('plan.owner')}</th>
                <th scope="col">{t('plan.reason')}</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((a, i) => {
                const before = a.action === 'update' ? old.get(`${a.record}|${a.type}`) : undefined;
                return (
                  <tr key={i} class={`row-${a.action}`}>
                    <td>
                      <Badge tone={KIND_TONE[a.action] ?? 'muted'}>
                        {KIND_TEXT[a.action] ? t(KIND_TEXT[a.action]!) : a.action}
                      </Badge>
                    </td>
                    <td class="mono">
                      <Breakable text={a.record} />
                    </td>
                    <td>{a.type}</td>
                    <td class="mono">
                      {before !== undefined && before !== a.value ? (
                        <>
                          <del>{breakable(before)}</del> → <ins>{breakable(a.value ?? '')}</ins>
                        </>
                      ) : a.action === 'delete' ? (
                        <del>{breakable(a.value ?? '')}</del>
                      ) : (
                        breakable(a.value ?? '')
                      )}
                    </td>
                    <td class="small">
                      <Owners action={a} names={owners} loading={ownersLoading} />
                    </td>
                    <td class="small">{a.reason}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {unchanged > 0 && (
        <Button onClick={() => setShowAll(!showAll)}>
          {showAll ? t('plan.hideUnchanged') : tn('plan.showUnchanged', unchanged)}
        </Button>
      )}
    </section>
  );
}

export function PreviewPanel({ onApplied }: { onApplied?: (r: RunResult) => void }) {
  const [preview, setPreview] = useState<ReconcilePreview | null>(null);
  const [confirmDeletes, setConfirmDeletes] = useState(false);
  const [result, setResult] = useState<RunResult | null>(null);
  // The owners' names, and the preview they were read for: until the names
  // of a new preview arrive, the last ones are shown and unknown owners wait.
  const [owners, setOwners] = useState<{ of: ReconcilePreview | null; names: OwnerNames }>({
    of: null,
    names: new Map(),
  });
  const action = useAction();
  useEffect(() => {
    if (!preview) return;
    let current = true;
    void loadOwnerNames(preview).then((names) => {
      if (current) setOwners({ of: preview, names });
    });
    return () => {
      current = false;
    };
  }, [preview]);
  const make = () =>
    action.run('preview', async () => {
      setResult(null);
      setConfirmDeletes(false);
      setPreview(await api.post<ReconcilePreview>('/reconcile/preview'));
    });
  const count = (kind: string) =>
    preview?.zones.reduce((n, z) => n + z.plan.actions.filter((a) => a.action === kind).length, 0) ?? 0;
  const blocked = preview?.zones.some((z) => z.plan.blocked) ?? false;
  const changes = count('create') + count('update') + count('delete');
  return (
    <div>
      <div class="actions start">
        <Button kind={preview ? 'plain' : 'primary'} busy={action.busy === 'preview'} onClick={() => void make()}>
          {preview ? t('plan.refresh') : t('plan.make')}
        </Button>
      </div>
      {action.busy === 'preview' && (
        <p class="muted" role="status">
          {t('plan.computing')}
        </p>
      )}
      {action.error !== null && <ErrorBox error={action.error} />}
      {preview && (
        <>
          <p class="summary" aria-live="polite">
            {joinList([
              tn('plan.toCreate', count('create')),
              tn('plan.toUpdate', count('update')),
              tn('plan.toDelete', count('delete')),
              tn('plan.conflicts', count('conflict')),
            ])}
            {' · '}
            {t('plan.expires', { time: formatTime(preview.expires_at) })}
          </p>
          {preview.zones.length === 0 && <Empty>{t('plan.noZones')}</Empty>}
          {preview.zones.map((z) => (
            <ZonePlan zone={z} owners={owners.names} ownersLoading={owners.of !== preview} key={z.zone_id} />
          ))}
          {!result && (
            <div class="card apply">
              {preview.requires_delete_confirmation && (
                <Checkbox
                  label={tn('plan.confirmDeletes', count('delete'))}
                  checked={confirmDeletes}
                  onChange={setConfirmDeletes}
                />
              )}
              {blocked && <p class="bad-text">{t('plan.blockedApply')}</p>}
              <Button
                kind="primary"
                busy={action.busy === 'apply'}
                disabled={blocked || changes === 0 || (preview.requires_delete_confirmation && !confirmDeletes)}
                onClick={() =>
                  void action.run('apply', async () => {
                    const r = await api.post<RunResult>('/reconcile/apply', {
                      preview_id: preview.preview_id,
                      confirm_deletes: confirmDeletes,
                    });
                    setResult(r);
                    onApplied?.(r);
                  })
                }
              >
                {t('plan.apply')}
              </Button>
              {action.busy === 'apply' && (
                <p class="muted" role="status">
                  {t('plan.applying')}
                </p>
              )}
            </div>
          )}
          {result && (
            <div class={`card result ${result.failure || result.error_count ? 'bad' : 'good'}`} role="status">
              <h2>{t('plan.result')}</h2>
              <p>{runSummary(result)}</p>
              {result.failure && (
                <ErrorBox
                  error={new ApiError(0, result.status, result.failure.cause ?? result.status, '', result.failure)}
                />
              )}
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
