import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { authState, refreshAuth, serviceLogin, serviceLogout, setServicePassword } from './auth.svelte';

type Route = (init: RequestInit) => Response | Promise<Response>;

function stubServer(routes: Record<string, Route>) {
  const calls: [string, RequestInit][] = [];
  const fetchMock = vi.fn(async (url: string, init: RequestInit = {}) => {
    calls.push([url, init]);
    const route = routes[url];
    if (!route) throw new TypeError('Failed to fetch');
    return route(init);
  });
  vi.stubGlobal('fetch', fetchMock);
  return calls;
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

function resetAuth() {
  Object.assign(authState, {
    loginRequired: false,
    authed: true,
    local: true,
    needsPassword: false,
    checked: false,
    reachable: true,
  });
}

describe('service login', () => {
  beforeEach(resetAuth);
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('reads the status flags, absent ones as false', async () => {
    stubServer({ '/api/me': () => json({ loginRequired: true, authed: false, needsPassword: 'yes' }) });
    await refreshAuth();
    expect({ ...authState }).toEqual({
      loginRequired: true,
      authed: false,
      local: false,
      needsPassword: false,
      checked: true,
      reachable: true,
      eventsOpen: true,
    });
  });

  it.each([
    ['an HTTP failure', () => new Response('', { status: 503 })],
    ['a body that is not JSON', () => new Response('<html>', { status: 200 })],
  ])('marks the service unreachable on %s and keeps the other fields', async (_name, answer) => {
    authState.authed = false;
    stubServer({ '/api/me': answer });
    await refreshAuth();
    expect(authState).toMatchObject({ authed: false, local: true, checked: true, reachable: false });
  });

  it('marks the service unreachable when /api/me does not answer within 5 s', async () => {
    vi.useFakeTimers();
    stubServer({
      '/api/me': (init) =>
        new Promise<Response>((_resolve, reject) =>
          init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
        ),
    });
    const pending = refreshAuth();
    await vi.advanceTimersByTimeAsync(5000);
    await pending;
    expect(authState).toMatchObject({ checked: true, reachable: false });
  });

  it.each([
    ['a 500 without JSON', () => new Response('oops', { status: 500 }), 'Login failed (HTTP 500)'],
    ['a JSON error text', () => json({ error: 'Wrong password' }, 401), 'Wrong password'],
    ['a JSON body without error', () => json({}, 429), 'Login failed (HTTP 429)'],
  ])('answers %s with the text to show', async (_name, answer, text) => {
    stubServer({ '/api/login': answer });
    await expect(serviceLogin('pw')).resolves.toBe(text);
  });

  it('answers a network failure with its message', async () => {
    stubServer({});
    await expect(serviceLogin('pw')).resolves.toBe('Failed to fetch');
  });

  it('refreshes the status after a successful login and answers an empty text', async () => {
    const calls = stubServer({
      '/api/login': () => new Response(null, { status: 204 }),
      '/api/me': () => json({ loginRequired: true, authed: true }),
    });
    authState.authed = false;
    await expect(serviceLogin('s3cret')).resolves.toBe('');
    expect(calls.map(([url]) => url)).toEqual(['/api/login', '/api/me']);
    expect(JSON.parse(calls[0][1].body as string)).toEqual({ password: 's3cret' });
    expect(calls[0][1].method).toBe('POST');
    expect(authState.authed).toBe(true);
  });

  it('uses the generic failure text for the password and ignores logout failures', async () => {
    const calls = stubServer({
      '/api/password': () => new Response('', { status: 500 }),
      '/api/me': () => json({ authed: false }),
    });
    await expect(setServicePassword('')).resolves.toBe('Failed (HTTP 500)');
    await serviceLogout();
    expect(calls.map(([url]) => url)).toEqual(['/api/password', '/api/logout', '/api/me']);
    expect(authState.authed).toBe(false);
  });
});
