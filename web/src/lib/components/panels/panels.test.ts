import { readFileSync } from 'node:fs';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { click, deferred, FakeBackend, flush, loadLayout, stubAnimations, until, type Layout } from '../../test-util';
import { MANUAL_THEME_ID } from './manualTheme';

let l: Layout;
let fake: FakeBackend;
let page: HTMLElement;

const q = <T extends Element = HTMLElement>(sel: string) => page.querySelector<T>(sel);
const view = (id: string) => q(`[data-testid="${id}"]`);
const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));

beforeAll(async () => {
  stubAnimations();
  await import('./Dialogs.svelte');
  await import('../layout/TopBar.svelte');
}, 60_000);

afterEach(() => {
  l?.cleanup();
  vi.doUnmock('./news');
  document.documentElement.removeAttribute('style');
});

/** The top bar with every entry and the dialogs, as the root places them. */
async function mountPage(setup: (f: FakeBackend) => void = () => {}) {
  fake = new FakeBackend().on('app_version', '35.10.2');
  setup(fake);
  l = await loadLayout({ fake });
  const TopBar = (await import('../layout/TopBar.svelte')).default;
  const Dialogs = (await import('./Dialogs.svelte')).default;
  page = document.createElement('div');
  const bar = l.render(TopBar, { entries: ['about', 'news', 'userManual', 'feedback', 'configuration'] } as never);
  const dialogs = l.render(Dialogs);
  page.append(bar, dialogs);
  document.body.append(page);
}

function open(name: string) {
  const dialogs = l.stores.dialogs;
  dialogs.open(name as Parameters<typeof dialogs.open>[0]);
  l.flushSync();
}

describe('main menu', () => {
  it.each([
    ['about', 'about', 'about-drawer'],
    ['news', 'news', 'news-view'],
    ['userManual', 'manual', 'manual-view'],
    ['feedback', 'feedback', 'feedback-drawer'],
    ['configuration', 'config', null],
  ])('entry %s opens its view', async (entry, dialog, testid) => {
    await mountPage();
    open('eula');
    click(q('[data-testid="main-menu"]'));
    l.flushSync();
    click(q(`[role="menuitem"][data-value="${entry}"]`));
    l.flushSync();
    expect(l.stores.dialogs.current).toBe(dialog);
    if (testid) expect(view(testid)).not.toBeNull();
    await until(() => expect(view('eula-drawer')).toBeNull());
  });
});

describe('About, Credits and the terms', () => {
  it('asks the version once, and Escape from Credits or the terms returns to About', async () => {
    await mountPage();
    open('about');
    expect(q('.about-version')!.textContent).toBe('35.10.2');
    click(q('[data-testid="open-credits"]'));
    l.flushSync();
    expect(view('credits-drawer')!.textContent).toContain('whisper.cpp and ggml');
    escape();
    l.flushSync();
    expect(l.stores.dialogs.current).toBe('about');
    click(q('[data-testid="open-eula"]'));
    l.flushSync();
    escape();
    l.flushSync();
    expect(l.stores.dialogs.current).toBe('about');
    escape();
    l.flushSync();
    expect(l.stores.dialogs.current).toBeNull();
    expect(fake.log.filter((c) => c === 'app_version')).toHaveLength(1);
  });

  it('asks the version once for About and the bottom bar together', async () => {
    await mountPage();
    page.append(l.render((await import('../layout/BottomBar.svelte')).default));
    open('about');
    await until(() => expect(q('[data-testid="version"]')!.textContent).toBe('Version 35.10.2'));
    expect(q('.about-version')!.textContent).toBe('35.10.2');
    expect(fake.log.filter((c) => c === 'app_version')).toHaveLength(1);
  });

  it('keeps the built-in version when the back end cannot say', async () => {
    await mountPage((f) => f.on('app_version', () => Promise.reject('no')));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await flush();
    open('about');
    expect(q('.about-version')!.textContent).toBe('35.1002');
  });

  it('shows the terms of the interface language and follows a change at once', async () => {
    await mountPage();
    l.i18n.setLocale('nl');
    open('eula');
    const terms = () => view('eula-drawer')!;
    expect(terms().querySelectorAll('.section-title')).toHaveLength(10);
    expect(terms().textContent).toContain('Netwerkverbindingen');
    l.i18n.setLocale('fr');
    l.flushSync();
    expect(terms().textContent).toContain('Connexions réseau');
    expect(terms().querySelector('.section-title')!.textContent).toBe('1. Objet');
  });
});

describe('News', () => {
  it('says there is no connection without asking anyone when the build names no news page', async () => {
    await mountPage();
    open('news');
    await flush();
    l.flushSync();
    expect(view('news-view')!.textContent).toContain('No Internet connection.');
    expect(view('news-view')!.querySelector('iframe')).toBeNull();
    expect(fake.log).not.toContain('probe_url');
  });

  it('probes the news page at every opening and shows it only when it answers', async () => {
    vi.doMock('./news', () => ({ NEWS_URL: 'https://news.example/lexaro/' }));
    const answers = [deferred<boolean>(), deferred<boolean>()];
    let call = 0;
    await mountPage((f) => f.on('probe_url', () => answers[call++].promise));
    open('news');
    expect(view('news-view')!.textContent!.trim()).toBe('');
    answers[0].resolve(true);
    await until(() => expect(view('news-view')!.querySelector('iframe')).not.toBeNull());
    const frame = view('news-view')!.querySelector('iframe')!;
    expect(frame.getAttribute('src')).toBe('https://news.example/lexaro/');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin');
    expect(frame.title).toBe('News');

    escape();
    l.flushSync();
    open('news');
    answers[1].resolve(false);
    await until(() => expect(view('news-view')!.textContent).toContain('No Internet connection.'));
    expect(view('news-view')!.querySelector('iframe')).toBeNull();
    expect(fake.argsOf('probe_url')).toEqual([
      { url: 'https://news.example/lexaro/' },
      { url: 'https://news.example/lexaro/' },
    ]);
  });
});

describe('manual viewer', () => {
  const frame = () => view('manual-view')!.querySelector('iframe')!;
  // jsdom loads no frame documents: the manual page is written into the frame by hand.
  function loadManual(code: string) {
    const doc = frame().contentDocument!;
    doc.open();
    doc.write(readFileSync(`public/manual/user_manual_${code}.html`, 'utf8'));
    doc.close();
    frame().dispatchEvent(new Event('load'));
  }
  const injected = () => frame().contentDocument?.getElementById(MANUAL_THEME_ID)?.textContent ?? null;

  it('loads the manual of the interface language and re-colours it on every theme change', async () => {
    await mountPage();
    const root = document.documentElement;
    root.style.setProperty('--accent', ' #336699 ');
    root.style.setProperty('--fg', '#eeeeee');
    l.i18n.setLocale('de');
    open('manual');
    expect(frame().getAttribute('src')).toBe('./manual/user_manual_de.html');
    expect(frame().title).toBe('Benutzerhandbuch');
    loadManual('de');
    await until(() => expect(injected()).toContain('--accent: #336699;'));
    expect(injected()).toContain('--fg: #eeeeee;');

    root.style.setProperty('--accent', '#aa5500');
    l.themes.setMode('light');
    l.flushSync();
    await until(() => expect(injected()).toContain('--accent: #aa5500;'));
    expect(frame().contentDocument!.querySelectorAll(`#${MANUAL_THEME_ID}`)).toHaveLength(1);
    // Escape pressed inside the manual reaches the viewer too.
    frame().contentDocument!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(l.stores.dialogs.current).toBeNull();
    open('manual');

    l.i18n.setLocale('nl');
    l.flushSync();
    expect(frame().getAttribute('src')).toBe('./manual/user_manual_nl.html');
  });

  it('leaves the manual alone when the theme gives no accent', async () => {
    await mountPage();
    open('manual');
    loadManual('en');
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    await flush();
    expect(injected()).toBeNull();
  });
});
