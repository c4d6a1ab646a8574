// Checks the front end's command calls (web/src/lib/backend/commands.ts) against the back end:
// every command it calls is a row of the dispatch table, every key it passes is one the
// command's wrapper reads, and every key a wrapper reads as required is passed, never as null,
// by every call of that command. The C++ side is read from the sources: the table in
// desktop/dispatch.cpp and the Args reads of each wrapper (and of the helpers it hands its Args
// to) in desktop/commands/*.cpp. Run with --self-test to see the checks fail on broken inputs.
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'web', 'package.json'));
const ts = require('typescript');

// The Args readers and whether the key must be present (and not null).
const READERS = {
  text: true,
  texts: true,
  segments: true,
  any: true,
  index: true,
  record: true,
  opt_text: false,
  opt_count: false,
  opt_flag: false,
};
const ARGS_METHODS_WITHOUT_KEY = new Set(['command', 'takes_pieces']);

// The table's rows: name -> wrapper function (null for a name refused without a body).
export function parseTable(source) {
  const start = source.indexOf('const Command commands[] = {');
  if (start < 0) throw new Error('dispatch.cpp: the command table was not found');
  const end = source.indexOf('\n};', start);
  const table = source.slice(start, end);
  const rows = new Map();
  const rowRe = /\{\{"([A-Za-z0-9_]+)",\s*\w+,\s*\w+,\s*(?:\{\}|\w+)\},\s*(cmd_\w+|nullptr)\}/g;
  for (const m of table.matchAll(rowRe)) rows.set(m[1], m[2] === 'nullptr' ? null : m[2]);
  const opened = (table.match(/\{\{"/g) ?? []).length;
  if (opened !== rows.size || rows.size === 0)
    throw new Error(`dispatch.cpp: read ${rows.size} of the table's ${opened} rows`);
  return rows;
}

function bodyFrom(source, open) {
  let depth = 0;
  for (let i = open; i < source.length; i++) {
    if (source[i] === '{') depth++;
    else if (source[i] === '}' && --depth === 0) return source.slice(open, i + 1);
  }
  throw new Error('unbalanced braces');
}

// Every function taking an Args& -> { reads: Map key -> required, calls: helper names }.
export function parseWrappers(sources) {
  const fns = new Map();
  const defRe = /\b(\w+)\(([^()]*\bArgs&\s*(\w*)[^()]*)\)\s*\{/g;
  for (const source of sources) {
    for (const m of source.matchAll(defRe)) {
      const body = bodyFrom(source, m.index + m[0].length - 1);
      fns.set(m[1], { param: m[3], body, reads: new Map(), calls: [] });
    }
  }
  for (const [name, fn] of fns) {
    if (!fn.param) continue;
    const useRe = new RegExp(`\\b${fn.param}\\.(\\w+)(?:<[^>]*>)?\\(\\s*("([^"]*)")?`, 'g');
    for (const m of fn.body.matchAll(useRe)) {
      const method = m[1];
      if (ARGS_METHODS_WITHOUT_KEY.has(method)) continue;
      if (!(method in READERS)) throw new Error(`${name}: unknown Args reader ${method}`);
      if (m[3] === undefined) throw new Error(`${name}: ${method} reads a key that is not a literal`);
      const required = READERS[method];
      // A key read both ways is required where it is read as required.
      fn.reads.set(m[3], (fn.reads.get(m[3]) ?? false) || required);
    }
    for (const other of fns.keys()) {
      if (other === name) continue;
      const callRe = new RegExp(`\\b${other}\\(([^;]*)`, 'g');
      for (const m of fn.body.matchAll(callRe)) if (new RegExp(`\\b${fn.param}\\b`).test(m[1])) fn.calls.push(other);
    }
  }
  return fns;
}

// The keys a function reads, with those of the helpers it hands its Args to.
function readsOf(fns, name, seen = new Set()) {
  const out = new Map();
  if (seen.has(name)) return out;
  seen.add(name);
  const fn = fns.get(name);
  for (const [k, req] of fn.reads) out.set(k, req);
  for (const callee of fn.calls)
    for (const [k, req] of readsOf(fns, callee, seen)) out.set(k, (out.get(k) ?? false) || req);
  return out;
}

// The interfaces of types.ts: name -> Map key -> optional.
function parseInterfaces(typesSource) {
  const sf = ts.createSourceFile('types.ts', typesSource, ts.ScriptTarget.Latest, true);
  const out = new Map();
  for (const st of sf.statements) {
    if (!ts.isInterfaceDeclaration(st)) continue;
    const keys = new Map();
    for (const m of st.members)
      if (ts.isPropertySignature(m) && m.name) keys.set(m.name.getText(sf), Boolean(m.questionToken));
    out.set(st.name.text, keys);
  }
  return out;
}

// Every call('name', { … }) of commands.ts: { name, line, keys: Map key -> maybeAbsentOrNull }.
export function parseCalls(commandsSource, typesSource) {
  const interfaces = parseInterfaces(typesSource);
  const sf = ts.createSourceFile('commands.ts', commandsSource, ts.ScriptTarget.Latest, true);
  const calls = [];
  const problems = [];
  const where = (node) => `commands.ts:${sf.getLineAndCharacterOfPosition(node.getStart(sf)).line + 1}`;
  const paramOf = (node, name) => {
    for (let n = node.parent; n; n = n.parent)
      if (ts.isArrowFunction(n) || ts.isFunctionExpression(n) || ts.isFunctionDeclaration(n))
        for (const p of n.parameters) if (ts.isIdentifier(p.name) && p.name.text === name) return p;
    return null;
  };
  const visit = (node) => {
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && node.expression.text === 'call') {
      const [nameArg, argsArg, ...rest] = node.arguments;
      if (!nameArg || !ts.isStringLiteral(nameArg) || rest.length > 0) {
        problems.push(`${where(node)}: a call whose command is not a literal name`);
      } else {
        const keys = new Map();
        if (argsArg && !ts.isObjectLiteralExpression(argsArg)) {
          problems.push(`${where(node)}: ${nameArg.text}'s arguments are not an object literal`);
        }
        for (const prop of argsArg?.properties ?? []) {
          if (ts.isShorthandPropertyAssignment(prop)) {
            const p = paramOf(prop, prop.name.text);
            // A parameter marked optional may be undefined, which JSON leaves out.
            keys.set(prop.name.text, Boolean(p?.questionToken));
          } else if (ts.isPropertyAssignment(prop) && (ts.isIdentifier(prop.name) || ts.isStringLiteral(prop.name))) {
            const init = prop.initializer;
            const maybeNull =
              ts.isCallExpression(init) && ts.isIdentifier(init.expression) && init.expression.text === 'opt';
            keys.set(prop.name.text, maybeNull);
          } else if (ts.isSpreadAssignment(prop) && ts.isIdentifier(prop.expression)) {
            const p = paramOf(prop, prop.expression.text);
            const type = p?.type && ts.isTypeReferenceNode(p.type) ? p.type.typeName.getText(sf) : null;
            const members = type ? interfaces.get(type) : null;
            if (!members) {
              problems.push(`${where(prop)}: the spread ${prop.expression.text} is not of an interface of types.ts`);
              continue;
            }
            for (const [k, optional] of members) keys.set(k, optional || Boolean(p.questionToken));
          } else {
            problems.push(`${where(prop)}: an argument of ${nameArg.text} the check cannot read`);
          }
        }
        calls.push({ name: nameArg.text, line: where(node), keys });
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return { calls, problems };
}

// The mismatches between the calls and the table with its wrappers' reads.
export function compare(rows, fns, calls) {
  const problems = [];
  for (const [name, wrapper] of rows)
    if (wrapper !== null && !fns.has(wrapper))
      problems.push(`dispatch.cpp: ${name}'s wrapper ${wrapper} was not found in desktop/commands/`);
  for (const call of calls) {
    const wrapper = rows.get(call.name);
    if (wrapper === undefined || wrapper === null) {
      problems.push(`${call.line}: ${call.name} is not a command of the dispatch table`);
      continue;
    }
    if (!fns.has(wrapper)) continue;
    const reads = readsOf(fns, wrapper);
    for (const key of call.keys.keys())
      if (!reads.has(key)) problems.push(`${call.line}: ${call.name} passes ${key}, which ${wrapper} does not read`);
    for (const [key, required] of reads) {
      if (!required) continue;
      if (!call.keys.has(key))
        problems.push(`${call.line}: ${call.name} does not pass ${key}, which ${wrapper} requires`);
      else if (call.keys.get(key))
        problems.push(`${call.line}: ${call.name} may leave out ${key} (or send null), which ${wrapper} requires`);
    }
  }
  return problems;
}

function checkSources(dispatch, wrappers, commands, types) {
  const rows = parseTable(dispatch);
  const fns = parseWrappers(wrappers);
  const { calls, problems } = parseCalls(commands, types);
  return { rows, fns, calls, problems: [...problems, ...compare(rows, fns, calls)] };
}

function readSources() {
  const dir = join(root, 'desktop', 'commands');
  return {
    dispatch: readFileSync(join(root, 'desktop', 'dispatch.cpp'), 'utf8'),
    wrappers: readdirSync(dir)
      .filter((f) => f.endsWith('.cpp'))
      .sort()
      .map((f) => readFileSync(join(dir, f), 'utf8')),
    commands: readFileSync(join(root, 'web', 'src', 'lib', 'backend', 'commands.ts'), 'utf8'),
    types: readFileSync(join(root, 'web', 'src', 'lib', 'backend', 'types.ts'), 'utf8'),
  };
}

// Each fault the check is there to catch, put into the real sources: each must be reported.
function selfTest(src) {
  const cases = [
    [
      'a misspelt command',
      { commands: src.commands.replace("'list_files'", "'list_file'") },
      /list_file is not a command/,
    ],
    ['a misspelt key', { commands: src.commands.replace('{ id, newName,', '{ id, new_name,') }, /passes new_name/],
    [
      'a missing required key',
      { commands: src.commands.replace('{ fileId, summary, ...from }', '{ fileId, ...from }') },
      /does not pass summary/,
    ],
    [
      'a required key sent as null',
      { commands: src.commands.replace(/\{\s*id,(\s*)language/, '{ id: opt(id),$1language') },
      /may leave out id/,
    ],
    [
      'a required key read from an optional spread',
      { wrappers: src.wrappers.map((w) => w.replace('a.opt_text("origin")', 'a.text("origin")')) },
      /may leave out origin/,
    ],
    [
      'a key the wrapper stopped reading',
      { wrappers: src.wrappers.map((w) => w.replace('a.opt_flag("renameAll")', 'std::optional<bool>()')) },
      /passes renameAll/,
    ],
    [
      'a row without its wrapper',
      { wrappers: src.wrappers.map((w) => w.replace('Answer cmd_probe_url(', 'Answer cmd_probe_uri(')) },
      /cmd_probe_url was not found/,
    ],
  ];
  let failed = 0;
  for (const [what, change, expected] of cases) {
    const s = { ...src, ...change };
    const unchanged = Object.keys(change).every((k) => JSON.stringify(change[k]) === JSON.stringify(src[k]));
    const { problems } = unchanged ? { problems: [] } : checkSources(s.dispatch, s.wrappers, s.commands, s.types);
    const ok = !unchanged && problems.some((p) => expected.test(p));
    console.log(`${ok ? 'ok  ' : 'FAIL'} self-test: ${what}${unchanged ? ' (the fault could not be put in)' : ''}`);
    if (!ok) {
      failed++;
      for (const p of problems) console.log(`     ${p}`);
    }
  }
  return failed;
}

const src = readSources();
const { rows, calls, problems } = checkSources(src.dispatch, src.wrappers, src.commands, src.types);
for (const p of problems) console.log(`FAIL ${p}`);
const called = new Set(calls.map((c) => c.name));
const uncalled = [...rows.keys()].filter((n) => !called.has(n));
console.log(
  `${problems.length === 0 ? 'ok  ' : 'FAIL'} ${calls.length} calls of commands.ts against ${rows.size} rows` +
    (uncalled.length ? ` (rows it does not call: ${uncalled.join(', ')})` : ''),
);
const failed = process.argv.includes('--self-test') ? selfTest(src) : 0;
process.exit(problems.length === 0 && failed === 0 ? 0 : 1);
