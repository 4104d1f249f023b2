// The page: finds out whether set-up or sign-in is needed, then shows the
// navigation and the view that the URL fragment names.
import { useEffect, useState } from 'preact/hooks';
import { api } from './api/client';
import { ErrorBox } from './components/error';
import { LanguagePicker } from './components/language';
import { Button, Icon, Loading } from './components/ui';
import { language, onLanguageChange, t, type Language, type MessageKey } from './i18n';
import { navigate, useRoute, type Route } from './router';
import { SignIn } from './signin';
import { views, type View } from './views';

type Phase = 'checking' | 'setup' | 'signin' | 'ready' | 'failed';

const NAV: [string, MessageKey][] = [
  ['dashboard', 'nav.dashboard'],
  ['sources', 'nav.sources'],
  ['nodes', 'nav.nodes'],
  ['providers', 'nav.providers'],
  ['zones', 'nav.zones'],
  ['ddns', 'nav.ddns'],
  ['publications', 'nav.publications'],
  ['preview', 'nav.preview'],
  ['audit', 'nav.audit'],
  ['settings', 'nav.settings'],
];

function useLanguage(): Language {
  const [lang, setLang] = useState(language());
  useEffect(() => {
    document.documentElement.lang = lang;
    return onLanguageChange(setLang);
  }, []);
  return lang;
}

function ViewHost({ name, route }: { name: string; route: Route }) {
  const [loaded, setLoaded] = useState<{ name: string; view: View } | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    const load = views[name];
    if (!load) return;
    let live = true;
    setError(null);
    load().then(
      (m) => live && setLoaded({ name, view: m.default }),
      (err: unknown) => live && setError(err),
    );
    return () => {
      live = false;
    };
  }, [name]);
  if (!views[name]) return <ErrorBox error={new Error(t('error.noSuchPage'))} />;
  if (error) return <ErrorBox error={error} />;
  if (!loaded || loaded.name !== name) return <Loading />;
  const V = loaded.view;
  return <V route={route} />;
}

export function App() {
  const lang = useLanguage();
  const route = useRoute();
  const [phase, setPhase] = useState<Phase>('checking');
  const [failure, setFailure] = useState<unknown>(null);
  const [returnTo, setReturnTo] = useState('');
  const [menuOpen, setMenuOpen] = useState(false);

  const check = async () => {
    setPhase('checking');
    try {
      const setup = await api.get<{ setup_required: boolean }>('/auth/setup');
      if (setup.setup_required) {
        setPhase('setup');
        return;
      }
      await api.get<{ csrf_token: string }>('/auth/csrf');
      setPhase('ready');
    } catch (err) {
      if (!(err instanceof Error && 'code' in err && err.code === 'AUTHENTICATION_ERROR')) {
        setFailure(err);
        setPhase('failed');
      }
    }
  };

  useEffect(() => {
    api.onUnauthenticated = () => {
      const here = location.hash;
      setReturnTo(here.startsWith('#/setup') ? '' : here);
      setPhase('signin');
    };
    const signedIn = () => setPhase('ready');
    addEventListener('brivel:signed-in', signedIn);
    void check();
    return () => removeEventListener('brivel:signed-in', signedIn);
  }, []);

  useEffect(() => {
    setMenuOpen(false);
    const main = document.getElementById('main');
    if (main && phase === 'ready') main.focus({ preventScroll: true });
  }, [route.hash]);

  useEffect(() => {
    const page = route.path[0] ?? 'dashboard';
    const key = NAV.find(([n]) => n === page)?.[1];
    document.title = key ? `${t(key)} · Brivel` : 'Brivel';
  }, [route.hash, lang, phase]);

  if (phase === 'checking')
    return (
      <main class="center">
        <Loading />
      </main>
    );
  if (phase === 'failed') {
    return (
      <main class="center">
        <ErrorBox error={failure} />
        <Button onClick={() => void check()}>{t('common.retry')}</Button>
      </main>
    );
  }
  if (phase === 'signin') {
    return (
      <SignIn
        onSignedIn={() => {
          setPhase('ready');
          navigate(returnTo || '#/dashboard');
        }}
      />
    );
  }
  if (phase === 'setup' || route.path[0] === 'setup') {
    return (
      <main class="wizard-page">
        <ViewHost name="setup" route={route} />
      </main>
    );
  }

  const page = route.path[0] ?? 'dashboard';
  const signOut = async () => {
    try {
      await api.post('/auth/logout');
    } catch {
      // The session may already be gone; sign-in is shown either way.
    }
    api.setCsrfToken('');
    setReturnTo('');
    setPhase('signin');
    navigate('#/dashboard');
  };

  return (
    <div class="shell">
      <a
        class="skip"
        href="#main"
        onClick={(e) => {
          e.preventDefault();
          document.getElementById('main')?.focus();
        }}
      >
        {t('app.skip')}
      </a>
      <header class="top">
        <a class="brand" href="#/dashboard">
          <img src="/favicon.svg" alt="" width="24" height="24" /> Brivel
        </a>
        <button
          type="button"
          class="btn plain menu-toggle"
          aria-expanded={menuOpen}
          aria-controls="nav"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          <Icon name="menu" /> {t('app.menu')}
        </button>
        <nav id="nav" class={menuOpen ? 'open' : ''} aria-label={t('app.navigation')}>
          <ul>
            {NAV.map(([name, key]) => (
              <li key={name}>
                <a href={`#/${name}`} aria-current={page === name ? 'page' : undefined}>
                  {t(key)}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <div class="tools">
          <LanguagePicker />
          <Button onClick={() => void signOut()}>{t('app.signOut')}</Button>
        </div>
      </header>
      <main id="main" tabIndex={-1}>
        {/* Not keyed by the language: a language switch re-renders the view
            in place, so what the user has typed into its forms stays. */}
        <ViewHost name={page} route={route} />
      </main>
    </div>
  );
}
