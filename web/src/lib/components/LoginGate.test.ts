import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { authState } from '../backend';
import { localeState } from '../i18n';
import LoginGate from './LoginGate.svelte';

let target: HTMLElement;
let component: ReturnType<typeof mount> | null = null;

function show(fields: Partial<typeof authState>) {
  Object.assign(authState, fields);
  flushSync();
}

beforeEach(() => {
  Object.assign(authState, {
    loginRequired: true,
    authed: true,
    local: true,
    needsPassword: false,
    checked: false,
    reachable: true,
  });
  target = document.createElement('div');
  document.body.append(target);
  component = mount(LoginGate, { target });
});

afterEach(() => {
  localeState.id = 'en';
  if (component) unmount(component);
  target.remove();
  vi.unstubAllGlobals();
});

describe('LoginGate', () => {
  it.each([
    ['before the status is known', { authed: false, local: false }],
    ['when the service did not answer', { authed: false, local: false, checked: true, reachable: false }],
    ['on the service machine itself', { authed: false, local: true, checked: true }],
    ['when logged in', { authed: true, local: false, checked: true }],
  ])('stays hidden %s', (_name, fields) => {
    show(fields);
    expect(target.querySelector('.login-layer')).toBeNull();
  });

  it('asks for a password to be set without a form when none exists', () => {
    show({ authed: false, local: false, checked: true, needsPassword: true });
    expect(target.querySelector('input')).toBeNull();
    expect(target.querySelector('[role="alert"]')?.textContent).toBe('Set a password for LAN/WAN login');
    // It names what exists today: the configuration dialog's password card, and the server's own
    // help, which shows the command that sets one.
    expect(target.querySelector('.login-hint')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(
      'Access over the network is refused until a password is set. On the machine running the service, open this interface and set one under Configuration → System → Password, or with the command that lexaro-server --help prints.',
    );
    expect(target.querySelector('.login-hint strong')?.textContent).toBe('Configuration → System → Password');
    expect(target.querySelector('.login-hint code')?.textContent).toBe('lexaro-server --help');
    // Both sit where each language's sentence puts them, in that language's words.
    localeState.id = 'de';
    flushSync();
    expect(target.querySelector('.login-hint')?.textContent?.replace(/\s+/g, ' ').trim()).toMatch(
      /unter Konfiguration → System → Passwort oder mit dem Befehl, den lexaro-server --help ausgibt\.$/,
    );
  });

  it('shows a failed login as text, keeps the field and refocuses it', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(JSON.stringify({ error: '<img src=x onerror=alert(1)>' }), { status: 401 })),
    );
    show({ authed: false, local: false, checked: true });
    await tick();
    const input = target.querySelector('input')!;
    const button = target.querySelector('button')!;
    expect(document.activeElement).toBe(input);
    expect(button.disabled).toBe(true);

    input.value = 'wrong';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(button.disabled).toBe(false);
    target.querySelector('form')!.requestSubmit();
    await vi.waitFor(() => expect(target.querySelector('.login-error')).not.toBeNull(), {
      timeout: 10_000,
      interval: 10,
    });

    const error = target.querySelector('.login-error')!;
    expect(error.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(target.querySelector('img[src="x"]')).toBeNull();
    expect(input.value).toBe('wrong');
    await vi.waitFor(() => expect(document.activeElement).toBe(input), { timeout: 10_000, interval: 10 });
  });

  it('keeps Tab inside the dialog and gives the focus back when it closes', async () => {
    const before = document.createElement('button');
    document.body.append(before);
    before.focus();
    show({ authed: false, local: false, checked: true });
    await tick();
    const input = target.querySelector<HTMLInputElement>('#login-password')!;
    const submit = target.querySelector<HTMLButtonElement>('button[type="submit"]')!;
    expect(document.activeElement).toBe(input);
    const tab = (shiftKey = false) =>
      document.activeElement!.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }),
      );

    // With the button off, the field is the only stop.
    expect(tab()).toBe(false);
    expect(document.activeElement).toBe(input);
    input.value = 'secret';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    submit.focus();
    expect(tab()).toBe(false);
    expect(document.activeElement).toBe(input);
    expect(tab(true)).toBe(false);
    expect(document.activeElement).toBe(submit);
    // A focus that got outside comes back in.
    before.focus();
    tab();
    expect(document.activeElement).toBe(input);

    show({ authed: true });
    expect(target.querySelector('.login-layer')).toBeNull();
    expect(document.activeElement).toBe(before);
    before.remove();
  });
});
