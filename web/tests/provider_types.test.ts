import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  knownProviderTypes,
  loadProviderTypes,
  parseProviderTypes,
  providerInputs,
  resetProviderTypes,
  type ProviderTypeInfo,
} from '../src/api/provider_types';

const field = (name: string, label_key: string, secret = false, required = true) => ({
  name,
  label_key,
  secret,
  required,
});
const type = (key: string, extra: Partial<ProviderTypeInfo> = {}): ProviderTypeInfo => ({
  key,
  display_name: key,
  credential_fields: [field('id', 'cred.accessKeyId'), field('api_token', 'cred.accessKeySecret', true)],
  provider_fields: [],
  default_ttl: 600,
  stores_marker: true,
  default_api_base: '',
  requires_zone: false,
  ...extra,
});

describe('provider form inputs', () => {
  it.each([
    [
      'key and secret',
      type('alidns'),
      { accessId: 'cred.accessKeyId', secret: 'cred.accessKeySecret', contactEmail: false, requiresZone: false },
    ],
    [
      'token only',
      type('cloudflare', { credential_fields: [field('api_token', 'cred.apiToken', true)] }),
      { accessId: null, secret: 'cred.apiToken', contactEmail: false, requiresZone: false },
    ],
    [
      'contact e-mail',
      type('dnspod', { provider_fields: [field('contact_email', 'providers.contactEmail', false, false)] }),
      { accessId: 'cred.accessKeyId', secret: 'cred.accessKeySecret', contactEmail: true, requiresZone: false },
    ],
    [
      'created with a zone',
      type('kitrel', { requires_zone: true }),
      { accessId: 'cred.accessKeyId', secret: 'cred.accessKeySecret', contactEmail: false, requiresZone: true },
    ],
    // A label the catalogues lack falls back to the generic one rather than showing nothing.
    [
      'untranslated labels',
      type('newdns', { credential_fields: [field('id', 'cred.nope'), field('api_token', 'nope', true)] }),
      { accessId: 'cred.accessId', secret: 'cred.secret', contactEmail: false, requiresZone: false },
    ],
    [
      'unknown type',
      undefined,
      { accessId: 'cred.accessId', secret: 'cred.secret', contactEmail: false, requiresZone: false },
    ],
  ])('%s', (_, info, want) => {
    expect(providerInputs(info)).toEqual(want);
  });
});

describe('provider types answer', () => {
  afterEach(() => resetProviderTypes());

  it('keeps the server order and leaves out malformed entries', () => {
    const good = [type('cloudflare'), type('alidns')];
    expect(parseProviderTypes({ provider_types: [good[0], { key: 'x' }, null, good[1], type('')] })).toEqual(good);
    for (const body of [null, {}, { provider_types: 'x' }, []]) expect(parseProviderTypes(body)).toEqual([]);
  });

  it('is asked for once, and again after a failure', async () => {
    const get = vi
      .fn()
      .mockRejectedValueOnce(new Error('down'))
      .mockResolvedValue({ provider_types: [type('cloudflare')] });
    await expect(loadProviderTypes(get)).rejects.toThrow('down');
    expect(knownProviderTypes()).toEqual([]);
    const [first, second] = await Promise.all([loadProviderTypes(get), loadProviderTypes(get)]);
    expect(first).toBe(second);
    expect(await loadProviderTypes(get)).toBe(first);
    expect(get).toHaveBeenCalledTimes(2);
    expect(get).toHaveBeenCalledWith('/provider-types');
    expect(knownProviderTypes().map((p) => p.key)).toEqual(['cloudflare']);
  });
});
