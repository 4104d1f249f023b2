// The one way the page talks to the server: same-origin JSON requests with a
// time-out, the CSRF token on every state-changing request, and one error type.

export interface UpstreamDetail {
  service: string;
  http_status?: number;
  request_id?: string;
  response?: string;
}

export interface ErrorDetail {
  kind: string;
  cause?: string;
  upstream?: UpstreamDetail;
}

/** A failed request: an error answer of the API, a time-out or a network failure. */
export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly requestId: string;
  readonly detail: ErrorDetail | undefined;

  constructor(status: number, code: string, message: string, requestId = '', detail?: ErrorDetail) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.requestId = requestId;
    this.detail = detail;
  }
}

export const TIMEOUT_CODE = 'TIMEOUT';
export const NETWORK_CODE = 'NETWORK_ERROR';

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function str(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

/** Reads the error body of an answer; anything unexpected becomes a generic error. */
export function parseErrorBody(status: number, body: unknown): ApiError {
  const fallback = new ApiError(status, status >= 500 ? 'INTERNAL_ERROR' : 'HTTP_ERROR', `HTTP ${status}`);
  if (!isRecord(body) || !isRecord(body.error)) return fallback;
  const e = body.error;
  const code = str(e.code) ?? fallback.code;
  const message = str(e.message) ?? fallback.message;
  const requestId = str(e.request_id) ?? '';
  let detail: ErrorDetail | undefined;
  if (isRecord(e.detail)) {
    const d = e.detail;
    detail = { kind: str(d.kind) ?? 'internal' };
    const cause = str(d.cause);
    if (cause) detail.cause = cause;
    if (isRecord(d.upstream)) {
      const u = d.upstream;
      const upstream: UpstreamDetail = { service: str(u.service) ?? '' };
      if (typeof u.http_status === 'number') upstream.http_status = u.http_status;
      const rid = str(u.request_id);
      if (rid) upstream.request_id = rid;
      const resp = str(u.response);
      if (resp) upstream.response = resp;
      detail.upstream = upstream;
    }
  }
  return new ApiError(status, code, message, requestId, detail);
}

export type Method = 'GET' | 'POST' | 'PATCH' | 'DELETE';

export interface ClientOptions {
  fetch?: typeof fetch;
  timeoutMs?: number;
  /** Called when the server says the session is gone (401 AUTHENTICATION_ERROR). */
  onUnauthenticated?: () => void;
}

export class ApiClient {
  private csrfToken = '';
  private readonly fetchFn: typeof fetch;
  private readonly timeoutMs: number;
  onUnauthenticated: (() => void) | undefined;

  constructor(options: ClientOptions = {}) {
    this.fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.timeoutMs = options.timeoutMs ?? 5000;
    this.onUnauthenticated = options.onUnauthenticated;
  }

  setCsrfToken(token: string): void {
    this.csrfToken = token;
  }

  hasCsrfToken(): boolean {
    return this.csrfToken !== '';
  }

  async request<T>(
    method: Method,
    path: string,
    body?: unknown,
    query?: Record<string, string | number | undefined>,
  ): Promise<T> {
    let url = '/api/v1' + path;
    if (query) {
      const params = new URLSearchParams();
      for (const [k, v] of Object.entries(query)) {
        if (v !== undefined && v !== '') params.set(k, String(v));
      }
      const text = params.toString();
      if (text) url += '?' + text;
    }
    const headers: Record<string, string> = { Accept: 'application/json' };
    if (method !== 'GET') {
      if (this.csrfToken) headers['X-CSRF-Token'] = this.csrfToken;
    }
    const init: RequestInit = { method, headers, credentials: 'same-origin', cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const controller = new AbortController();
    init.signal = controller.signal;
    const timer = setTimeout(() => controller.abort(), this.timeoutMs);
    let response: Response;
    let payload: unknown;
    try {
      response = await this.fetchFn(url, init);
      const text = await response.text();
      payload = undefined;
      if (text) {
        try {
          payload = JSON.parse(text);
        } catch {
          payload = undefined;
        }
      }
    } catch (err) {
      if (controller.signal.aborted) {
        throw new ApiError(0, TIMEOUT_CODE, 'request timed out');
      }
      throw new ApiError(0, NETWORK_CODE, err instanceof Error ? err.message : 'network error');
    } finally {
      clearTimeout(timer);
    }
    if (!response.ok) {
      const error = parseErrorBody(response.status, payload);
      if (response.status === 401 && error.code === 'AUTHENTICATION_ERROR') {
        this.csrfToken = '';
        this.onUnauthenticated?.();
      }
      throw error;
    }
    if (isRecord(payload)) {
      const token = str(payload.csrf_token);
      if (token) this.csrfToken = token;
    }
    return payload as T;
  }

  get<T>(path: string, query?: Record<string, string | number | undefined>): Promise<T> {
    return this.request<T>('GET', path, undefined, query);
  }
  post<T>(path: string, body?: unknown): Promise<T> {
    return this.request<T>('POST', path, body);
  }
  patch<T>(path: string, body: unknown): Promise<T> {
    return this.request<T>('PATCH', path, body);
  }
  del<T>(path: string, query?: Record<string, string | number | undefined>): Promise<T> {
    return this.request<T>('DELETE', path, undefined, query);
  }
}

export const api = new ApiClient();
