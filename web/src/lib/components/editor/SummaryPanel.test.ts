import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { SegmentDto } from '../../backend';
import { deferred, entry, FakeBackend, flush, viewTest } from '../../test-util';

const v = viewTest(() => import('./TranscriptEditor.svelte'));

const segments: SegmentDto[] = [
  { startS: 0, endS: 2, text: 'Hello world.', speaker: 'Speaker 1' },
  { startS: 2, endS: 4, text: '   ', speaker: 'Speaker 2' },
  { startS: 4, endS: 6, text: 'Second part.', speaker: null },
];

async function show(extra: Parameters<typeof entry>[1] = {}) {
  v.fake = new FakeBackend().on('set_file_summary', null);
  await v.load();
  const { default: Editor } = await import('./TranscriptEditor.svelte');
  v.s.library.files = [entry('f1', { status: 'done', segments, ...extra }), entry('f2', { status: 'done', segments })];
  v.s.library.selectedFileId = 'f1';
  v.mount(Editor);
}

const summarize = () => v.target.querySelector<HTMLButtonElement>('.summarize-button')!;
const panel = () => v.target.querySelector<HTMLElement>('[data-testid="summary-panel"]');

function settle() {
  return flush().then(() => v.svelte.flushSync());
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('summary', () => {
  it('sends the shown text with speakers in the interface language and stores the trimmed answer', async () => {
    const answer = deferred<string>();
    await show();
    v.s.i18n.setLocale('de');
    v.fake.on('summarize_transcript', () => answer.promise);
    summarize().click();
    v.svelte.flushSync();
    expect(v.fake.argsOf('summarize_transcript')).toEqual([
      { text: 'Speaker 1: Hello world.\n\nSecond part.', locale: 'de' },
    ]);
    expect(summarize().disabled).toBe(true);
    expect(panel()!.querySelector('.summary-generating')).not.toBeNull();

    answer.resolve('  A short summary.  ');
    await settle();
    expect(panel()!.querySelector('.summary-text')!.textContent).toBe('A short summary.');
    expect(v.fake.argsOf('set_file_summary')).toEqual([{ fileId: 'f1', summary: 'A short summary.' }]);
    expect(summarize().disabled).toBe(false);
  });

  it('leaves speaker names out when speakers are hidden', async () => {
    await show();
    v.fake.on('summarize_transcript', 'x');
    v.target.querySelector<HTMLButtonElement>('.speakers-toggle')!.click();
    v.svelte.flushSync();
    summarize().click();
    expect(v.fake.argsOf('summarize_transcript')[0].text).toBe('Hello world.\n\nSecond part.');
  });

  it('drops the answer of a summary closed while it runs', async () => {
    const answer = deferred<string>();
    await show();
    v.fake.on('summarize_transcript', () => answer.promise);
    summarize().click();
    v.svelte.flushSync();
    panel()!.querySelector<HTMLButtonElement>('.summary-close')!.click();
    v.svelte.flushSync();
    expect(panel()).toBeNull();
    answer.resolve('too late');
    await settle();
    expect(panel()).toBeNull();
    expect(v.s.library.files[0].summary).toBeNull();
    expect(v.fake.argsOf('set_file_summary')).toEqual([]);
  });

  it('clears a stored summary in the list and in the project', async () => {
    await show({ summary: 'Old summary.' });
    expect(panel()!.textContent).toContain('Old summary.');
    panel()!.querySelector<HTMLButtonElement>('.summary-close')!.click();
    await settle();
    expect(panel()).toBeNull();
    expect(v.s.library.files[0].summary).toBeNull();
    expect(v.fake.argsOf('set_file_summary')).toEqual([{ fileId: 'f1', summary: '' }]);
  });

  it('shows a failure as a toast and hides the panel of an entry without summary', async () => {
    await show();
    v.fake.on('summarize_transcript', () => Promise.reject('Ollama server not reachable'));
    summarize().click();
    await settle();
    expect(panel()).toBeNull();
    expect(v.s.toasts.list.map((t) => [t.msg, t.kind])).toEqual([['Ollama server not reachable', 'error']]);
  });

  it('is offered only for a finished transcript and while no summary runs', async () => {
    const answer = deferred<string>();
    await show();
    v.fake.on('summarize_transcript', () => answer.promise);
    summarize().click();
    v.s.library.selectedFileId = 'f2';
    v.svelte.flushSync();
    expect(summarize().disabled).toBe(true);
    expect(panel()).toBeNull();
    answer.resolve('done');
    await settle();
    expect(summarize().disabled).toBe(false);
    v.s.library.files = [entry('f2', { status: 'queued', segments: [] })];
    v.svelte.flushSync();
    expect(summarize().disabled).toBe(true);
  });
});
