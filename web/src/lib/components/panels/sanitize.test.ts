import { describe, expect, it } from 'vitest';
import { isAllowedImage, MAX_IMAGE_URL_LENGTH, sanitizeMessage } from './sanitize';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

describe('feedback message sanitiser', () => {
  it.each([
    [
      'keeps text formatting and lists',
      '<b>a</b><i>b</i><u>c</u><ul><li>x</li></ul><ol><li>y</li></ol>',
      '<b>a</b><i>b</i><u>c</u><ul><li>x</li></ul><ol><li>y</li></ol>',
    ],
    [
      'keeps http, https and mailto links',
      '<a href="https://a.example/x">a</a><a href="http://b.example">b</a><a href="mailto:c@d.example">c</a>',
      '<a href="https://a.example/x">a</a><a href="http://b.example">b</a><a href="mailto:c@d.example">c</a>',
    ],
    ['drops script elements with their text', '<p>hi</p><script>alert(1)</script>', '<p>hi</p>'],
    ['drops event handlers', '<b onclick="alert(1)" onmouseover="x()">b</b>', '<b>b</b>'],
    ['drops javascript links but keeps their text', '<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    [
      'drops links with a hidden scheme',
      '<a href=" JaVaScRiPt:alert(1)">x</a><a href="data:text/html,<b>">y</a>',
      '<a>x</a><a>y</a>',
    ],
    ['drops file and ftp links', '<a href="file:///etc/passwd">f</a><a href="ftp://h/x">g</a>', '<a>f</a><a>g</a>'],
    ['keeps inline PNG pictures', `<img src="${PNG}" alt="shot">`, `<img src="${PNG}" alt="shot">`],
    ['drops pictures from the network', '<img src="https://tracker.example/p.gif">', ''],
    ['drops SVG pictures', '<img src="data:image/svg+xml;base64,PHN2Zz4=">', ''],
    ['drops pictures with a handler', `<img src="x" onerror="alert(1)">`, ''],
    ['drops style, class and id attributes', '<p style="color:red" class="c" id="i">p</p>', '<p>p</p>'],
    [
      'drops iframes, forms, objects and styles',
      '<iframe src="https://x"></iframe><form><input></form><object></object><style>*{}</style>ok',
      'ok',
    ],
    ['drops svg with script', '<svg><script>alert(1)</script></svg>t', 't'],
    ['unwraps unknown tags and keeps their text', '<span><font color="red">t</font></span>', 't'],
    ['drops href on other tags', '<b href="https://a.example">b</b>', '<b>b</b>'],
  ])('%s', (_name, input, expected) => {
    expect(sanitizeMessage(input)).toBe(expected);
  });

  // A picture of several megabytes takes jsdom a while to parse.
  it('keeps a picture up to the size cap and drops a larger one', { timeout: 60_000 }, () => {
    const head = 'data:image/jpeg;base64,';
    const fits = head + 'A'.repeat(MAX_IMAGE_URL_LENGTH - head.length);
    expect(isAllowedImage(fits)).toBe(true);
    expect(isAllowedImage(fits + 'A')).toBe(false);
    expect(sanitizeMessage(`<p>x<img src="${fits}A"></p>`)).toBe('<p>x</p>');
  });

  it.each(['png', 'jpeg', 'gif', 'webp'])('keeps %s data pictures', (type) => {
    const src = `data:image/${type};base64,R0lGOD==`;
    expect(sanitizeMessage(`<img src="${src}">`)).toBe(`<img src="${src}">`);
  });
});
