// Writes one transcript in each export format through the front end's own export functions and
// has real readers open them: ffmpeg for SRT and WebVTT, LibreOffice (or else unrtf) for RTF.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const web = join(root, 'web');
const require = createRequire(join(web, 'package.json'));
const ts = require('typescript');

const work = mkdtempSync(join(tmpdir(), 'lexaro-export-'));
let failures = 0;

function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) {
    failures++;
    if (detail) console.log(String(detail).slice(0, 2000));
  }
}

function run(cmd, args) {
  return spawnSync(cmd, args, { encoding: 'utf8', timeout: 120_000, maxBuffer: 16 * 1024 * 1024 });
}

function have(cmd) {
  return run('sh', ['-c', `command -v ${cmd}`]).status === 0;
}

try {
  const source = readFileSync(join(web, 'src/lib/export/formats.ts'), 'utf8');
  const js = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  writeFileSync(join(work, 'formats.mjs'), js);
  const formats = await import(pathToFileURL(join(work, 'formats.mjs')).href);

  const segments = [
    { startS: 0, endS: 1.5, speaker: 'Speaker 1', text: 'Hello world.' },
    { startS: 1.5, endS: 3.25, speaker: null, text: '   ' },
    { startS: 3.25, endS: 6, speaker: 'Zoë\n  Müller', text: 'Grüße --> {ok} \\ done\r\n\r\nsecond line' },
    { startS: 3725.5, endS: 3727, speaker: null, text: 'Late <b>cue</b> & 東京 😀' },
  ];
  const title = 'Sample talk';
  const paths = {};
  for (const ext of ['srt', 'vtt', 'rtf', 'txt', 'html']) {
    paths[ext] = join(work, `sample.${ext}`);
    writeFileSync(paths[ext], formats.composeExport(paths[ext], title, segments));
  }

  // ffmpeg parses each subtitle file and writes its cues back as SRT, which shows what it read.
  for (const ext of ['srt', 'vtt']) {
    // A subtitle-only input needs its stream mapped and copied, or the null muxer gets no stream.
    const probe = run('ffmpeg', ['-v', 'error', '-i', paths[ext], '-map', '0', '-c', 'copy', '-f', 'null', '-']);
    check(probe.status === 0 && probe.stderr.trim() === '', `ffmpeg reads the ${ext} file`, probe.stderr);
    const back = run('ffmpeg', ['-v', 'error', '-i', paths[ext], '-f', 'srt', '-']);
    const cues = (back.stdout.match(/^\d\d:\d\d:\d\d,\d{3} --> /gm) ?? []).length;
    check(back.status === 0 && cues === 3, `ffmpeg finds the three cues of the ${ext} file`, back.stdout + back.stderr);
    check(back.stdout.includes('01:02:05,500 --> 01:02:07,000'), `the ${ext} time stamps survive`, back.stdout);
    check(back.stdout.includes('Hello world.'), `the ${ext} text survives`, back.stdout);
  }

  const rtfExpected = ['Speaker 1: Hello world.', '{ok} \\ done', 'second line', 'Late <b>cue</b> & '];
  const nonAscii = ['ë', 'ü', 'ß', '東', '京', '😀'];
  if (have('libreoffice')) {
    const out = join(work, 'lo');
    const conv = run('libreoffice', ['--headless', '--convert-to', 'txt:Text (encoded):UTF8', '--outdir', out, paths.rtf]);
    check(conv.status === 0, 'libreoffice converts the rtf file', conv.stderr);
    let text = '';
    try {
      text = readFileSync(join(out, 'sample.txt'), 'utf8');
    } catch (e) {
      check(false, 'libreoffice writes the text file', e);
    }
    for (const expected of [...rtfExpected, 'Zoë', 'Müller: Grüße --> {ok}', '東京 😀']) {
      check(text.includes(expected), `the rtf text holds ${JSON.stringify(expected)}`, text);
    }
  } else if (have('unrtf')) {
    // unrtf's text output turns every non-ASCII character into "?", so its HTML output is read
    // instead; it also drops the character after each \u escape's "?", hence the single letters.
    const conv = run('unrtf', ['--html', paths.rtf]);
    check(conv.status === 0, 'unrtf reads the rtf file', conv.stderr);
    const named = { amp: '&', lt: '<', gt: '>', quot: '"', euml: 'ë', uuml: 'ü', szlig: 'ß', nbsp: ' ' };
    const body = conv.stdout.replace(/^[\s\S]*<body>/, '');
    const text = body
      .replace(/<br>/g, '\n')
      .replace(/<[^>]*>/g, '')
      .replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n)))
      .replace(/&(\w+);/g, (whole, name) => named[name] ?? whole);
    for (const expected of [...rtfExpected, ...nonAscii]) {
      check(text.includes(expected), `the rtf text holds ${JSON.stringify(expected)}`, text);
    }
  } else {
    check(false, 'an RTF reader (libreoffice or unrtf) is installed');
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
