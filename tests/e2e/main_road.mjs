// The main road in a real browser against lexaro-server with the real front end: import, transcribe
// two files one after the other, rename a speaker, edit a text, export SRT, play, cancel and delete.
//   node tests/e2e/main_road.mjs --server BIN --fixtures DIR --model FILE --out DIR
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const k of ["server", "fixtures", "model", "out"]) {
  if (!opts[k]) {
    console.error(`main_road: --${k} is required`);
    process.exit(2);
  }
}

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const work = mkdtempSync(join(tmpdir(), "lexaro-main-road-"));
const config = join(work, "config");
const projects = join(config, "Projects");
const media = join(work, "media");
// Generous: only a broken build waits this long; every wait ends on a condition.
const patience = 240_000;
let server;
let serverErr = "";
let context;

function startServer() {
  return new Promise((resolvePromise, reject) => {
    server = spawn(opts.server, ["--listen", "127.0.0.1:0"], {
      env: { ...process.env, LEXARO_CONFIG_DIR: config, LEXARO_PROJECTS_DIR: projects, HOME: work },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    server.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/(https?:\/\/\S+)/);
      if (m) resolvePromise(m[1]);
    });
    server.stderr.on("data", (d) => (serverErr = (serverErr + d).slice(-4000)));
    server.on("exit", (code) => reject(new Error(`lexaro-server exited with ${code}: ${serverErr.slice(-2000)}`)));
  });
}

function check(ok, text) {
  if (!ok) throw new Error(text);
}

function step(text) {
  console.log(`main_road: ${text}`);
}

function short(value) {
  return JSON.stringify(value).slice(0, 600);
}

async function until(what, probe, explain = async () => "") {
  const end = Date.now() + patience;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} ${await explain()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function projectFile(id) {
  const file = join(projects, `${id}.json`);
  if (!existsSync(file)) return null;
  try {
    return JSON.parse(readFileSync(file, "utf8"));
  } catch {
    // Removed between the two calls; project files are renamed into place, so never half-written.
    return null;
  }
}

// The front end's own export functions, compiled from its sources as the page's build does.
async function loadExportFormats() {
  const require = createRequire(join(root, "web", "package.json"));
  const ts = require("typescript");
  const source = readFileSync(join(root, "web/src/lib/export/formats.ts"), "utf8");
  const js = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  writeFileSync(join(work, "formats.mjs"), js);
  return import(pathToFileURL(join(work, "formats.mjs")).href);
}

// One command as the page's facade sends it: same origin, JSON body, the `{ok, value|error}` answer.
function invoke(page, cmd, args) {
  return page.evaluate(
    async ({ cmd, args }) => {
      const res = await fetch("/api/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
      return { status: res.status, body: await res.json() };
    },
    { cmd, args },
  );
}

const audioState = (page) =>
  page.evaluate(() => {
    const a = document.querySelector(".transport-bar audio");
    const clock = document.querySelector(".transport-time")?.textContent;
    return JSON.stringify({ clock, src: a?.src, ready: a?.readyState, network: a?.networkState, error: a?.error?.message });
  });

const row = (page, id) => page.locator(`.file-row[data-id="${id}"]`);

// Watches one row's status text and the other rows' transcribe buttons while a job runs.
async function watchRun(page, id) {
  await page.evaluate((id) => {
    const seen = { texts: [], othersEnabledWhileRunning: false };
    const look = () => {
      const text = document.querySelector(`.file-row[data-id="${id}"] .status-text`)?.textContent ?? "";
      if (seen.texts.at(-1) !== text) seen.texts.push(text);
      if (/Transcribing/.test(text)) {
        for (const b of document.querySelectorAll(`.file-row:not([data-id="${id}"]) .row-transcribe`))
          if (!b.disabled) seen.othersEnabledWhileRunning = true;
      }
    };
    window.__mainRoadWatch = seen;
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    look();
  }, id);
}

async function transcribeRow(page, id, minSegments) {
  await row(page, id).click();
  await watchRun(page, id);
  await row(page, id).locator(".row-transcribe").click();
  await until(`${id} to be done in the list`, async () =>
    (await row(page, id).locator(".status-text").textContent()) === "Done",
  );
  const seen = await page.evaluate(() => window.__mainRoadWatch);
  check(
    seen.texts.some((t) => /^Transcribing… \d+%$/.test(t)),
    `no progress was shown for ${id}: ${short(seen.texts)}`,
  );
  check(!seen.othersEnabledWhileRunning, `another row could be transcribed while ${id} ran`);
  const saved = await until(`the project file of ${id} to say done`, () => {
    const p = projectFile(id);
    return p && p.status === "done" ? p : null;
  });
  check(saved.segments.length >= minSegments, `${id} has too few segments: ${short(saved)}`);
  for (const s of saved.segments) {
    check(s.text.trim() === "Hello world.", `${id} segment text ${short(s.text)}`);
    check(/^Speaker \d+$/.test(s.speaker ?? ""), `${id} segment without a speaker label: ${short(s)}`);
  }
  return saved;
}

async function main() {
  mkdirSync(media);
  const first = join(media, "first.wav");
  const second = join(media, "second.mp3");
  copyFileSync(join(opts.fixtures, "speech-16k.wav"), first);
  // The phrase 25 times over: several recogniser windows, so that renaming for all segments has several to rename.
  const sox = (...args) => {
    const r = spawnSync("sox", args);
    check(r.status === 0, `sox ${args.join(" ")} failed: ${String(r.stderr).slice(0, 500)}`);
  };
  sox(join(opts.fixtures, "speech.wav"), second, "repeat", "24");
  mkdirSync(join(config, "models"), { recursive: true });
  copyFileSync(opts.model, join(config, "models", "ggml-test-small.bin"));
  // Long enough that a job is still running when it is cancelled: 80 windows of the recogniser.
  const long = join(media, "long.wav");
  sox("-n", "-r", "16000", "-c", "1", "-b", "16", long, "synth", "2400", "pinknoise", "vol", "0.2");

  const url = await startServer();
  context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(patience);
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(e.message));
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.accept();
  });

  await page.goto(url);
  await page.locator(".files-empty").waitFor();
  const me = await page.evaluate(async () => (await fetch("/api/me")).json());
  check(me.local === true, `a page on 127.0.0.1 is not local: ${short(me)}`);

  // The page itself has no dialog that yields local paths: the facade's command does the import,
  // with paths outside the recordings folder, which only a local page may use.
  step("import two files");
  const imported = await invoke(page, "import_files", { paths: [first, second] });
  check(imported.body.ok === true && imported.body.value.length === 2, `import_files answered ${short(imported)}`);
  const [a, b] = imported.body.value.map((e) => e.id);
  await page.reload();
  await row(page, b).waitFor();
  check((await page.locator(".file-row").count()) === 2, "the list does not show two entries");
  for (const id of [a, b]) check((await row(page, id).locator(".status-text").textContent()) === "Queued", `${id} is not queued`);

  step("transcribe both, one at a time");
  await transcribeRow(page, a, 1);
  const savedB = await transcribeRow(page, b, 3);
  await page.locator("section.file-list").screenshot({ path: join(opts.out, "main-road-list.png") });

  // The editor of the file last transcribed shows its segments with speaker chips.
  step("read the transcript");
  const boxes = page.locator(".transcript-editor [data-segment-box]");
  await until("the editor to show the segments", async () => (await boxes.count()) === savedB.segments.length);
  for (let i = 0; i < savedB.segments.length; i++) {
    check((await boxes.nth(i).textContent()).trim() === "Hello world.", `editor segment ${i} reads ${await boxes.nth(i).textContent()}`);
  }
  const chips = page.locator(".transcript-editor .speaker-chip");
  check((await chips.count()) === savedB.segments.length, "not every segment shows its speaker");
  check((await chips.first().textContent()).trim() === savedB.segments[0].speaker, "the first chip does not name its speaker");

  step("rename a speaker for all segments");
  const original = savedB.segments[0].speaker;
  await chips.first().click();
  await page.locator(".speaker-dialog .speaker-name").fill("Ada Lovelace");
  check(await page.locator(".speaker-dialog .rename-all").isChecked(), "rename-all is not preselected for a named speaker");
  await page.locator(".speaker-dialog .speaker-save").click();
  const renamed = await until("the speaker rename in the project file", () => {
    const p = projectFile(b);
    return p && p.segments[0].speaker === "Ada Lovelace" ? p : null;
  });
  savedB.segments.forEach((s, i) => {
    const want = s.speaker === original ? "Ada Lovelace" : s.speaker;
    check(renamed.segments[i].speaker === want, `segment ${i} speaker ${renamed.segments[i].speaker}, expected ${want}`);
  });
  await until("the chips to show the new name", async () =>
    (await chips.allTextContents()).every((t, i) => t.trim() === renamed.segments[i].speaker),
  );

  step("edit a text");
  const box = boxes.first();
  await box.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Hello edited world.");
  await page.locator(".editor-file-name").click();
  await until("the edited text in the project file", () => projectFile(b)?.segments[0].text === "Hello edited world.");
  await page.locator("section.transcript-editor").screenshot({ path: join(opts.out, "main-road-editor.png") });

  // Import uploads (see upload_browser) and export downloads (see page_browser) in a browser.
  // The server refuses export_transcript to every caller; the SRT text is composed by the front
  // end's own export functions from what the editor shows.
  step("export SRT");
  const formats = await loadExportFormats();
  const shown = await page.evaluate(() =>
    [...document.querySelectorAll(".transcript-editor [data-segment-box]")].map((el) => el.textContent.trim()),
  );
  const segments = renamed.segments.map((s, i) => ({ startS: s.startS, endS: s.endS, speaker: s.speaker, text: shown[i] }));
  const srtPath = join(opts.out, "main-road-export.srt");
  const written = formats.composeExport(srtPath, "second", segments);
  check(/^1\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\n\[Ada Lovelace\] Hello edited world\.\n/.test(written), `not the SRT of the edits: ${short(written)}`);
  writeFileSync(srtPath, written);
  const refused = join(work, "refused.srt");
  const exported = await invoke(page, "export_transcript", { path: refused, content: written });
  check(
    exported.body.ok === false && /^export_transcript is not available over the network$/.test(exported.body.error),
    `export_transcript answered ${short(exported)}`,
  );
  check(!existsSync(refused), "a refused export wrote its file");
  const exportPage = await context.newPage();
  await exportPage.setContent(`<pre style="font: 14px monospace; padding: 12px"></pre>`);
  await exportPage.locator("pre").evaluate((el, text) => (el.textContent = text), written);
  await exportPage.screenshot({ path: join(opts.out, "main-road-export.png"), fullPage: true });
  await exportPage.close();

  // Opened afresh: pressing the transcribe button of the open file resets the known duration while
  // its audio element stays, so the transport would show 0:00 until the file is opened again.
  step("play the file");
  await row(page, a).click();
  await row(page, b).click();
  const canvas = page.locator(".transport-bar .waveform canvas");
  const waveform = await until("the waveform to show peaks", () =>
    canvas.evaluate((c) => {
      if (c.width === 0 || c.height === 0) return null;
      const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      const heights = new Set();
      for (let x = 0; x < c.width; x++) {
        let drawn = 0;
        for (let y = 0; y < c.height; y++) if (data[(y * c.width + x) * 4 + 3] > 0) drawn++;
        heights.add(drawn);
      }
      // A flat line has one height; speech gives bars of many.
      return heights.size > 4 ? heights.size : null;
    }),
  );
  check(waveform > 4, "the waveform shows no peaks");
  const clock = page.locator(".transport-time");
  await until(
    "the duration to be known",
    async () => !/\/ 0:00$/.test((await clock.textContent()).trim()),
    () => audioState(page),
  );
  // Recorded as it happens: a short file may end, and rewind, between two looks.
  await page.evaluate(() => {
    const seen = { maxTime: 0, clocks: [] };
    const clockEl = document.querySelector(".transport-time");
    const look = () => {
      const text = clockEl.textContent.trim();
      if (seen.clocks.at(-1) !== text) seen.clocks.push(text);
    };
    new MutationObserver(look).observe(clockEl, { subtree: true, childList: true, characterData: true });
    look();
    document.querySelector(".transport-bar audio").addEventListener("timeupdate", (e) => {
      seen.maxTime = Math.max(seen.maxTime, e.currentTarget.currentTime);
    });
    window.__mainRoadPlay = seen;
  });
  await page.locator(".play-button").click();
  const played = await until("the play position to move", async () => {
    const seen = await page.evaluate(() => window.__mainRoadPlay);
    return seen.maxTime > 1 && seen.clocks.some((t) => !t.startsWith("0:00 ")) ? seen : null;
  });
  check(played.clocks[0].startsWith("0:00 "), `playback did not start at the beginning: ${short(played.clocks)}`);
  if ((await page.locator(".play-button").getAttribute("aria-label")) === "Pause") await page.locator(".play-button").click();

  step("cancel a transcription");
  const longImport = await invoke(page, "import_files", { paths: [long] });
  check(longImport.body.ok === true, `import_files answered ${short(longImport)}`);
  const c = longImport.body.value.find((e) => e.path === long).id;
  await page.reload();
  await row(page, c).click();
  await row(page, c).locator(".row-transcribe").click();
  // Cancelled once the recogniser runs, which is the longest stretch of the job.
  await until("the long job to reach the recogniser", async () => {
    const stage = await page.locator(".transcript-editor .stage-text").textContent().catch(() => "");
    return /Transcribing… \d+%/.test(stage ?? "");
  });
  await row(page, c).locator(".row-cancel").click();
  await until("the cancelled entry to be queued", async () =>
    (await row(page, c).locator(".status-text").textContent()) === "Queued",
  );
  await until("the project file to say queued after the job ended", async () => {
    const listed = await invoke(page, "list_files", {});
    const entry = listed.body.value.find((e) => e.id === c);
    return entry.status === "queued" && projectFile(c)?.status === "queued";
  });
  check(projectFile(c).segments.length === 0, "the cancelled job stored segments");

  step("delete an entry");
  await row(page, a).click();
  await row(page, a).locator(".row-delete").click();
  const question = page.locator('[data-testid="confirm-dialog"]');
  const asked = await question.locator(".confirm-message").textContent();
  check(asked.includes("first.wav"), `the confirmation did not name the file: ${short(asked)}`);
  check(
    await page.evaluate(() => document.activeElement?.classList.contains("confirm-cancel") === true),
    "the confirmation's default answer is not Cancel",
  );
  await question.locator(".confirm-ok").click();
  await until("the deleted row to go", async () => (await row(page, a).count()) === 0);
  check(dialogs.length === 0, `the page opened a native dialog: ${short(dialogs)}`);
  await until("the project file to go", () => !existsSync(join(projects, `${a}.json`)));
  check(existsSync(first), "deleting the entry deleted the imported media file");
  const listed = await invoke(page, "list_files", {});
  check(
    listed.body.value.map((e) => e.id).join(",") === [b, c].join(","),
    `list_files after the delete: ${short(listed.body.value.map((e) => e.id))}`,
  );

  check(problems.length === 0, `the page reported errors: ${problems.join(" | ").slice(0, 1000)}`);
  console.log(`main_road: ok; screenshots main-road-{list,editor,export}.png in ${opts.out}`);
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`main_road: ${e.message}`);
  code = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (server && server.exitCode === null) {
    server.removeAllListeners("exit");
    server.kill("SIGTERM");
    // A sanitizer build reports what it found through the exit status.
    const [status, signal] = await new Promise((r) => server.once("exit", (c, s) => r([c, s])));
    if (status !== 0 && code === 0) {
      console.error(`main_road: lexaro-server ended with ${status ?? signal}: ${serverErr.slice(-2000)}`);
      code = 1;
    }
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
