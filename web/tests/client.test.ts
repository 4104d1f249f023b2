import { describe, expect, it, vi } from 'vitest';
import { ApiClient, ApiError, TIMEOUT_CODE, parseErrorBody } from '../src/api/client';

interface Call {
  url: string;
  init: RequestInit;
}

function fakeFetch(answers: Array<{ status: number; body?: unknown }>) {
  const calls: Call[] = [];
  const fn = vi.fn((url: RequestInfo | URL, init?: RequestInit) => {
    calls.push({ url: url instanceof Request ? url.url : url.toString(), init: init ?? {} });
    const a = answers.shift() ?? { status: 200, body: {} };
    return Promise.resolve(new Response(a.body === undefined ? '' : JSON.stringify(a.body), { status: a.status }));
  });
  return { fn: fn as unknown as typeof fetch, calls };
}

const header = (c: Call | undefined, name: string) => (c?.init.headers as Record<string, string> | undefined)?.[name];

describe('ApiClient', () => {
  it('sends the CSRF token from the login answer on every state-changing request, and replaces it on rotation', async () => {
    const { fn, calls } = fakeFetch([
      { status: 200, body: { csrf_token: 'first', expires_at: '2030-01-01T00:00:00Z' } },
      { status: 200, body: { sources: [] } },
      { status: 201, body: { id: 'x' } },
      { status: 200, body: { csrf_token: 'second' } },
      { status: 200, body: { deleted: true } },
    ]);
    const client = new ApiClient({ fetch: fn });
    await client.post('/auth/login', { password: 'pw' });
    await client.get('/sources');
    await client.post('/sources', { name: 'a' });
    await client.get('/auth/csrf');
    await client.del('/sources/x');

    expect(calls.map((c) => `${c.init.method} ${c.url}`)).toEqual([
      'POST /api/v1/auth/login',
      'GET /api/v1/sources',
      'POST /api/v1/sources',
      'GET /api/v1/auth/csrf',
      'DELETE /api/v1/sources/x',
    ]);
    expect(header(calls[0], 'X-CSRF-Token')).toBeUndefined();
    expect(header(calls[1], 'X-CSRF-Token')).toBeUndefined();
    expect(header(calls[2], 'X-CSRF-Token')).toBe('first');
    expect(header(calls[2], 'Content-Type')).toBe('application/json');
    expect(calls[2]?.init.body).toBe('{"name":"a"}');
    expect(header(calls[4], 'X-CSRF-Token')).toBe('second');
    expect(calls[4]?.init.body).toBeUndefined();
  });

  it('leaves empty query values out', async () => {
    const { fn, calls } = fakeFetch([{ status: 200, body: { events: [] } }]);
    await new ApiClient({ fetch: fn }).get('/audit', { action: '', resource: 'zone', limit: 50, offset: undefined });
    expect(calls[0]?.url).toBe('/api/v1/audit?resource=zone&limit=50');
  });

  it('reports a 401 AUTHENTICATION_ERROR and forgets the token; other errors do not sign out', async () => {
    const onUnauthenticated = vi.fn();
    const { fn, calls } = fakeFetch([
      { status: 200, body: { csrf_token: 'tok' } },
      { status: 403, body: { error: { code: 'AUTHORIZATION_ERROR', message: 'permission denied', request_id: 'r1' } } },
      {
        status: 401,
        body: { error: { code: 'AUTHENTICATION_ERROR', message: 'authentication required', request_id: 'r2' } },
      },
      { status: 200, body: {} },
    ]);
    const client = new ApiClient({ fetch: fn, onUnauthenticated });
    await client.post('/auth/login', { password: 'pw' });
    await expect(client.post('/providers/p/test')).rejects.toMatchObject({ status: 403, code: 'AUTHORIZATION_ERROR' });
    expect(onUnauthenticated).not.toHaveBeenCalled();
    await expect(client.get('/auth/me')).rejects.toMatchObject({
      status: 401,
      code: 'AUTHENTICATION_ERROR',
      requestId: 'r2',
    });
    expect(onUnauthenticated).toHaveBeenCalledTimes(1);
    await client.post('/auth/logout');
    expect(header(calls[3], 'X-CSRF-Token')).toBeUndefined();
  });

  it('gives up after the time-out with a TIMEOUT error', async () => {
    vi.useFakeTimers();
    try {
      const hanging = ((_: RequestInfo | URL, init?: RequestInit) =>
        new Promise<Response>((_resolve, reject) => {
          init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        })) as typeof fetch;
      const client = new ApiClient({ fetch: hanging });
      const pending = client.get('/sources');
      const check = expect(pending).rejects.toMatchObject({ code: TIMEOUT_CODE, status: 0 });
      await vi.advanceTimersByTimeAsync(4999);
      let settled = false;
      pending.catch(() => {
        settled = true;
      });
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await check;
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('parseErrorBody', () => {
  it.each([
    {
      name: 'full detail with the provider answer',
      status: 502,
      body: {
        error: {
          code: 'PROVIDER_ERROR',
          message: 'provider request failed',
          request_id: 'abc',
          detail: {
            kind: 'permanent_provider',
            cause: 'porkbun authentication failed',
            upstream: { service: 'porkbun', http_status: 401, request_id: 'up-1', response: '{"status":"ERROR"}' },
          },
        },
      },
      want: {
        status: 502,
        code: 'PROVIDER_ERROR',
        message: 'provider request failed',
        requestId: 'abc',
        detail: {
          kind: 'permanent_provider',
          cause: 'porkbun authentication failed',
          upstream: { service: 'porkbun', http_status: 401, request_id: 'up-1', response: '{"status":"ERROR"}' },
        },
      },
    },
    {
      name: 'no detail',
      status: 404,
      body: { error: { code: 'NOT_FOUND', message: 'resource not found', request_id: '' } },
      want: { status: 404, code: 'NOT_FOUND', message: 'resource not found', requestId: '', detail: undefined },
    },
    {
      name: 'detail with a kind only',
      status: 400,
      body: { error: { code: 'VALIDATION_ERROR', message: 'invalid request', detail: { kind: 'validation' } } },
      want: { code: 'VALIDATION_ERROR', detail: { kind: 'validation' } },
    },
    {
      name: 'a body that is not an error body',
      status: 502,
      body: '<html>bad gateway</html>',
      want: { status: 502, code: 'INTERNAL_ERROR', message: 'HTTP 502', detail: undefined },
    },
    {
      name: 'members of the wrong type are ignored',
      status: 409,
      body: { error: { code: 7, message: null, detail: { kind: 1, cause: ['x'], upstream: 'no' } } },
      want: { status: 409, code: 'HTTP_ERROR', message: 'HTTP 409', detail: { kind: 'internal' } },
    },
  ])('$name', ({ status, body, want }) => {
    const err = parseErrorBody(status, body);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject(want);
    if ('detail' in want) expect(err.detail).toEqual(want.detail);
  });
});
