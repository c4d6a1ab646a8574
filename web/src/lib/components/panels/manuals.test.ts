import { readdirSync, readFileSync } from 'node:fs';
import { parse, type DefaultTreeAdapterMap } from 'parse5';
import { describe, expect, it } from 'vitest';
import { MEDIA_EXTENSIONS } from '../../../generated/formats';
import { EXPORT_FORMATS } from '../../export';
import { LOCALES } from '../../i18n';

type Node = DefaultTreeAdapterMap['node'];
type Element = DefaultTreeAdapterMap['element'];

const DIR = 'public/manual';
const SHEET = 'manual.css';
const CHAPTERS = [
  'overview',
  'interface',
  'importing',
  'recording',
  'live',
  'language-model',
  'models',
  'files-list',
  'editor',
  'speakers',
  'playback',
  'export',
  'summary',
  'projects',
  'configuration',
  'menu',
  'appearance',
  'updates',
  'formats',
  'troubleshooting',
];

function elements(node: Node, out: Element[] = []): Element[] {
  if ('tagName' in node) out.push(node);
  const children = 'childNodes' in node ? node.childNodes : [];
  for (const child of children) elements(child, out);
  if ('content' in node && node.content) elements(node.content as Node, out);
  return out;
}

const attr = (el: Element, name: string) => el.attrs.find((a) => a.name === name)?.value ?? null;

function text(node: Node): string {
  if (node.nodeName === '#text') return (node as DefaultTreeAdapterMap['textNode']).value;
  return 'childNodes' in node ? node.childNodes.map(text).join('') : '';
}

const VOID = new Set([
  'area',
  'base',
  'br',
  'col',
  'embed',
  'hr',
  'img',
  'input',
  'link',
  'meta',
  'source',
  'track',
  'wbr',
]);

// The HTML parser recovers silently from stray and crossed end tags: every element must be closed in order.
function unbalancedTags(html: string): string[] {
  const stack: string[] = [];
  const problems: string[] = [];
  const body = html.replace(/<!--[\s\S]*?-->/g, '').replace(/<(style|script)\b[^>]*>[\s\S]*?<\/\1>/gi, '<$1></$1>');
  for (const m of body.matchAll(/<(\/?)([a-zA-Z][a-zA-Z0-9]*)\b[^>]*?(\/?)>/g)) {
    const [, close, raw, selfClose] = m;
    const tag = raw.toLowerCase();
    if (!close) {
      if (!VOID.has(tag) && !selfClose) stack.push(tag);
    } else if (stack.at(-1) === tag) {
      stack.pop();
    } else {
      problems.push(`</${tag}> where <${stack.at(-1) ?? 'nothing'}> is open`);
    }
  }
  return [...problems, ...stack.map((t) => `<${t}> never closed`)];
}

function load(code: string) {
  const html = readFileSync(`${DIR}/user_manual_${code}.html`, 'utf8');
  const errors: string[] = [];
  const doc = parse(html, {
    sourceCodeLocationInfo: true,
    onParseError: (e) => errors.push(`${e.code} at ${e.startLine}:${e.startCol}`),
  });
  return { html, errors, all: elements(doc) };
}

describe('user manuals', () => {
  it('are exactly the seven interface languages and their one style sheet', () => {
    expect(readdirSync(DIR).sort()).toEqual([...LOCALES.map((c) => `user_manual_${c}.html`), SHEET].sort());
  });

  it.each(LOCALES)('%s is valid HTML with the twenty chapters and no dead link', (code) => {
    const { html, errors, all } = load(code);
    expect(html.startsWith('<!doctype html>')).toBe(true);
    expect(errors).toEqual([]);
    expect(unbalancedTags(html)).toEqual([]);
    const root = all.find((e) => e.tagName === 'html')!;
    expect(attr(root, 'lang')).toBe(code);
    const title = all.find((e) => e.tagName === 'title')!;
    expect(text(title)).toMatch(/^Orvane Lexaro — \S/);
    const metas = all.filter((e) => e.tagName === 'meta');
    expect(metas.some((m) => attr(m, 'charset') === 'utf-8')).toBe(true);
    expect(
      metas.find((m) => attr(m, 'name') === 'filename') &&
        attr(
          metas.find((m) => attr(m, 'name') === 'filename')!,
          'content',
        ),
    ).toBe(`user_manual_${code}.html`);

    const ids = all.map((e) => attr(e, 'id')).filter((id): id is string => id !== null);
    expect(new Set(ids).size).toBe(ids.length);
    const chapters = all.filter((e) => e.tagName === 'h2');
    expect(chapters.map((h) => attr(h, 'id'))).toEqual(CHAPTERS);
    for (const h of chapters) expect(text(h).trim()).not.toBe('');

    const links = all.filter((e) => e.tagName === 'a').map((a) => attr(a, 'href'));
    expect(links.length).toBeGreaterThanOrEqual(20);
    for (const href of links) {
      expect(href, `a link of ${code}`).toMatch(/^#/);
      expect(ids, `${href} in ${code}`).toContain(href!.slice(1));
    }
    const nav = all.find((e) => e.tagName === 'nav')!;
    expect(elements(nav).filter((e) => e.tagName === 'h4')).toHaveLength(4);
    expect(
      elements(nav)
        .filter((e) => e.tagName === 'a')
        .map((a) => attr(a, 'href')),
    ).toEqual(CHAPTERS.map((c) => `#${c}`));
  });

  it.each(LOCALES)('%s keeps a dark look of its own outside the program, from the shared sheet', (code) => {
    const { all } = load(code);
    expect(all.filter((e) => e.tagName === 'style')).toEqual([]);
    const sheets = all
      .filter((e) => e.tagName === 'link' && attr(e, 'rel') === 'stylesheet')
      .map((e) => attr(e, 'href'));
    expect(sheets).toEqual([SHEET]);
    // The sheet is the page's own: its policy must let it load.
    const policy = attr(
      all.find((e) => attr(e, 'http-equiv') === 'Content-Security-Policy')!,
      'content',
    )!;
    expect(policy).toMatch(/(^|;) *style-src [^;]*'self'/);
    const css = readFileSync(`${DIR}/${SHEET}`, 'utf8');
    for (const [name, value] of [
      ['--accent', '#4f7cff'],
      ['--bg', '#0e1013'],
      ['--bg-card', '#16181d'],
      ['--fg', '#e8edf0'],
      ['--fg-muted', '#8b93a1'],
      ['--border', 'rgba(255, 255, 255, 0.1)'],
      ['--accent2', 'color-mix(in srgb, var(--accent) 72%, #000)'],
    ])
      expect(css).toContain(`${name}: ${value};`);
  });

  // A format added to the program's lists is named here for every manual that does not list it.
  it.each(LOCALES)('%s lists every format the program reads and every export format', (code) => {
    const { all } = load(code);
    const tableAfter = (id: string) => {
      const i = all.findIndex((e) => e.tagName === 'h2' && attr(e, 'id') === id);
      return all.slice(i).find((e) => e.tagName === 'table')!;
    };
    // ".mp3" and ".dct" count, "GSM 06.10" does not.
    const listed = [...text(tableAfter('formats')).matchAll(/(?<![\w.])\.([a-z0-9]+)\b/g)].map((m) => m[1]);
    expect([...listed].sort(), `the formats table of ${code}`).toEqual([...MEDIA_EXTENSIONS].sort());
    const rows = elements(tableAfter('export')).filter((e) => e.tagName === 'tr' && attr(e, 'data-format') !== null);
    expect(
      rows.map((r) => attr(r, 'data-format')),
      `the export table of ${code} (one <tr data-format> a format)`,
    ).toEqual([...EXPORT_FORMATS]);
  });
});
