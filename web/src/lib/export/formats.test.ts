import { describe, expect, it } from 'vitest';
import {
  composeExport,
  cueTime,
  defaultExportPath,
  escapeRtf,
  formatForPath,
  toHtml,
  toRtf,
  toSrt,
  toText,
  toVtt,
  type ExportSegment,
} from './formats';

const seg = (startS: number, endS: number, text: string, speaker: string | null = null): ExportSegment => ({
  startS,
  endS,
  text,
  speaker,
});

const two = [seg(0, 1.5, 'Hello world.', 'Speaker 1'), seg(1.5, 3, 'Bye & <b>now</b>')];

describe('time stamps', () => {
  it.each([
    [0, '00:00:00,000', '00:00:00.000'],
    [1.001, '00:00:01,000', '00:00:01.000'],
    [3725.5, '01:02:05,500', '01:02:05.500'],
    [360000 + 59.25, '100:00:59,250', '100:00:59.250'],
    [-4, '00:00:00,000', '00:00:00.000'],
    [Number.NaN, '00:00:00,000', '00:00:00.000'],
  ])('%s s', (seconds, srt, vtt) => {
    expect(cueTime(seconds, ',')).toBe(srt);
    expect(cueTime(seconds, '.')).toBe(vtt);
  });
});

describe('format of the chosen path', () => {
  it.each([
    ['/out/notes.TXT', 'txt'],
    ['C:\\out\\notes.rtf', 'rtf'],
    ['/out/subs.Srt', 'srt'],
    ['/out/subs.vtt', 'vtt'],
    ['/out/page.htm', 'html'],
    ['/out/page.html', 'html'],
    ['/out/noext', 'html'],
    ['/out/.txt', 'html'],
    ['/out.d/noext', 'html'],
    ['C:\\out.srt\\noext', 'html'],
  ])('%s gives %s', (path, format) => {
    expect(formatForPath(path)).toBe(format);
  });

  it.each([
    ['talk.final.mp3', 'talk.final.html'],
    ['meeting', 'meeting.html'],
    ['trailing.', 'trailing..html'],
  ])('default path of %s is %s', (name, path) => {
    expect(defaultExportPath(name)).toBe(path);
  });

  it('writes the chosen format whatever the name says of HTML', () => {
    expect(composeExport('/o/x.TXT', 't', two)).toBe(toText(two));
    expect(composeExport('/o/x', 'a<b', two)).toBe(toHtml('a<b', two));
  });
});

describe('HTML', () => {
  it('escapes title, speakers and texts and leaves quotes alone', () => {
    const html = toHtml('a & "b" <c>', [seg(0, 1, 'x < y > z & "q"', '<Ann>'), seg(1, 2, 'plain')]);
    expect(html.split('\n')).toEqual([
      '<!doctype html>',
      '<html>',
      '<head>',
      '<meta charset="utf-8">',
      '<title>a &amp; "b" &lt;c&gt;</title>',
      '<style>body{font-family:sans-serif;max-width:42rem;margin:2rem auto;line-height:1.6;padding:0 1rem}strong{color:#2563eb}</style>',
      '</head>',
      '<body>',
      '<p><strong>&lt;Ann&gt;:</strong> x &lt; y &gt; z &amp; "q"</p>',
      '<p>plain</p>',
      '</body>',
      '</html>',
      '',
    ]);
  });
});

describe('plain text', () => {
  it('joins segments by a blank line, speakers in brackets, no final line feed', () => {
    expect(toText(two)).toBe('[Speaker 1]\nHello world.\n\nBye & <b>now</b>');
  });
});

describe('RTF', () => {
  it.each([
    ['é', '\\u233?'],
    ['\u9c40', '\\u-25536?'],
    ['😀', '\\u-10179?\\u-8704?'],
    ['a\\b{c}', 'a\\\\b\\{c\\}'],
  ])('escapes %s', (text, escaped) => {
    expect(escapeRtf(text)).toBe(escaped);
  });

  it('writes the header, bold speakers and no final line feed', () => {
    expect(toRtf([seg(0, 1, 'Grüße', 'Zoë'), seg(1, 2, 'ok')])).toBe(
      '{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Calibri;}}\\f0\\fs24\n' +
        '{\\b Zo\\u235?: }Gr\\u252?\\u223?e\\par\n' +
        'ok\\par\n}',
    );
  });
});

describe('SRT and WebVTT', () => {
  const tricky = [
    seg(0, 1, 'first'),
    seg(1, 2, ' \u00a0\t'),
    seg(3725.5, 3727, 'a --> b\r\n\r\n  \r\nsecond line\rthird', 'Mary\n  Ann --> Lee'),
  ];

  it('numbers the kept segments, normalises texts and guards arrows', () => {
    expect(toSrt(tricky)).toBe(
      '1\n00:00:00,000 --> 00:00:01,000\nfirst\n' +
        '\n' +
        '2\n01:02:05,500 --> 01:02:07,000\n[Mary Ann -> Lee] a -> b\nsecond line\nthird\n',
    );
  });

  it('writes voice tags with escaped speakers and texts', () => {
    expect(toVtt(tricky)).toBe(
      'WEBVTT\n\n' +
        '00:00:00.000 --> 00:00:01.000\nfirst\n' +
        '\n' +
        '01:02:05.500 --> 01:02:07.000\n<v Mary Ann --&gt; Lee>a --&gt; b\nsecond line\nthird\n',
    );
  });

  it('keeps speaker names with line breaks as they are in the other formats', () => {
    const s = [seg(0, 1, 'hi', 'Mary\n  Ann')];
    expect(toText(s)).toBe('[Mary\n  Ann]\nhi');
    expect(toHtml('t', s)).toContain('<p><strong>Mary\n  Ann:</strong> hi</p>');
    expect(toRtf(s)).toContain('{\\b Mary\n  Ann: }hi\\par');
  });
});

describe('segments without speakers', () => {
  it.each([
    ['txt', 'a\n\nb'],
    ['srt', '1\n00:00:00,000 --> 00:00:01,000\na\n\n2\n00:00:01,000 --> 00:00:02,000\nb\n'],
    ['vtt', 'WEBVTT\n\n00:00:00.000 --> 00:00:01.000\na\n\n00:00:01.000 --> 00:00:02.000\nb\n'],
  ])('%s has no speaker markup, a blank speaker counts as none', (ext, expected) => {
    expect(composeExport(`/o/x.${ext}`, 'x', [seg(0, 1, 'a', '  '), seg(1, 2, 'b')])).toBe(expected);
  });

  it('an export with only blank segments has no body', () => {
    expect(toSrt([seg(0, 1, '  ')])).toBe('');
    expect(toVtt([seg(0, 1, '  ')])).toBe('WEBVTT\n\n');
  });
});
