import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, loadLayout, SLOW_HOOK_MS, stubServiceInvoke, until, warmUp, type Layout } from '../test-util';

// A browser page shows the back end's recording failures in its own language; a text the page
// does not know stays as the server sent it.

let l: Layout;
let fake: FakeBackend;

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend();
  l = await loadLayout({ service: true });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  stubServiceInvoke(fake);
}, SLOW_HOOK_MS);

afterEach(() => {
  l.cleanup();
  vi.unstubAllGlobals();
});

const texts: [string, string, string][] = [
  ['Take already in progress', 'A recording is already in progress.', 'Es läuft bereits eine Aufnahme.'],
  [
    'The input device stopped working',
    'The input device stopped working.',
    'Das Eingabegerät funktioniert nicht mehr.',
  ],
  ['No take in progress', 'No recording is in progress.', 'Es läuft keine Aufnahme.'],
  ['No take to resume', 'There is no recording to resume.', 'Es gibt keine Aufnahme zum Fortsetzen.'],
  ['Not recording', 'The input is not open for recording.', 'Der Eingang ist nicht zur Aufnahme geöffnet.'],
  ['No default input device', 'There is no default input device.', 'Es gibt kein Standard-Eingabegerät.'],
  ['audio thread not responding', 'The audio input is not responding.', 'Der Audioeingang reagiert nicht.'],
  ['audio thread stopped without a result', 'The audio input is not responding.', 'Der Audioeingang reagiert nicht.'],
  [
    'audio thread exited before starting',
    'The audio input could not be started.',
    'Der Audioeingang konnte nicht gestartet werden.',
  ],
  [
    'Input device not connected: pulse:usb',
    'The input device "pulse:usb" is not connected — connect it, or pick another one under Configuration.',
    'Das Eingabegerät „pulse:usb" ist nicht verbunden — schließen Sie es an oder wählen Sie unter Konfiguration ein anderes.',
  ],
  [
    'The requested device is temporarily busy. Another application or stream may be using it.',
    'The input device is busy; another program may be using it.',
    'Das Eingabegerät ist belegt; möglicherweise verwendet es ein anderes Programm.',
  ],
  [
    'The requested audio device is not available. It may have been disconnected.',
    'The input device is not available; it may have been disconnected.',
    'Das Eingabegerät ist nicht verfügbar; möglicherweise wurde es getrennt.',
  ],
  [
    'The requested audio host is not available. The subsystem or daemon may not be installed or running.',
    'The sound system is not available; it may not be installed or running.',
    'Das Soundsystem ist nicht verfügbar; möglicherweise ist es nicht installiert oder läuft nicht.',
  ],
  [
    'Permission denied. Grant the required access and retry.',
    'Access to the input device was denied.',
    'Der Zugriff auf das Eingabegerät wurde verweigert.',
  ],
  [
    'An OS resource limit was reached. Freeing resources and retrying may succeed.',
    'A system resource limit was reached; freeing resources and trying again may help.',
    'Eine Grenze der Systemressourcen wurde erreicht; Ressourcen freigeben und erneut versuchen kann helfen.',
  ],
  [
    'The requested stream configuration is not supported by the device.',
    'The input device does not support the recording format.',
    'Das Eingabegerät unterstützt das Aufnahmeformat nicht.',
  ],
  [
    'The audio backend returned an unclassified error.',
    'The sound system reported an error.',
    'Das Soundsystem hat einen Fehler gemeldet.',
  ],
  // Unknown texts, also one that only begins like a known one, stay as they came.
  [
    'create /home/u/.local/share/lexaro/recordings: No space left on device',
    'create /home/u/.local/share/lexaro/recordings: No space left on device',
    'create /home/u/.local/share/lexaro/recordings: No space left on device',
  ],
  ['Not recording yet', 'Not recording yet', 'Not recording yet'],
];

describe('recording failures in the page language', () => {
  it.each(texts)('%s', async (server, english, german) => {
    const { recordingErrorText } = l.stores;
    expect(recordingErrorText(server)).toBe(english);
    expect(recordingErrorText(new Error(server))).toBe(english);
    l.i18n.localeState.id = 'de';
    expect(recordingErrorText(server)).toBe(german);
  });

  it.each([
    ['a remote page', false, 'Die Aufnahme auf dem Server ist fehlgeschlagen: Es läuft bereits eine Aufnahme.'],
    ['a page on the server machine', true, 'Es läuft bereits eine Aufnahme.'],
  ])('%s shows a refused Record in its language', async (_name, local, shown) => {
    l.backend.authState.local = local;
    l.i18n.localeState.id = 'de';
    fake.on('start_recording', () => Promise.reject('Take already in progress'));
    const { default: RecordControls } = await import('../components/transport/RecordControls.svelte');
    const target = l.render(RecordControls);
    target.querySelector<HTMLButtonElement>('.record-button')!.click();
    await until(() => expect(l.stores.toasts.list.map((t) => [t.kind, t.msg])).toEqual([['error', shown]]));
  });
});
