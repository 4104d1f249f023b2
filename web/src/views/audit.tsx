import { useState } from 'preact/hooks';
import { api } from '../api/client';
import type { AuditPage } from '../api/types';
import { useLoad } from '../components/data';
import { ErrorBox } from '../components/error';
import { Button, Empty, Loading, Pager, Select, TextField } from '../components/ui';
import { formatTime, t, tn } from '../i18n';
import { resultBadge, resultText } from '../components/status';
import { navigate } from '../router';
import type { ViewProps } from './props';

const PAGE = 50;
const RESULTS = ['succeeded', 'partial', 'failed', 'blocked', 'skipped'];
const RESOURCES = [
  'credential',
  'source',
  'provider',
  'zone',
  'node_publication',
  'ddns_record',
  'reconcile',
  'dns',
] as const;

function resourceText(resource: string): string {
  return (RESOURCES as readonly string[]).includes(resource)
    ? t(`resource.${resource as (typeof RESOURCES)[number]}`)
    : resource;
}

/** A local date-time input's value as an RFC 3339 time, or '' when empty. */
function toRfc3339(local: string): string {
  if (!local) return '';
  const d = new Date(local);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString();
}

export default function AuditView({ route }: ViewProps) {
  const q = route.query;
  const filters = {
    action: q.get('action') ?? '',
    resource: q.get('resource') ?? '',
    result: q.get('result') ?? '',
    from: q.get('from') ?? '',
    to: q.get('to') ?? '',
  };
  const offset = Math.max(0, Number(q.get('offset') ?? 0) || 0);
  const [draft, setDraft] = useState(filters);
  const page = useLoad(
    () =>
      api.get<AuditPage>('/audit', {
        ...filters,
        from: toRfc3339(filters.from),
        to: toRfc3339(filters.to),
        limit: PAGE,
        offset,
      }),
    [route.hash],
  );
  const go = (values: typeof filters, off: number) => {
    const next = new URLSearchParams();
    for (const [k, v] of Object.entries(values)) if (v) next.set(k, v);
    if (off) next.set('offset', String(off));
    const text = next.toString();
    navigate('#/audit' + (text ? '?' + text : ''));
  };
  const set = (k: keyof typeof filters) => (v: string) => setDraft({ ...draft, [k]: v });
  const data = page.data;
  return (
    <section>
      <h1>{t('nav.audit')}</h1>
      <form
        class="filters"
        onSubmit={(e) => {
          e.preventDefault();
          go(draft, 0);
        }}
      >
        <TextField label={t('audit.action')} value={draft.action} onInput={set('action')} placeholder="zone.change" />
        <Select
          label={t('audit.resource')}
          value={draft.resource}
          onChange={set('resource')}
          options={[['', t('common.all')], ...RESOURCES.map((r): [string, string] => [r, resourceText(r)])]}
        />
        <Select
          label={t('audit.result')}
          value={draft.result}
          onChange={set('result')}
          options={[['', t('common.all')], ...RESULTS.map((r): [string, string] => [r, resultText(r)])]}
        />
        <TextField label={t('audit.from')} type="datetime-local" value={draft.from} onInput={set('from')} />
        <TextField label={t('audit.to')} type="datetime-local" value={draft.to} onInput={set('to')} />
        <Button type="submit">{t('common.filter')}</Button>
      </form>
      {page.error !== null && <ErrorBox error={page.error} />}
      {page.loading && !data && <Loading />}
      {data && data.events.length === 0 && <Empty>{t('audit.empty')}</Empty>}
      {data && data.events.length > 0 && (
        <>
          <p class="muted">{tn('audit.count', data.total)}</p>
          <div class="table-wrap">
            <table>
              <thead>
                <tr>
                  <th scope="col">{t('audit.time')}</th>
                  <th scope="col">{t('audit.action')}</th>
                  <th scope="col">{t('audit.resource')}</th>
                  <th scope="col">{t('audit.result')}</th>
                  <th scope="col">{t('audit.detail')}</th>
                </tr>
              </thead>
              <tbody>
                {data.events.map((e) => (
                  <tr key={e.id}>
                    <td>{formatTime(e.occurred_at)}</td>
                    <td class="mono">{e.action}</td>
                    <td>
                      {resourceText(e.resource)}
                      {e.resource_id && <div class="small mono muted">{e.resource_id}</div>}
                    </td>
                    <td>{resultBadge(e.result)}</td>
                    <td class="small">
                      {e.detail}
                      {e.metadata && <div class="mono muted">{e.metadata}</div>}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {data.total > PAGE && (
            <Pager
              page={Math.floor(data.offset / PAGE)}
              pages={Math.ceil(data.total / PAGE)}
              onPage={(p) => go(filters, p * PAGE)}
            />
          )}
        </>
      )}
    </section>
  );
}
