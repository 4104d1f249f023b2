// First run: the administrator's password, then one of two guided flows that
// end with the first records at the provider.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/client';
import { listAllNodes, nodeName } from '../api/nodes';
import type { DDNSRecord, InventoryNode, Provider, Source, Zone } from '../api/types';
import { useAction } from '../components/data';
import { ErrorBox } from '../components/error';
import { LanguagePicker } from '../components/language';
import { Button, Checkbox, TextField } from '../components/ui';
import { t, tn, type MessageKey } from '../i18n';
import { passwordProblem } from '../password';
import { navigate } from '../router';
import { DDNSForm } from './ddns';
import { PreviewPanel } from './preview';
import { ProviderForm } from './providers';
import { SourceForm } from './sources';
import { ZoneForm } from './zones';
import type { ViewProps } from './props';

export const SIGNED_IN_EVENT = 'brivel:signed-in';

type Flow = 'ddns' | 'tailscale';
type Step = 'password' | 'flow' | 'provider' | 'zone' | 'source' | 'owners' | 'apply' | 'done';
const STEPS: Record<Flow, Step[]> = {
  ddns: ['provider', 'zone', 'source', 'owners', 'apply'],
  tailscale: ['provider', 'zone', 'source', 'owners', 'apply'],
};
const STEP_TEXT: Record<Flow, Record<string, MessageKey>> = {
  ddns: {
    provider: 'setup.stepProvider',
    zone: 'setup.stepZone',
    source: 'setup.stepWan',
    owners: 'setup.stepRecord',
    apply: 'setup.stepApply',
  },
  tailscale: {
    provider: 'setup.stepProvider',
    zone: 'setup.stepZone',
    source: 'setup.stepTailscale',
    owners: 'setup.stepPublications',
    apply: 'setup.stepApply',
  },
};

function PasswordStep({ onDone }: { onDone: () => void }) {
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const action = useAction();
  const [tried, setTried] = useState(false);
  const mismatch = repeat !== '' && password !== repeat;
  const problem = passwordProblem(password);
  return (
    <form
      class="card form"
      noValidate
      onSubmit={async (e) => {
        e.preventDefault();
        setTried(true);
        if (mismatch || problem || password !== repeat) return;
        const ok = await action.run('setup', async () => {
          await api.post('/auth/setup', { password });
          await api.post('/auth/login', { password });
        });
        if (ok) onDone();
      }}
    >
      <h2>{t('setup.passwordTitle')}</h2>
      <p>{t('setup.passwordIntro')}</p>
      <TextField
        label={t('setup.password')}
        type="password"
        value={password}
        onInput={setPassword}
        required
        autoComplete="new-password"
        hint={t('setup.passwordHint')}
      />
      <TextField
        label={t('settings.repeat')}
        type="password"
        value={repeat}
        onInput={setRepeat}
        required
        autoComplete="new-password"
      />
      {tried && problem && (
        <p class="bad-text" role="alert">
          {t(problem)}
        </p>
      )}
      {mismatch && (
        <p class="bad-text" role="alert">
          {t('settings.mismatch')}
        </p>
      )}
      {action.error !== null && <ErrorBox error={action.error} />}
      <div class="actions">
        <Button type="submit" kind="primary" busy={action.busy === 'setup'}>
          {t('setup.createAdmin')}
        </Button>
      </div>
    </form>
  );
}

function PublicationsStep({ source, zone, onDone }: { source: Source; zone: Zone; onDone: () => void }) {
  const [nodes, setNodes] = useState<InventoryNode[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const action = useAction();
  const list = async () => {
    const all = await listAllNodes({ source_id: source.id });
    setNodes(all);
    setChosen(new Set(all.filter((n) => n.online).map((n) => n.id)));
  };
  const load = () =>
    action.run('sync', async () => {
      await api.post(`/sources/${encodeURIComponent(source.id)}/sync`);
      await list();
    });
  // A new enabled source runs its first sync in the background: wait for its
  // outcome rather than ask for a second sync, which the server refuses while
  // the first one runs. A disabled source has no nodes to wait for.
  const firstLoad = () =>
    action.run('sync', async () => {
      let synced = source;
      for (let i = 0; i < 40 && source.enabled && !synced.last_sync_at; i++) {
        await new Promise((r) => setTimeout(r, 500));
        synced = await api.get<Source>(`/sources/${encodeURIComponent(source.id)}`);
      }
      await list();
      if (synced.last_error) throw new Error(synced.last_error);
    });
  useEffect(() => {
    void firstLoad();
  }, [source.id]);
  return (
    <div class="card form">
      <h2>{t('setup.stepPublications')}</h2>
      <p>{t('setup.publicationsIntro', { zone: zone.name })}</p>
      {action.busy === 'sync' && (
        <p class="muted" role="status">
          {t('setup.syncing')}
        </p>
      )}
      {nodes && nodes.length === 0 && <p class="muted">{t('nodes.empty')}</p>}
      {nodes && nodes.length > 0 && (
        <fieldset>
          <legend>{t('setup.pickNodes')}</legend>
          {nodes.map((n) => (
            <Checkbox
              key={n.id}
              label={`${nodeName(n)} (${[n.ipv4, n.ipv6].filter(Boolean).join(', ')})`}
              checked={chosen.has(n.id)}
              onChange={(v) => {
                const next = new Set(chosen);
                if (v) next.add(n.id);
                else next.delete(n.id);
                setChosen(next);
              }}
            />
          ))}
        </fieldset>
      )}
      {action.error !== null && <ErrorBox error={action.error} />}
      <div class="actions">
        <Button busy={action.busy === 'sync'} onClick={() => void load()}>
          {t('sources.syncNow')}
        </Button>
        <Button
          kind="primary"
          busy={action.busy === 'create'}
          disabled={chosen.size === 0}
          onClick={async () => {
            const ok = await action.run('create', async () => {
              for (const id of chosen) {
                await api.post('/dns/records/nodes', {
                  node_id: id,
                  zone_id: zone.id,
                  mode: 'automatic',
                  record_name: '',
                  record_type: 'auto',
                  ttl: 0,
                  enabled: true,
                });
              }
            });
            if (ok) onDone();
          }}
        >
          {tn('setup.publish', chosen.size)}
        </Button>
      </div>
    </div>
  );
}

/** The DDNS record, then the first sync of its new public-address source, which has no address before it. */
function RecordStep({ source, zone, onDone }: { source: Source; zone: Zone; onDone: (r: DDNSRecord) => void }) {
  const [record, setRecord] = useState<DDNSRecord | null>(null);
  const action = useAction();
  const sync = async (r: DDNSRecord) => {
    if (await action.run('sync', () => api.post(`/sources/${encodeURIComponent(source.id)}/sync`))) onDone(r);
  };
  if (!record)
    return (
      <DDNSForm
        sources={[source]}
        zones={[zone]}
        onDone={(r) => {
          setRecord(r);
          void sync(r);
        }}
      />
    );
  return (
    <div class="card form">
      <h2>{t('setup.stepRecord')}</h2>
      {action.busy === 'sync' && (
        <p class="muted" role="status">
          {t('common.loading')}
        </p>
      )}
      {action.error !== null && <ErrorBox error={action.error} />}
      <div class="actions">
        <Button kind="primary" busy={action.busy === 'sync'} onClick={() => void sync(record)}>
          {t('sources.syncNow')}
        </Button>
      </div>
      <p>
        <a href="#/dashboard" onClick={() => dispatchEvent(new Event(SIGNED_IN_EVENT))}>
          {t('setup.skip')}
        </a>
      </p>
    </div>
  );
}

export default function SetupView(_: ViewProps) {
  const [step, setStep] = useState<Step>(api.hasCsrfToken() ? 'flow' : 'password');
  const [flow, setFlow] = useState<Flow>('ddns');
  const [provider, setProvider] = useState<Provider | null>(null);
  const [zone, setZone] = useState<Zone | null>(null);
  const [source, setSource] = useState<Source | null>(null);
  const [, setRecord] = useState<DDNSRecord | null>(null);
  const steps = STEPS[flow];
  const index = steps.indexOf(step);

  return (
    <div class="wizard">
      <header class="wizard-head">
        <h1>
          <img src="/favicon.svg" alt="" width="28" height="28" /> {t('setup.title')}
        </h1>
        <LanguagePicker />
      </header>
      {index >= 0 && (
        <ol class="steps" aria-label={t('setup.progress')}>
          {steps.map((s, i) => (
            <li
              key={s}
              class={i < index ? 'done' : i === index ? 'current' : ''}
              aria-current={i === index ? 'step' : undefined}
            >
              {t(STEP_TEXT[flow][s]!)}
            </li>
          ))}
        </ol>
      )}
      {step === 'password' && (
        <PasswordStep
          onDone={() => {
            navigate('#/setup');
            dispatchEvent(new Event(SIGNED_IN_EVENT));
            setStep('flow');
          }}
        />
      )}
      {step === 'flow' && (
        <div class="card">
          <h2>{t('setup.chooseFlow')}</h2>
          <div class="choices">
            <button
              type="button"
              class="choice"
              onClick={() => {
                setFlow('ddns');
                setStep('provider');
              }}
            >
              <strong>{t('setup.flowDdns')}</strong>
              <span>{t('setup.flowDdnsHelp')}</span>
            </button>
            <button
              type="button"
              class="choice"
              onClick={() => {
                setFlow('tailscale');
                setStep('provider');
              }}
            >
              <strong>{t('setup.flowTailscale')}</strong>
              <span>{t('setup.flowTailscaleHelp')}</span>
            </button>
          </div>
          <p>
            <a href="#/dashboard" onClick={() => dispatchEvent(new Event(SIGNED_IN_EVENT))}>
              {t('setup.skip')}
            </a>
          </p>
        </div>
      )}
      {step === 'provider' && (
        <ProviderForm
          onDone={(p) => {
            setProvider(p);
            if (p.created_zone) {
              setZone(p.created_zone);
              setStep('source');
            } else setStep('zone');
          }}
          onCancel={() => setStep('flow')}
        />
      )}
      {step === 'zone' && provider && (
        <ZoneForm
          providers={[provider]}
          fixedProvider={provider.id}
          onDone={(z) => {
            setZone(z);
            setStep('source');
          }}
        />
      )}
      {step === 'source' && (
        <SourceForm
          fixedType={flow === 'ddns' ? 'wan-ip' : 'tailscale'}
          onDone={(s) => {
            setSource(s);
            setStep('owners');
          }}
        />
      )}
      {step === 'owners' && flow === 'ddns' && source && zone && (
        <RecordStep
          source={source}
          zone={zone}
          onDone={(r) => {
            setRecord(r);
            setStep('apply');
          }}
        />
      )}
      {step === 'owners' && flow === 'tailscale' && source && zone && (
        <PublicationsStep source={source} zone={zone} onDone={() => setStep('apply')} />
      )}
      {step === 'apply' && (
        <div class="card">
          <h2>{t('setup.stepApply')}</h2>
          <p>{t('setup.applyIntro')}</p>
          <PreviewPanel onApplied={() => undefined} />
          <div class="actions">
            <Button
              kind="primary"
              onClick={() => {
                navigate('#/dashboard');
              }}
            >
              {t('setup.finish')}
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
