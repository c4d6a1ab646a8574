// Checks the front end's command calls (web/src/lib/backend/commands.ts) against the back end's
// command table (desktop/dispatch.cpp), whose rows declare what each command takes: every command
// it calls is a row, every key it passes is an argument the row declares, and every argument the
// row declares as required is passed, never as null, by every call of that command; and the README's
// list of a page's edits names exactly the rows that take `origin` and `revision`. Run with
// --self-test to see the checks fail on broken inputs.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'web', 'package.json'));
const ts = require('typescript');

// The argument kinds of a row's list and whether the key must be present (and not null).
const KINDS = {
  text: true,
  texts: true,
  segments: true,
  value: true,
  index: true,
  record: true,
  opt_text: false,
  opt_count: false,
  opt_flag: false,
};
// Wrappers of an entry that leave its key and kind as they are.
const MODIFIERS = new Set(['confined', 'shared_pages']);

// The entries of a list, split at its top-level commas.
function splitTopLevel(text) {
  const items = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      i = text.indexOf('"', i + 1);
      if (i < 0) throw new Error(`an unclosed text in ${text}`);
    } else if (c === '(' || c === '<') depth++;
    else if (c === ')' || c === '>') depth--;
    else if (c === ',' && depth === 0) {
      items.push(text.slice(start, i));
      start = i + 1;
    }
  }
  items.push(text.slice(start));
  return items.map((t) => t.trim()).filter((t) => t !== '');
}

// One entry: { key, required } for an argument, { state: true } for a part of the state.
function parseEntry(expr, consts, seen = new Set()) {
  if (/^\w+$/.test(expr)) {
    if (!consts.has(expr) || seen.has(expr)) throw new Error(`the entry ${expr} is not a Param constant of the file`);
    return parseEntry(consts.get(expr), consts, new Set([...seen, expr]));
  }
  const m = /^(?:arg::)?(\w+)(?:<[^()]*>)?\(([\s\S]*)\)$/.exec(expr);
  if (!m) throw new Error(`the check cannot read the entry ${expr}`);
  const [, fn, inner] = m;
  if (MODIFIERS.has(fn)) return parseEntry(inner.trim(), consts, seen);
  if (fn === 'state') return { state: true };
  if (!(fn in KINDS)) throw new Error(`the check cannot read the entry ${expr}`);
  const key = /^"([^"]*)"$/.exec(splitTopLevel(inner)[0] ?? '');
  if (!key) throw new Error(`the entry ${expr} has no literal key`);
  return { key: key[1], required: KINDS[fn] };
}

// The table's rows: name -> Map key -> required (the arguments its list declares).
export function parseTable(source) {
  const consts = new Map();
  for (const m of source.matchAll(/constexpr Param (\w+) = ([^;]+);/g)) consts.set(m[1], m[2].trim());
  const start = source.indexOf('constexpr Command commands[] = {');
  if (start < 0) throw new Error('dispatch.cpp: the command table was not found');
  const end = source.indexOf('\n};', start);
  const table = source.slice(start, end);
  const rows = new Map();
  const rowRe = /\{\{"([A-Za-z0-9_]+)",\s*\w+,\s*\w+,\s*\{([^{}]*)\}\},\s*(?:cmd_\w+|nullptr)\}/g;
  for (const m of table.matchAll(rowRe)) {
    const args = new Map();
    for (const item of splitTopLevel(m[2])) {
      let entry;
      try {
        entry = parseEntry(item, consts);
      } catch (e) {
        throw new Error(`dispatch.cpp: ${m[1]}: ${e.message}`);
      }
      if (entry.state) continue;
      if (args.has(entry.key)) throw new Error(`dispatch.cpp: ${m[1]} declares ${entry.key} twice`);
      args.set(entry.key, entry.required);
    }
    rows.set(m[1], args);
  }
  const opened = (table.match(/\{\{"/g) ?? []).length;
  if (opened !== rows.size || rows.size === 0)
    throw new Error(`dispatch.cpp: read ${rows.size} of the table's ${opened} rows`);
  return rows;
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

// The mismatches between the calls and the table's declarations.
export function compare(rows, calls) {
  const problems = [];
  for (const call of calls) {
    const args = rows.get(call.name);
    if (args === undefined) {
      problems.push(`${call.line}: ${call.name} is not a command of the dispatch table`);
      continue;
    }
    for (const key of call.keys.keys())
      if (!args.has(key)) problems.push(`${call.line}: ${call.name} passes ${key}, which its row does not declare`);
    for (const [key, required] of args) {
      if (!required) continue;
      if (!call.keys.has(key))
        problems.push(`${call.line}: ${call.name} does not pass ${key}, which its row requires`);
      else if (call.keys.get(key))
        problems.push(`${call.line}: ${call.name} may leave out ${key} (or send null), which its row requires`);
    }
  }
  return problems;
}

// The README's list of a page's edits against the rows that take the page and its revision.
export function compareEdits(rows, readme) {
  const list = /a page's edits \(([^)]*)\)/.exec(readme);
  if (!list) return ["README.md: the list of a page's edits (`…`, …) was not found"];
  const named = new Set([...list[1].matchAll(/`(\w+)`/g)].map((m) => m[1]));
  const edits = [...rows].filter(([, args]) => args.has('origin') && args.has('revision')).map(([name]) => name);
  const problems = [];
  for (const name of edits)
    if (!named.has(name)) problems.push(`README.md: ${name} takes origin and revision but is not among a page's edits`);
  for (const name of named)
    if (!edits.includes(name))
      problems.push(`README.md: ${name} is named among a page's edits but takes no origin and revision`);
  return problems;
}

function checkSources(dispatch, commands, types, readme) {
  let rows;
  try {
    rows = parseTable(dispatch);
  } catch (e) {
    return { rows: new Map(), calls: [], problems: [e.message] };
  }
  const { calls, problems } = parseCalls(commands, types);
  return { rows, calls, problems: [...problems, ...compare(rows, calls), ...compareEdits(rows, readme)] };
}

function readSources() {
  return {
    dispatch: readFileSync(join(root, 'desktop', 'dispatch.cpp'), 'utf8'),
    commands: readFileSync(join(root, 'web', 'src', 'lib', 'backend', 'commands.ts'), 'utf8'),
    types: readFileSync(join(root, 'web', 'src', 'lib', 'backend', 'types.ts'), 'utf8'),
    readme: readFileSync(join(root, 'README.md'), 'utf8'),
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
      { dispatch: src.dispatch.replace('shared_pages(opt_text("origin"))', 'shared_pages(text("origin"))') },
      /may leave out origin/,
    ],
    [
      'a key the row no longer declares',
      { dispatch: src.dispatch.replace(', opt_flag("renameAll")', '') },
      /passes renameAll, which its row does not declare/,
    ],
    [
      'an argument whose kind the check does not know',
      { dispatch: src.dispatch.replace('{text("url")}', '{path("url")}') },
      /cannot read the entry path\("url"\)/,
    ],
    [
      'a row the check cannot read',
      { dispatch: src.dispatch.replace('{{"probe_url", task, allowed,', '{{"probe_url", task, allowed, {},') },
      /read \d+ of the table's \d+ rows/,
    ],
    [
      'an edit the README leaves out',
      { readme: src.readme.replace(', `delete_file`)', ')') },
      /delete_file takes origin and revision but is not among a page's edits/,
    ],
    [
      'a README edit that takes no revision',
      { dispatch: src.dispatch.replace('text("summary"), origin, revision', 'text("summary")') },
      /set_file_summary is named among a page's edits but takes no origin and revision/,
    ],
  ];
  let failed = 0;
  for (const [what, change, expected] of cases) {
    const s = { ...src, ...change };
    const unchanged = Object.keys(change).every((k) => JSON.stringify(change[k]) === JSON.stringify(src[k]));
    const { problems } = unchanged ? { problems: [] } : checkSources(s.dispatch, s.commands, s.types, s.readme);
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
const { rows, calls, problems } = checkSources(src.dispatch, src.commands, src.types, src.readme);
for (const p of problems) console.log(`FAIL ${p}`);
const called = new Set(calls.map((c) => c.name));
const uncalled = [...rows.keys()].filter((n) => !called.has(n));
console.log(
  `${problems.length === 0 ? 'ok  ' : 'FAIL'} ${calls.length} calls of commands.ts against ${rows.size} rows` +
    (uncalled.length ? ` (rows it does not call: ${uncalled.join(', ')})` : ''),
);
const failed = process.argv.includes('--self-test') ? selfTest(src) : 0;
process.exit(problems.length === 0 && failed === 0 ? 0 : 1);
