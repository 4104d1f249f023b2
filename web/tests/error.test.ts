import { expect, it } from 'vitest';
import { ApiError } from '../src/api/client';
import { errorTitle, providerHint } from '../src/components/error';
import { catalogues, setLanguage } from '../src/i18n';

setLanguage('en');

it.each([
  ['validate DNS provider: connection test requires a DNS zone', 'error.needsZone'],
  ['kitrel: domain example.com Is Not Active Or Is Not Owned by this account', 'error.domainNotActive'],
  ['porkbun authentication failed', 'error.authFailed'],
  ['spaceship Authentication Failed: bad key', 'error.authFailed'],
  ['cloudflare rate limit exceeded', null],
  [undefined, null],
])('provider hint for %s', (cause, want) => {
  expect(providerHint(cause)).toBe(want);
});

it('words a provider failure by its cause, other failures by their code, and unknown codes by the message', () => {
  const en = catalogues.en;
  const provider = new ApiError(502, 'PROVIDER_ERROR', 'provider request failed', 'r', {
    kind: 'permanent_provider',
    cause: 'alidns authentication failed',
  });
  expect(errorTitle(provider)).toBe(en['error.authFailed']);
  expect(errorTitle(new ApiError(502, 'PROVIDER_ERROR', 'provider request failed'))).toBe(en['error.provider']);
  expect(errorTitle(new ApiError(409, 'PREVIEW_STALE', 'x'))).toBe(en['error.previewStale']);
  expect(errorTitle(new ApiError(502, 'UPDATE_MANIFEST_INVALID', 'manifest has no asset'))).toBe(
    'manifest has no asset',
  );
});
