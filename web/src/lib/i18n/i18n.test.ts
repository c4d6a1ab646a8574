import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  LOCALES,
  dictionaries,
  initLocale,
  localeState,
  lookupKey,
  setLocale,
  translate,
  type Dictionary,
  type MessageKey,
} from './index';

function entries(dict: Dictionary): [string, string][] {
  return Object.entries(dict).flatMap(([section, keys]) =>
    Object.entries(keys as Record<string, string>).map(
      ([key, text]) => [`${section}.${key}`, text] as [string, string],
    ),
  );
}

const placeholders = (text: string) => [...text.matchAll(/\{[^{}]+\}/g)].map((m) => m[0]).sort();

afterEach(() => {
  localeState.id = 'en';
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('dictionaries', () => {
  const english = entries(dictionaries.en);

  it('English holds the 309 keys', () => {
    expect(english.length).toBe(309);
  });

  it.each(LOCALES)('%s has no ellipsis followed by a full stop', (code) => {
    const doubled = entries(dictionaries[code]).filter(([, text]) => /(…|\.\.\.)\./.test(text));
    expect(doubled).toEqual([]);
  });

  it.each(LOCALES.filter((code) => code !== 'en'))(
    '%s has every key, the same placeholders and no empty text',
    (code) => {
      const texts = new Map(entries(dictionaries[code]));
      expect([...texts.keys()]).toEqual(english.map(([key]) => key));
      const problems = english.flatMap(([key, text]) => {
        const translated = texts.get(key) ?? '';
        if (translated.trim() === '') return [`${key}: empty`];
        const want = placeholders(text).join(' ');
        const got = placeholders(translated).join(' ');
        return want === got ? [] : [`${key}: placeholders ${got || '-'} instead of ${want}`];
      });
      expect(problems).toEqual([]);
    },
  );
});

describe('translate', () => {
  it.each([
    ['main.statusTranscribingPercent', { percent: 42 }, 'Transcribing… 42%'],
    ['main.projectSaveFailed', { name: 'a.mp3', error: 'disk full' }, 'Could not save "a.mp3": disk full'],
    ['main.projectSaveFailed', undefined, 'Could not save "{name}": {error}'],
    ['main.projectSaveFailed', { name: 'a.mp3' }, 'Could not save "a.mp3": {error}'],
    ['main.playFailed', { error: 'x', unused: 1 }, 'Playback failed: x'],
    ['main.aiModelsFound', { count: 0 }, '0 model(s) available on the server.'],
    ['no.such.key', { name: 'x' }, 'no.such.key'],
    ['main', undefined, 'main'],
    ['main.statusDone.more', undefined, 'main.statusDone.more'],
    ['main.toString', undefined, 'main.toString'],
    ['', undefined, ''],
  ])('%s with %o', (key, values, expected) => {
    expect(translate(key as MessageKey, values)).toBe(expected);
  });

  it('takes only keys of the English dictionary', () => {
    // @ts-expect-error a misspelt key fails the type check
    expect(translate('main.statusDoen')).toBe('main.statusDoen');
    // @ts-expect-error a section is not a text
    expect(translate('main')).toBe('main');
    const key: MessageKey = 'main.videoBadge';
    expect(translate(key)).toBe('VIDEO');
  });

  it('fills placeholders in one pass, so values are never expanded again', () => {
    expect(translate('main.projectSaveFailed', { name: '{error}', error: '{name}' })).toBe(
      'Could not save "{error}": {name}',
    );
    expect(translate('main.playFailed', { error: '$& $1 $$' })).toBe('Playback failed: $& $1 $$');
  });

  it('uses the current language, then English, then the key', () => {
    setLocale('de');
    expect(translate('main.statusTranscribingPercent', { percent: 7 })).toBe('Wird transkribiert… 7%');
    const section = dictionaries.de.main as Record<string, string>;
    const saved = section.statusDone;
    delete section.statusDone;
    try {
      expect(translate('main.statusDone')).toBe('Done');
    } finally {
      section.statusDone = saved;
    }
  });

  it('lookupKey gives texts only', () => {
    expect(lookupKey(dictionaries.en, 'common.save')).toBe('Save');
    expect(lookupKey(dictionaries.en, 'common')).toBeUndefined();
    expect(lookupKey(dictionaries.en, 'common.__proto__')).toBeUndefined();
  });
});

describe('language choice', () => {
  it('setLocale takes only known codes and stores them', () => {
    setLocale('nl');
    expect([localeState.id, localStorage.getItem('ovl.locale'), document.documentElement.lang]).toEqual([
      'nl',
      'nl',
      'nl',
    ]);
    setLocale('ru');
    expect([localeState.id, localStorage.getItem('ovl.locale'), document.documentElement.lang]).toEqual([
      'nl',
      'nl',
      'nl',
    ]);
  });

  it.each([
    ['fr', 'fr'],
    ['ru', 'en'],
    [null, 'en'],
  ])('initLocale with stored %s starts in %s', (stored, expected) => {
    if (stored) localStorage.setItem('ovl.locale', stored);
    initLocale();
    expect([localeState.id, document.documentElement.lang]).toEqual([expected, expected]);
  });

  it('ignores a local storage that fails', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    initLocale();
    setLocale('it');
    expect(localeState.id).toBe('it');
  });
});
