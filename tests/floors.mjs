// Fails when a file of a floor includes a header of a higher floor: each floor sees only the floors
// below it (common -> core -> audio -> transcribe -> desktop -> server). Every form counts: quoted
// or angled, spaces or none around `#` and `include`, a path through "../", a line continued by "\".
//   node tests/floors.mjs [SOURCE_DIR]
//   node tests/floors.mjs --self-test   plants each kind of upward include and fails if one goes unreported
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, posix, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const FLOORS = ['common', 'core', 'audio', 'transcribe', 'desktop', 'server'];
const SOURCE = /\.(h|hh|hpp|hxx|c|cc|cpp|cxx|inc|ipp|in)$/;
const INCLUDE = /^\s*#\s*include\s*([<"])([^>"]*)[>"]/;

const floorOf = (path) => FLOORS.indexOf(path.split('/')[0]);

function* sources(dir) {
  for (const d of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, d.name);
    if (d.isDirectory()) yield* sources(p);
    else if (SOURCE.test(d.name)) yield p;
  }
}

// The floor an include reaches, -1 for one outside the floors (the standard library, packages).
// A quoted path not naming a floor is looked for beside the including file first, as compilers do.
function reached(file, quote, path) {
  const named = posix.normalize(path);
  if (floorOf(named) >= 0 || quote === '<') return floorOf(named);
  return floorOf(posix.normalize(posix.join(posix.dirname(file), path)));
}

// "file:line: floor includes from higher" for every upward include under `root`.
export function findings(root) {
  const out = [];
  for (const dir of FLOORS) {
    const own = FLOORS.indexOf(dir);
    let files;
    try {
      files = [...sources(join(root, dir))];
    } catch {
      continue;
    }
    for (const abs of files) {
      const file = relative(root, abs).split(sep).join('/');
      const lines = readFileSync(abs, 'utf8').split('\n');
      for (let i = 0; i < lines.length; i++) {
        let line = lines[i];
        const first = i;
        while (line.endsWith('\\') && i + 1 < lines.length) line = line.slice(0, -1) + lines[++i];
        const m = INCLUDE.exec(line);
        if (!m) continue;
        const to = reached(file, m[1], m[2]);
        if (to > own) out.push(`${file}:${first + 1}: ${dir} includes from ${FLOORS[to]}, a higher floor`);
      }
    }
  }
  return out;
}

// Each planted include must be reported at its place; the allowed ones must not be.
function selfTest() {
  const root = mkdtempSync(join(tmpdir(), 'floors-'));
  const planted = [
    ['common/a.cpp', '#include "desktop/shell.h"'],
    ['common/b.h', '#include <server/listener.h>'],
    ['core/c.cpp', '#include "../transcribe/library.h"'],
    ['core/sub/d.cpp', '#include "./../../audio/decode.h"'],
    ['audio/e.cpp', '  #  include   "desktop/x.h"'],
    ['audio/f.cpp', '#include"server/x.h"'],
    ['audio/g.hpp', '#include<transcribe/x.h> // after'],
    ['transcribe/h.cpp', '#include "desktop/../server/x.h"'],
    ['transcribe/i.cpp', '#include \\\n  "desktop/x.h"'],
    ['desktop/j.in', '#include "server/routes.h"'],
    ['desktop/gtk/k.cpp', '#include "../../server/x.h"'],
  ];
  const allowed = [
    ['server/ok.cpp', '#include "desktop/shell.h"\n#include <common/json.h>\n#include "routes.h"'],
    ['desktop/gtk/ok.cpp', '#include "window.h"\n#include "../shell.h"\n#include <vector>\n// #include "server/x.h"'],
    ['common/ok.cpp', '#include "common/text.h"\n#include <boost/beast.hpp>'],
  ];
  let failed = 0;
  try {
    for (const [file, text] of [...planted, ...allowed]) {
      mkdirSync(join(root, dirname(file)), { recursive: true });
      writeFileSync(join(root, file), `// a file\n${text}\nint x;\n`);
    }
    const found = findings(root);
    for (const [file] of planted) {
      const ok = found.some((f) => f.startsWith(`${file}:2:`));
      if (!ok) failed++;
      console.log(`${ok ? 'ok  ' : 'FAIL'} self-test: ${file} reaching up is reported`);
    }
    const wrong = found.filter((f) => allowed.some(([file]) => f.startsWith(`${file}:`)));
    for (const f of wrong) console.log(`FAIL self-test: reported an allowed include: ${f}`);
    failed += wrong.length;
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
  return failed;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv.includes('--self-test')) {
    process.exit(selfTest() === 0 ? 0 : 1);
  }
  const root = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..');
  const found = findings(root);
  for (const f of found) console.log(f);
  if (found.length === 0) console.log('every include stays on its floor or below');
  process.exit(found.length === 0 ? 0 : 1);
}
