// The DNS provider types the server offers (GET /provider-types), and what
// the provider form shows for each: the server's registry is the one list of
// types, their credential fields and the translation keys of their labels.
import { catalogues, type MessageKey } from '../i18n';
import { api } from './client';

/** One input of the provider form: a credential input or a provider setting. */
export interface ProviderField {
  name: string;
  label_key: string;
  secret: boolean;
  required: boolean;
}

export interface ProviderTypeInfo {
  key: string;
  display_name: string;
  credential_fields: ProviderField[];
  provider_fields: ProviderField[];
  default_ttl: number;
  stores_marker: boolean;
  default_api_base: string;
  requires_zone: boolean;
}

/** The request body members of the access ID and the secret and of the contact e-mail. */
export const ACCESS_ID_FIELD = 'id';
export const SECRET_FIELD = 'api_token';
export const CONTACT_EMAIL_FIELD = 'contact_email';

/** What the provider form asks for, for one type. */
export interface ProviderInputs {
  /** The label of the access ID input; null for a token-only type, which has none. */
  accessId: MessageKey | null;
  secret: MessageKey;
  contactEmail: boolean;
  /** Created together with its domain's zone: the form asks for the domain and prefix. */
  requiresZone: boolean;
}

/** `key` when the catalogue has a plain message of that key, else `fallback`. */
export function messageKey(key: string, fallback: MessageKey): MessageKey {
  const english = catalogues.en as Record<string, unknown>;
  return typeof english[key] === 'string' ? (key as MessageKey) : fallback;
}

/** The inputs of a type; an unknown type asks for an access ID and a secret. */
export function providerInputs(info: ProviderTypeInfo | undefined): ProviderInputs {
  if (!info) return { accessId: 'cred.accessId', secret: 'cred.secret', contactEmail: false, requiresZone: false };
  const field = (name: string) => info.credential_fields.find((f) => f.name === name);
  const accessId = field(ACCESS_ID_FIELD);
  return {
    accessId: accessId ? messageKey(accessId.label_key, 'cred.accessId') : null,
    secret: messageKey(field(SECRET_FIELD)?.label_key ?? '', 'cred.secret'),
    contactEmail: info.provider_fields.some((f) => f.name === CONTACT_EMAIL_FIELD),
    requiresZone: info.requires_zone,
  };
}

function isField(value: unknown): value is ProviderField {
  const f = value as ProviderField;
  return (
    typeof f === 'object' &&
    f !== null &&
    typeof f.name === 'string' &&
    typeof f.label_key === 'string' &&
    typeof f.secret === 'boolean' &&
    typeof f.required === 'boolean'
  );
}

/** The types of an answer, in the server's order; malformed entries are left out. */
export function parseProviderTypes(body: unknown): ProviderTypeInfo[] {
  const list = (body as { provider_types?: unknown } | null)?.provider_types;
  if (!Array.isArray(list)) return [];
  return (list as unknown[]).filter((value): value is ProviderTypeInfo => {
    const p = value as Partial<Record<keyof ProviderTypeInfo, unknown>> | null;
    return (
      typeof p === 'object' &&
      p !== null &&
      typeof p.key === 'string' &&
      p.key !== '' &&
      typeof p.display_name === 'string' &&
      Array.isArray(p.credential_fields) &&
      p.credential_fields.every(isField) &&
      Array.isArray(p.provider_fields) &&
      p.provider_fields.every(isField) &&
      typeof p.requires_zone === 'boolean'
    );
  });
}

let loaded: Promise<ProviderTypeInfo[]> | null = null;
let known: ProviderTypeInfo[] = [];

/**
 * The provider types, asked for once per page: the answer is fixed while the
 * server runs. A failed request is forgotten, so the next form asks again.
 */
export function loadProviderTypes(
  get: (path: string) => Promise<unknown> = (p) => api.get(p),
): Promise<ProviderTypeInfo[]> {
  loaded ??= get('/provider-types').then(
    (body) => (known = parseProviderTypes(body)),
    (err: unknown) => {
      loaded = null;
      throw err;
    },
  );
  return loaded;
}

/** The types loaded so far (empty before the first answer). */
export function knownProviderTypes(): readonly ProviderTypeInfo[] {
  return known;
}

/** Forgets the loaded types (for tests). */
export function resetProviderTypes(): void {
  loaded = null;
  known = [];
}
