import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { click, deferred, FakeBackend, flush, loadLayout, until, type Layout } from '../../test-util';
import { MAKER_URL } from './maker';

let l: Layout;
let bar: HTMLElement;

const cell = () => bar.querySelector('[data-testid="update-cell"]')!;
const version = () => bar.querySelector('[data-testid="version"]')!.textContent!.replace(/\s+/g, ' ').trim();

async function mountBar(options: Parameters<typeof loadLayout>[0]) {
  l = await loadLayout(options);
  const BottomBar = (await import('./BottomBar.svelte')).default;
  bar = l.render(BottomBar);
  l.render((await import('./ConfirmDialog.svelte')).default);
}

const question = () => document.querySelector<HTMLElement>('[data-testid="confirm-dialog"]');

beforeAll(async () => {
  await import('./BottomBar.svelte');
  await import('./ConfirmDialog.svelte');
}, 60_000);

afterEach(() => l.cleanup());

describe('version', () => {
  it('shows the built-in text until the back end answers', async () => {
    const answer = deferred<string>();
    await mountBar({ fake: new FakeBackend().on('app_version', () => answer.promise) });
    expect(version()).toBe('Version 35.1002');
    answer.resolve('35.10.2');
    await until(() => expect(version()).toBe('Version 35.10.2'));
  });

  it('keeps the built-in text when the question fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mountBar({ fake: new FakeBackend().on('app_version', () => Promise.reject('no version')) });
    await flush();
    l.flushSync();
    expect(version()).toBe('Version 35.1002');
  });

  it('opens the maker web site', async () => {
    const fake = new FakeBackend().on('app_version', '1');
    await mountBar({ fake });
    click(bar.querySelector('.maker'));
    await flush();
    expect(fake.argsOf('open_url')).toEqual([{ url: MAKER_URL }]);
  });
});

describe('update state', () => {
  it.each([
    ['available', 'Update available', true],
    ['downloading', 'Downloading …', false],
    ['checking', 'Checking …', false],
    ['idle', 'Check for Update', true],
    ['current', 'Check for Update', true],
    ['error', 'Check for Update', true],
  ] as const)('%s shows "%s" (a button: %s)', async (state, text, button) => {
    await mountBar({ fake: new FakeBackend().on('app_version', '1') });
    l.stores.updater.state = state;
    l.flushSync();
    expect(cell().textContent!.trim()).toBe(text);
    expect(cell().querySelector('button') !== null).toBe(button);
  });

  it('asks before it installs an available update, naming the version and the closing', async () => {
    const fake = new FakeBackend().on('app_version', '1').on('run_update', () => new Promise(() => {}));
    await mountBar({ fake });
    Object.assign(l.stores.updater, {
      state: 'available',
      current: '35.10.2',
      latest: '35.11.0',
      url: 'https://u/setup.exe',
      sha256: 'ab',
    });
    l.flushSync();
    const button = cell().querySelector('button')!;
    expect(button.title).toBe('35.10.2 → 35.11.0');

    // Cancel, the focused answer, downloads nothing.
    click(button);
    await flush();
    l.flushSync();
    expect(question()!.textContent).toContain(
      'Version 35.11.0 is available (installed: 35.10.2). Download and install it now? Orvane Lexaro will close to run the installer.',
    );
    expect(document.activeElement?.textContent?.trim()).toBe('Cancel');
    click(document.activeElement);
    await flush();
    l.flushSync();
    expect(question()).toBeNull();
    expect(fake.log).not.toContain('run_update');
    expect(l.stores.updater.state).toBe('available');

    click(cell().querySelector('button'));
    await flush();
    l.flushSync();
    click(question()!.querySelector('.confirm-ok'));
    await flush();
    l.flushSync();
    expect(fake.argsOf('run_update')).toEqual([{ url: 'https://u/setup.exe', sha256: 'ab' }]);
    expect(cell().textContent!.trim()).toBe('Downloading …');
  });

  it.each([
    ['an unreachable server', () => ({ available: false, current: '1', latest: '', url: 'https://u/', sha256: '' })],
    ['a failed call', () => Promise.reject('refused')],
  ])('says that it could not check after %s', async (_name, answer) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = new FakeBackend().on('app_version', '1').on('check_update', answer);
    await mountBar({ fake });
    click(cell().querySelector('button'));
    await until(() => expect(l.stores.updater.state).toBe('error'));
    expect(l.stores.toasts.list.map((t) => [t.kind, t.msg])).toEqual([
      ['error', 'Could not check for updates — the update server is not reachable.'],
    ]);
  });

  it('checks again after an error and reports an up-to-date result', async () => {
    const fake = new FakeBackend()
      .on('app_version', '1')
      .on('check_update', { available: false, current: '1', latest: '1', url: '', sha256: '' });
    await mountBar({ fake });
    l.stores.updater.state = 'error';
    l.flushSync();
    click(cell().querySelector('button'));
    await until(() => expect(l.stores.updater.state).toBe('current'));
    expect(fake.log.filter((c) => c === 'check_update')).toHaveLength(1);
    expect(l.stores.toasts.list.map((t) => [t.kind, t.msg])).toEqual([['success', 'You are up to date']]);
  });
});

describe('offline indicator', () => {
  it.each([
    ['service, unreachable', {}, false, true, true],
    ['service, reachable', {}, true, true, false],
    ['service, event socket closed', {}, true, false, true],
    ['desktop, flag unreachable', { desktop: true }, false, false, false],
    ['service shell inside the window, unreachable', { desktop: true, service: true }, false, true, true],
  ])('%s: shown %s', async (_name, transport: { desktop?: boolean; service?: boolean }, reachable, open, shown) => {
    const { desktop, service } = transport;
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(null, { status: 503 })),
    );
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mountBar({ fake: desktop ? new FakeBackend().on('app_version', '1') : undefined, service });
    l.backend.authState.reachable = reachable;
    l.backend.authState.eventsOpen = open;
    l.flushSync();
    const offline = cell().querySelector('[data-testid="offline"]');
    expect(offline?.textContent?.trim() ?? null).toBe(shown ? 'Server not responding' : null);
    // Only the window offers the update check.
    expect(cell().querySelector('button') !== null).toBe(!shown && transport.desktop === true && !service);
    l.backend.authState.eventsOpen = true;
  });
});
