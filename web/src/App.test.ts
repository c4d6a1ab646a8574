import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { FakeBackend, deferred, flush } from './lib/stores/fakeBackend.test-util';
import { loadLayout, stubAnimations, until, type Layout } from './lib/components/layout/layout.test-util';

let l: Layout;
let page: HTMLElement;

const q = (sel: string) => page.querySelector<HTMLElement>(sel);

async function mountApp(options: Parameters<typeof loadLayout>[0]) {
  l = await loadLayout(options);
  const App = (await import('./App.svelte')).default;
  page = l.render(App);
}

beforeAll(async () => {
  stubAnimations();
  await import('./App.svelte');
}, 60_000);

afterEach(() => l.cleanup());

describe('root', () => {
  it('covers the desktop window with the splash until start-up is done, then shows the shell', async () => {
    const settings = deferred<unknown>();
    const fake = new FakeBackend()
      .on('load_settings', () => settings.promise)
      .on('default_model_path', null)
      .on('list_files', [])
      .on('list_saved_recordings', [])
      .on('app_version', '35.10.2')
      .on('check_update', { available: true, current: '35.10.2', latest: '36.0.0', url: 'https://u', sha256: '' });
    await mountApp({ fake });
    await until(() => expect(fake.log).toContain('load_settings'));
    l.flushSync();
    expect(q('[data-testid="splash"]')!.textContent).toContain('Offline Audio & Video Transcription');
    expect(q('.splash-fill')!.style.width).toBe('20%');
    expect(q('[data-testid="shell"]')).toBeNull();
    expect(q('[data-testid="toaster"]')).toBeNull();

    settings.resolve({ theme: 'sineu', mode: 'light' });
    await until(() => expect(l.stores.startup.ready).toBe(true));
    l.flushSync();
    await flush();
    l.flushSync();
    expect(q('[data-testid="splash"]')).toBeNull();
    expect(q('[data-testid="shell"]')).not.toBeNull();
    expect(q('[data-testid="toaster"]')).not.toBeNull();
    expect(document.documentElement.getAttribute('data-theme')).toBe('sineu');
    expect(q('[data-testid="update-cell"]')!.textContent!.trim()).toBe('Update available');
    // The desktop has no login and no offline indicator.
    expect(q('.login-layer')).toBeNull();
  });

  it('shows the main view at once in the service transport, under the login when one is required', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const me = deferred<Response>();
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        if (url === '/api/me') return me.promise;
        return Response.json({ ok: false, error: 'not here' });
      }),
    );
    await mountApp({});
    expect(q('[data-testid="splash"]')).toBeNull();
    expect(q('[data-testid="shell"]')).not.toBeNull();
    expect(q('.login-layer')).toBeNull();

    me.resolve(Response.json({ loginRequired: true, authed: false, local: false, needsPassword: false }));
    await until(() => expect(l.backend.authState.checked).toBe(true));
    l.flushSync();
    expect(q('.login-layer')).not.toBeNull();
    expect(q('[data-testid="shell"]')).not.toBeNull();
    // The page behind the login takes no focus and no clicks.
    const appRoot = q('.app-root')!;
    expect([appRoot.inert, appRoot.contains(q('[data-testid="shell"]')), appRoot.contains(q('.login-layer'))]).toEqual([
      true,
      true,
      false,
    ]);
    expect(document.activeElement).toBe(q('#login-password'));

    l.backend.authState.authed = true;
    l.flushSync();
    expect(q('.login-layer')).toBeNull();
    expect(appRoot.inert).toBe(false);
  });
});
