// What the start could not load reaches every page: with broken project files and a damaged edit
// journal in the projects folder, each start's page, its reload and a second tab show the toasts.
//   node tests/e2e/load_failures_browser.mjs --server BIN --out DIR
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, collectProblems, launchChromium, LexaroServer, parseArgs, short, until } from "./lib.mjs";

const opts = parseArgs("load_failures_browser", ["server", "out"]);
const work = mkdtempSync(join(tmpdir(), "lexaro-load-"));
const config = join(work, "config");
const projects = join(config, "Projects");
const starts = 3;
const unreadable = "2 transcripts could not be read";
const journal = "The edit journal was damaged: 1 of its 3 records were restored; it is kept as .journal.bad";

function project(id, summary) {
  return JSON.stringify({
    id,
    name: `${id}.wav`,
    path: join(work, `${id}.wav`),
    status: "done",
    segments: [{ startS: 0, endS: 1, text: "hello", speaker: null }],
    summary,
    updatedAt: null,
  });
}

// One second of 16 kHz mono silence: the media file of the entry that stays.
function silentWav(path) {
  const data = 32000;
  const b = Buffer.alloc(44 + data);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + data, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(data, 40);
  writeFileSync(path, b);
}

// Two files no start can read, and a journal (of the earlier form, without checksums) whose second
// record is garbage: only the first is restored.
function breakTheFolder() {
  rmSync(projects, { recursive: true, force: true });
  mkdirSync(projects, { recursive: true });
  silentWav(join(work, "f1.wav"));
  writeFileSync(join(projects, "f1.json"), project("f1", "as saved"));
  writeFileSync(join(projects, "f2.json"), "garbage");
  writeFileSync(join(projects, "f3.json"), '{"id":');
  writeFileSync(join(projects, ".journal"), `7 s ${project("f1", "from the journal")}\nNo record\n8 s ${project("f4", "lost")}\n`);
}

const toasts = (page) => page.locator(".toast-msg").allTextContents();

async function seesBoth(page, what) {
  await until(`both toasts ${what}`, async () => {
    const shown = await toasts(page);
    return shown.includes(unreadable) && shown.includes(journal);
  }, { timeout: 60_000, explain: async () => short(await toasts(page)) });
  // Each is told once per page.
  const shown = await toasts(page);
  check(shown.filter((t) => t === unreadable || t === journal).length === 2, `toasts ${what}: ${short(shown)}`);
}

async function main() {
  const context = await launchChromium(join(work, "profile"));
  try {
    for (let n = 1; n <= starts; ++n) {
      breakTheFolder();
      const server = await LexaroServer.start(opts.server, {
        LEXARO_CONFIG_DIR: config,
        LEXARO_PROJECTS_DIR: projects,
        HOME: work,
      });
      try {
        const page = context.pages()[0] ?? (await context.newPage());
        const problems = collectProblems(page);
        await page.goto(server.url);
        await seesBoth(page, `at start ${n}`);
        // The window keeps working: the entry the journal restored is listed with its summary.
        const listed = await page.evaluate(async () => {
          const res = await fetch("/api/invoke", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ cmd: "list_files", args: {} }),
          });
          return (await res.json()).value;
        });
        check(listed.length === 1 && listed[0].summary === "from the journal", `listed ${short(listed)}`);
        check(readFileSync(join(projects, ".journal.bad"), "utf8").includes("No record"), "the journal was not kept");
        await page.reload();
        await seesBoth(page, `after a reload at start ${n}`);
        if (n === 1) {
          const second = await context.newPage();
          await second.goto(server.url);
          await seesBoth(second, "in a second tab");
          await second.close();
        }
        check(problems.length === 0, `the page reported errors: ${problems.join(" | ").slice(0, 1000)}`);
        if (n === starts) await page.screenshot({ path: join(opts.out, "load-failures-browser.png") });
        // Left on the stopped server, the page would try to reach it and report that at the next start.
        await page.goto("about:blank");
      } finally {
        const ended = await server.stop();
        if (ended) throw new Error(ended);
      }
    }
    console.log(
      `load_failures_browser: ok (${starts} starts, each with a reload); screenshot ${join(opts.out, "load-failures-browser.png")}`,
    );
  } finally {
    await context.close().catch(() => {});
  }
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`load_failures_browser: ${e.message}`);
  code = 1;
} finally {
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
