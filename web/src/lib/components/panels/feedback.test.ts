import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { click, deferred, FakeBackend, flush, loadLayout, stubAnimations, until, type Layout } from '../../test-util';
import { checkFeedback, feedbackPayload, isValidEmail, subjectFor } from './feedback';

describe('feedback rules', () => {
  it.each([
    ['a@b.c', true],
    ['first.last@mail.example.org', true],
    ['a@b', false],
    ['a b@c.d', false],
    ['a@b@c.d', false],
    ['@b.c', false],
    ['a@.c', false],
    ['a@b.', false],
  ])('e-mail %s is %s', (email, ok) => {
    expect(isValidEmail(email)).toBe(ok);
  });

  it.each([
    ['no name', { name: '  ', email: 'a@b.c' }, 'text', 'invalid'],
    ['no e-mail', { name: 'Ann', email: '' }, 'text', 'invalid'],
    ['a message of blanks and empty lines', { name: 'Ann', email: 'a@b.c' }, ' \n\n \t', 'invalid'],
    ['a malformed e-mail', { name: 'Ann', email: 'ann@host' }, 'text', 'invalidEmail'],
    ['a complete form', { name: 'Ann', email: ' ann@host.example ' }, 'text', null],
  ])('%s', (_name, fields, text, expected) => {
    expect(checkFeedback({ company: '', kind: 'general', ...fields }, text)).toBe(expected);
  });

  it('builds the payload from the trimmed fields and the subject in the interface language', () => {
    const fields = { name: ' Ann Lee ', company: '  ', email: ' ann@x.example ', kind: 'bug' };
    expect(feedbackPayload(fields, '<b>x</b>', 'de')).toEqual({
      displayName: 'Ann Lee',
      fromEmail: 'ann@x.example',
      subject: 'Orvane Lexaro: Fehlermeldung',
      htmlBody: '<b>x</b>',
      attachments: [],
    });
    expect(feedbackPayload({ ...fields, company: ' Acme ' }, '', 'en').displayName).toBe('Ann Lee, Acme');
    expect(subjectFor('unknown', 'en')).toBe('Orvane Lexaro: unknown');
  });
});

let l: Layout;
let fake: FakeBackend;
let drawer: HTMLElement;

beforeAll(async () => {
  stubAnimations();
  await import('./Dialogs.svelte');
}, 60_000);

afterEach(() => l?.cleanup());

async function mountDrawer() {
  fake = new FakeBackend();
  l = await loadLayout({ fake });
  const { default: Dialogs } = await import('./Dialogs.svelte');
  const { feedbackForm } = await import('./feedbackForm.svelte');
  drawer = l.render(Dialogs);
  l.stores.dialogs.open('feedback');
  l.flushSync();
  return { form: feedbackForm, dialogs: l.stores.dialogs };
}

const field = (name: string) => drawer.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
const message = () => drawer.querySelector<HTMLElement>('[data-testid="feedback-message"]')!;
const sendButton = () => drawer.querySelector<HTMLButtonElement>('.send')!;
const status = () => drawer.querySelector('[data-testid="feedback-status"]')?.textContent?.trim() ?? null;

function fill(name: string, value: string) {
  const el = field(name);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  l.flushSync();
}

function write(html: string) {
  message().innerHTML = html;
  message().dispatchEvent(new Event('input', { bubbles: true }));
  l.flushSync();
}

describe('feedback dialog', () => {
  it('draws its toolbar and buttons with the icon set, no emoji or symbol characters', async () => {
    const { form } = await mountDrawer();
    // Symbols that need an emoji or symbol font: without one they show as empty boxes.
    const symbols = /[\p{Extended_Pictographic}\u2190-\u2BFF]/u;
    const pictured = (states: string[]) =>
      states.flatMap((state) => {
        form.status = state as typeof form.status;
        l.flushSync();
        return [...drawer.querySelectorAll('button, [data-testid="feedback-status"]')]
          .filter((el) => symbols.test(el.textContent ?? ''))
          .map((el) => `${state}: ${el.textContent!.trim()}`);
      });
    expect(pictured(['idle', 'invalid', 'sent', 'sending'])).toEqual([]);
    const icon = (title: string) =>
      drawer.querySelector(`button[title="${title}"] svg[data-icon]`)?.getAttribute('data-icon') ?? null;
    expect(['Insert link', 'Insert image', 'Bullet list', 'Numbered list'].map(icon)).toEqual([
      'link',
      'image',
      'list',
      'list-ordered',
    ]);
  });

  it('sends once, with the cleaned message, and empties itself three seconds after "sent"', async () => {
    const sent = deferred<null>();
    const { form } = await mountDrawer();
    fake.on('send_feedback', () => sent.promise);
    fill('name', 'Ann');
    fill('company', 'Acme');
    fill('email', 'ann@x.example');
    write('<p>Hello <b>there</b><img src="https://t.example/p.gif" onerror="alert(1)"></p>');
    vi.useFakeTimers();
    click(sendButton());
    click(sendButton());
    l.flushSync();
    expect(sendButton().disabled).toBe(true);
    expect(fake.argsOf('send_feedback')).toEqual([
      {
        payload: {
          displayName: 'Ann, Acme',
          fromEmail: 'ann@x.example',
          subject: 'Orvane Lexaro: General',
          htmlBody: '<p>Hello <b>there</b></p>',
          attachments: [],
        },
      },
    ]);
    sent.resolve(null);
    await flush();
    l.flushSync();
    expect(status()).toContain('your feedback was sent');
    vi.advanceTimersByTime(2999);
    expect(form.name).toBe('Ann');
    vi.advanceTimersByTime(1);
    l.flushSync();
    expect([form.name, form.company, form.email, form.status, message().innerHTML]).toEqual(['', '', '', 'idle', '']);
  });

  it('keeps what was typed after "sent" instead of resetting it', async () => {
    const { form } = await mountDrawer();
    fake.on('send_feedback', null);
    fill('name', 'Ann');
    fill('email', 'ann@x.example');
    write('first message');
    vi.useFakeTimers();
    click(sendButton());
    await flush();
    expect(form.status).toBe('sent');
    write('a second message');
    vi.advanceTimersByTime(5000);
    l.flushSync();
    expect(form.name).toBe('Ann');
    expect(message().textContent).toBe('a second message');
  });

  it('names the problem and leaves it only on typing in the e-mail or the message', async () => {
    const { form } = await mountDrawer();
    click(sendButton());
    l.flushSync();
    expect(status()).toContain('Please fill in your name, e-mail, and a message.');
    fill('name', 'Ann');
    expect(form.status).toBe('invalid');
    write('text');
    expect(form.status).toBe('idle');
    fill('email', 'ann@nowhere');
    click(sendButton());
    l.flushSync();
    expect(status()).toContain('Please enter a valid e-mail address.');
    write('more text');
    expect(form.status).toBe('invalidEmail');
    fill('email', 'ann@nowhere.example');
    expect(form.status).toBe('idle');
    expect(fake.argsOf('send_feedback')).toEqual([]);
  });

  it('shows a failure after closing and reopening, with the fields kept and the message area new', async () => {
    const sent = deferred<null>();
    const { form, dialogs } = await mountDrawer();
    fake.on('send_feedback', () => sent.promise);
    fill('name', 'Ann');
    fill('email', 'ann@x.example');
    write('text');
    click(sendButton());
    dialogs.close('feedback');
    l.flushSync();
    sent.reject("Invalid e-mail address: 'ann@x.example'");
    await flush();
    dialogs.open('feedback');
    l.flushSync();
    await until(() => expect(status()).toBe("Send failed: Invalid e-mail address: 'ann@x.example'"));
    expect(field('name').value).toBe('Ann');
    expect(drawer.querySelectorAll('[data-testid="feedback-message"]').length).toBe(1);
    expect(message().innerHTML).toBe('');
    expect(form.errorText).toBe("Invalid e-mail address: 'ann@x.example'");
  });
});
