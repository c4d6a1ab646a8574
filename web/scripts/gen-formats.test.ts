import { describe, expect, it } from 'vitest';
import { mediaExtensions } from './gen-formats.mjs';

const header = (rows: string) =>
  `inline constexpr MediaFormat media_formats[] = {\n${rows}\n};\n// clang-format on\nconst x[] = {\n    {"no", 1},\n};\n`;

describe('the list of the back end', () => {
  it('takes the rows in order, past comments and blank lines, and stops at the end of the list', () => {
    const rows = '    // The built-in road.\n    {"wav", MediaKind::audio},\n\n    {"mp4", MediaKind::video},';
    expect(mediaExtensions(header(rows))).toEqual(['wav', 'mp4']);
  });

  it.each([
    [
      'a row of another form',
      '    {"wav", MediaKind::audio},\n    {"mp3", MediaKind::audio}, {"mp2", MediaKind::audio},',
      'line 2',
    ],
    ['an upper-case extension', '    {"WAV", MediaKind::audio},', 'line 1'],
    ['a dotted extension', '    {".wav", MediaKind::audio},', 'line 1'],
    ['a row twice', '    {"wav", MediaKind::audio},\n    {"wav", MediaKind::video},', 'listed twice'],
    ['no row', '    // nothing', 'empty'],
  ])('refuses %s', (_what, rows, error) => {
    expect(() => mediaExtensions(header(rows))).toThrow(error);
  });

  it('refuses a header without the list', () => {
    expect(() => mediaExtensions('constexpr int x = 1;')).toThrow('no `media_formats[] = {`');
  });
});
