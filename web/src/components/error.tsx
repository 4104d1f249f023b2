// Shows any failure: the API's message, then its detail (kind, cause, the
// outside service's answer) folded away but one click from the user.
import { ApiError, NETWORK_CODE, TIMEOUT_CODE } from '../api/client';
import { t, type MessageKey } from '../i18n';

/** Recognises the provider failures that deserve their own explanation. */
export function providerHint(cause: string | undefined): MessageKey | null {
  if (!cause) return null;
  const lower = cause.toLowerCase();
  if (lower.includes('connection test requires a dns zone')) return 'error.needsZone';
  if (lower.includes('is not active or is not owned')) return 'error.domainNotActive';
  if (lower.includes('authentication failed')) return 'error.authFailed';
  return null;
}

const CODE_TEXT: Partial<Record<string, MessageKey>> = {
  [TIMEOUT_CODE]: 'error.timeout',
  [NETWORK_CODE]: 'error.network',
  VALIDATION_ERROR: 'error.validation',
  AUTHENTICATION_ERROR: 'error.authentication',
  AUTHORIZATION_ERROR: 'error.authorization',
  NOT_FOUND: 'error.notFound',
  CONFLICT: 'error.conflict',
  RATE_LIMITED: 'error.rateLimited',
  PROVIDER_ERROR: 'error.provider',
  TEMPORARY_ERROR: 'error.temporary',
  SERVICE_UNAVAILABLE: 'error.unavailable',
  NOT_IMPLEMENTED: 'error.notImplemented',
  PREVIEW_STALE: 'error.previewStale',
  PREVIEW_UNAVAILABLE: 'error.previewUnavailable',
  PREVIEW_BLOCKED: 'error.previewBlocked',
  PREVIEW_NOT_FOUND: 'error.previewNotFound',
  DELETE_CONFIRMATION_REQUIRED: 'error.deleteConfirmation',
};

export function errorTitle(err: unknown): string {
  if (err instanceof ApiError) {
    const hint = providerHint(err.detail?.cause);
    if (hint) return t(hint);
    const key = CODE_TEXT[err.code];
    if (key) return t(key);
    if (err.status === 501) return t('error.notImplemented');
    return err.message;
  }
  return err instanceof Error ? err.message : String(err);
}

export function ErrorBox({ error, title }: { error: unknown; title?: string }) {
  const api = error instanceof ApiError ? error : null;
  const detail = api?.detail;
  const up = detail?.upstream;
  return (
    <div class="error-box" role="alert">
      <p class="error-title">
        {title ? `${title}: ` : ''}
        {errorTitle(error)}
      </p>
      {api && (detail || api.requestId) && (
        <details>
          <summary>{t('error.details')}</summary>
          <dl>
            <dt>{t('error.code')}</dt>
            <dd>
              <code>{api.code}</code> ({api.status}) {api.message}
            </dd>
            {detail && (
              <>
                <dt>{t('error.kind')}</dt>
                <dd>{detail.kind}</dd>
              </>
            )}
            {detail?.cause && (
              <>
                <dt>{t('error.cause')}</dt>
                <dd class="cause">{detail.cause}</dd>
              </>
            )}
            {up && (
              <>
                <dt>{t('error.upstream')}</dt>
                <dd>
                  {up.service}
                  {up.http_status ? ` · HTTP ${up.http_status}` : ''}
                  {up.request_id ? ` · ${up.request_id}` : ''}
                  {up.response && <pre>{up.response}</pre>}
                </dd>
              </>
            )}
            {api.requestId && (
              <>
                <dt>{t('error.requestId')}</dt>
                <dd>
                  <code>{api.requestId}</code>
                </dd>
              </>
            )}
          </dl>
        </details>
      )}
    </div>
  );
}

export const renderError = (err: unknown) => <ErrorBox error={err} />;
