// Compiles, with the sanitizer builds' flags, each of our translation units that the compiler
// evaluates at compile time (a static_assert, consteval or constinit in the file or in a header of
// ours it includes): those flags change what is a constant expression (GCC's -fsanitize=null lets a
// function sit at address 0, so its address no longer compares with nullptr), so such a file may
// build here and fail in `make test-asan`. Compile only (-fsyntax-only), with each file's own
// command from the build's compile_commands.json.
//   node tests/sanitizer_compile.mjs SOURCE_DIR BUILD_DIR/compile_commands.json
//   node tests/sanitizer_compile.mjs --self-test COMPILER   plants faults and fails if one goes unreported
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

// What `make test-asan` adds (CMakeLists.txt, lexaro_target_options); ThreadSanitizer's flag
// changes no constant expression.
const SANITIZER_FLAGS = '-fsanitize=address,undefined';
const EVALUATED = /\b(static_assert|consteval|constinit)\b/;
const INCLUDE = /^\s*#\s*include\s*"([^"]+)"/gm;
// Third-party code built as it comes, and what the build generates.
const OURS = (file) => !file.startsWith('whisper.cpp/') && !file.startsWith('build') && !file.startsWith('..');

// Whether the file, or a header of ours it includes (at any depth), is evaluated at compile time.
function evaluated(root, abs, seen = new Set()) {
  if (seen.has(abs) || !existsSync(abs)) return false;
  seen.add(abs);
  const text = readFileSync(abs, 'utf8');
  if (EVALUATED.test(text)) return true;
  for (const m of text.matchAll(INCLUDE)) {
    for (const candidate of [join(dirname(abs), m[1]), join(root, m[1])]) {
      if (OURS(relative(root, candidate).split(sep).join('/')) && evaluated(root, candidate, seen)) return true;
    }
  }
  return false;
}

// The compile commands of the files to check: one per file (the first target that builds it).
export function selected(root, commands) {
  const picked = new Map();
  for (const entry of commands) {
    const abs = resolve(entry.directory, entry.file);
    const file = relative(root, abs).split(sep).join('/');
    if (picked.has(file) || !OURS(file) || !evaluated(root, abs)) continue;
    picked.set(file, entry);
  }
  return picked;
}

// The file's command, compiling only, with the sanitizer flags last.
function syntaxOnly(entry) {
  const m = / -o (?:"[^"]*"|\S+) -c ("[^"]*"|\S+)\s*$/.exec(entry.command);
  if (!m) throw new Error(`the check cannot read the command of ${entry.file}: ${entry.command}`);
  return `${entry.command.slice(0, m.index)} -fsyntax-only ${SANITIZER_FLAGS} ${m[1]}`;
}

function run(command, cwd) {
  return new Promise((done) => {
    const child = spawn('sh', ['-c', command], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('close', (code) => done({ code, output }));
  });
}

// { file: compiler output } for each file that does not compile with the flags.
export async function failures(root, commands) {
  const queue = [...selected(root, commands)];
  const out = new Map();
  const worker = async () => {
    for (let next = queue.shift(); next; next = queue.shift()) {
      const [file, entry] = next;
      const { code, output } = await run(syntaxOnly(entry), entry.directory);
      if (code !== 0) out.set(file, output);
    }
  };
  await Promise.all(Array.from({ length: Math.min(4, availableParallelism()) }, worker));
  return out;
}

// A table whose check compiles without the flags and not with them, once in a file and once in a
// header, must be reported; a file that builds with them must not be, nor one without such checks
// (left out: it holds a fault that would fail any build's compile).
async function selfTest(compiler) {
  const root = mkdtempSync(join(tmpdir(), 'sanitizer-compile-'));
  const table = 'int reader(int x) { return x; }\nconstexpr int (*rows[])(int) = {reader};\n';
  const files = {
    'desktop/a table.cpp': `${table}static_assert(rows[0] != nullptr, "a row has no reader");\n`,
    'core/table.h': `#pragma once\n${table}static_assert(rows[0] != nullptr);\n`,
    'core/user.cpp': '#include "table.h"\nint use() { return rows[0](1); }\n',
    'common/sound.cpp': 'constexpr int twice(int x) { return 2 * x; }\nstatic_assert(twice(2) == 4);\n',
    'common/plain.cpp': 'int broken() { return missing_name; }\n',
  };
  const commands = Object.keys(files).map((file) => ({
    directory: root,
    file: join(root, file),
    command: `${compiler} -std=c++20 -I${root} -o "${file}.o" -c "${join(root, file)}"`,
  }));
  let failed = 0;
  const check = (ok, what) => {
    if (!ok) failed++;
    console.log(`${ok ? 'ok  ' : 'FAIL'} self-test: ${what}`);
  };
  try {
    for (const [file, text] of Object.entries(files)) {
      mkdirSync(join(root, dirname(file)), { recursive: true });
      writeFileSync(join(root, file), text);
    }
    const plain = await run(`${compiler} -std=c++20 -fsyntax-only "${join(root, 'desktop/a table.cpp')}"`, root);
    check(plain.code === 0, 'the planted table compiles without the sanitizer flags');
    const found = await failures(root, commands);
    check(found.has('desktop/a table.cpp'), 'a table check in a file that the flags break is reported');
    check(found.has('core/user.cpp'), 'a table check in an included header that the flags break is reported');
    check(/non-constant|not a constant/.test(found.get('desktop/a table.cpp') ?? ''), "with the compiler's words");
    check(!found.has('common/sound.cpp'), 'a check that holds with the flags is not reported');
    check(!selected(root, commands).has('common/plain.cpp'), 'a file without compile-time checks is left out');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
  return failed;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  if (args[0] === '--self-test') {
    process.exit((await selfTest(args[1] ?? 'c++')) === 0 ? 0 : 1);
  }
  if (args.length !== 2) {
    console.error('usage: node tests/sanitizer_compile.mjs SOURCE_DIR COMPILE_COMMANDS_JSON');
    process.exit(2);
  }
  const root = resolve(args[0]);
  const commands = JSON.parse(readFileSync(args[1], 'utf8'));
  const files = [...selected(root, commands).keys()];
  const found = await failures(root, commands);
  for (const [file, output] of found) console.log(`${file} does not compile with ${SANITIZER_FLAGS}:\n${output}`);
  if (found.size === 0) console.log(`${files.length} files compile with ${SANITIZER_FLAGS}: ${files.join(' ')}`);
  process.exit(found.size === 0 ? 0 : 1);
}
