// The browser page against lexaro-server tells the truth: exports download in every format with the
// window's text, a reload mid-transcription shows the job again, an edit typed just before a
// reload is kept, a stopped server shows the offline sign until it is back, a changed password
// sends a second browser back to the login view, an AIFF entry plays from its copy, and the
// window-only controls are gone.
//   node tests/e2e/page_browser.mjs --server BIN --fixtures DIR --model FILE --out DIR
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";
import { check, chromiumArgs, invoke, parseArgs, short, until } from "./lib.mjs";

const opts = parseArgs("page_browser", ["server", "fixtures", "model", "out"]);
const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const work = mkdtempSync(join(tmpdir(), "lexaro-page-"));
const config = join(work, "config");
const projects = join(config, "Projects");
const media = join(work, "media");
const downloads = join(work, "downloads");
const patience = 240_000;
const PASSWORD = "Winter-Licht9";
let server = null;
let serverErr = "";
let port = 0;
let browser;

function step(text) {
  console.log(`page_browser: ${text}`);
}

function startServer() {
  return new Promise((resolvePromise, reject) => {
    const p = spawn(opts.server, ["--listen", `127.0.0.1:${port}`, "--strict-local"], {
      env: { ...process.env, LEXARO_CONFIG_DIR: config, LEXARO_PROJECTS_DIR: projects, HOME: work },
      stdio: ["ignore", "pipe", "pipe"],
    });
    server = p;
    let out = "";
    p.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/https?:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) {
        port = Number(m[1]);
        resolvePromise(`http://127.0.0.1:${port}/`);
      }
    });
    p.stderr.on("data", (d) => (serverErr = (serverErr + d).slice(-4000)));
    p.on("exit", (code) => reject(new Error(`lexaro-server exited with ${code}: ${serverErr.slice(-2000)}`)));
  });
}

async function stopServer() {
  const p = server;
  if (!p || p.exitCode !== null || p.signalCode !== null) return null;
  p.removeAllListeners("exit");
  const ended = new Promise((r) => p.once("exit", (c, s) => r([c, s])));
  p.kill("SIGTERM");
  const [status, signal] = await ended;
  return status === 0 ? null : `lexaro-server ended with ${status ?? signal}: ${serverErr.slice(-2000)}`;
}

function projectFile(id) {
  try {
    return JSON.parse(readFileSync(join(projects, `${id}.json`), "utf8"));
  } catch {
    return null;
  }
}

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

function run(cmd, args) {
  return spawnSync(cmd, args, { encoding: "utf8", timeout: 120_000, maxBuffer: 16 * 1024 * 1024 });
}

const row = (page, id) => page.locator(`.file-row[data-id="${id}"]`);
const statusOf = (page, id) => row(page, id).locator(".status-text").textContent();
const toasts = (page) => page.locator(".toast-msg").allTextContents();

async function newPage(problems, url, extraHTTPHeaders = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true, extraHTTPHeaders });
  context.setDefaultTimeout(patience);
  const page = await context.newPage();
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("dialog", (d) => void d.accept());
  await page.goto(url);
  return page;
}

// The readers of the window's export test: ffmpeg for the subtitles, unrtf for the RTF.
function readBack(file, ext, phrase) {
  if (ext === "srt" || ext === "vtt") {
    const back = run("ffmpeg", ["-v", "error", "-i", file, "-f", "srt", "-"]);
    check(back.status === 0 && back.stdout.includes(phrase), `ffmpeg does not read the ${ext} download: ${back.stderr}${back.stdout}`);
  } else if (ext === "rtf") {
    const back = run("unrtf", ["--text", file]);
    check(back.status === 0 && back.stdout.includes(phrase), `unrtf does not read the rtf download: ${back.stderr}`);
  } else {
    check(readFileSync(file, "utf8").includes(phrase), `the ${ext} download lacks the text`);
  }
}

async function exports(page, id, formats) {
  step("export each format by download");
  const entry = projectFile(id);
  const shown = await page.evaluate(() =>
    [...document.querySelectorAll(".transcript-editor [data-segment-box]")].map((el) => el.textContent.trim()),
  );
  const segments = entry.segments.map((s, i) => ({ startS: s.startS, endS: s.endS, speaker: s.speaker, text: shown[i] }));
  mkdirSync(downloads, { recursive: true });
  for (const ext of formats.EXPORT_FORMATS) {
    await page.locator('[data-testid="export-menu"]').click();
    if (ext === "html") await page.locator('[data-testid="export-menu-popup"]').screenshot({ path: join(opts.out, "page-export-menu.png") });
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.locator(`.export-format[data-format="${ext}"]`).click(),
    ]);
    const name = download.suggestedFilename();
    check(name === `speech.${ext}`, `the ${ext} download is named ${name}`);
    const file = join(downloads, name);
    await download.saveAs(file);
    const want = formats.composeExport(name, "speech", segments);
    const got = readFileSync(file, "utf8");
    check(got === want, `the ${ext} download differs from the window's export: ${short(got)} vs ${short(want)}`);
    readBack(file, ext, "Hello edited world.");
  }
}

async function main() {
  mkdirSync(media);
  const speech = join(media, "speech.wav");
  copyFileSync(join(opts.fixtures, "speech-16k.wav"), speech);
  const aiff = join(media, "talk.aiff");
  copyFileSync(join(opts.fixtures, "speech.aiff"), aiff);
  // Several recogniser windows: the job still runs after a reload and ends within the test.
  const long = join(media, "long.wav");
  const sox = run("sox", [join(opts.fixtures, "speech.wav"), "-r", "16000", long, "repeat", "24"]);
  check(sox.status === 0, `sox failed: ${sox.stderr}`);
  mkdirSync(join(config, "models"), { recursive: true });
  copyFileSync(opts.model, join(config, "models", "ggml-test-small.bin"));
  const formats = await loadExportFormats();

  const url = await startServer();
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
  const problems = [];
  const page = await newPage(problems, url);
  await page.locator(".files-empty").waitFor();
  const imported = await invoke(page, "import_files", { paths: [speech, long, aiff] });
  check(imported.body.ok === true, `import_files answered ${short(imported)}`);
  const id = (p) => imported.body.value.find((e) => e.path === p).id;
  const [a, b, c] = [id(speech), id(long), id(aiff)];
  await page.reload();
  await row(page, c).waitFor();

  step("no window-only controls");
  check((await page.locator('[data-testid="update-cell"] button').count()) === 0, "the browser offers Check for Update");
  await page.locator('[data-testid="main-menu"]').click();
  await page.locator('[data-testid="main-menu-popup"] [data-value="configuration"]').click();
  await page.locator('.config-tab[data-tab="model"]').click();
  const options = await page.locator(".model-select option").allTextContents();
  check(!options.some((t) => t.includes("Browse")), `the model list offers Browse: ${short(options)}`);
  check(options.some((t) => t.startsWith("ggml-test-small.bin")), `the models folder's file is not offered: ${short(options)}`);
  const hint = await page.locator(".models-hint").textContent();
  check(!hint.includes("Browse") && hint.includes("on the server"), `the model hint reads ${hint}`);
  await page.locator('[data-testid="config-drawer"]').screenshot({ path: join(opts.out, "page-model-tab.png") });
  await page.keyboard.press("Escape");
  await page.locator('[data-testid="config-drawer"]').waitFor({ state: "hidden" });
  await page.locator(".stream-button").click();
  const streamHint = await page.locator("#stream-url-field + p").textContent();
  check(/^Enter an ICY/.test(streamHint) && /RTSP streams cannot be recorded/.test(streamHint), `the stream hint reads ${streamHint}`);
  await page.locator(".stream-close").click();

  step("an AIFF entry plays from its playback copy");
  const copy = await until("the AIFF entry's playback copy", async () => {
    const listed = await invoke(page, "list_files", {});
    return listed.body.value.find((e) => e.id === c)?.playbackPath ?? null;
  }, { timeout: patience });
  check(copy.endsWith(`/playback_cache/${c}.wav`), `the AIFF copy is ${copy}`);
  await page.reload();
  await row(page, c).click();
  await until("the AIFF's duration", async () => !/\/ 0:00$/.test((await page.locator(".transport-time").textContent()).trim()), { timeout: patience });
  await page.locator(".play-button").click();
  await until("the AIFF to play", () => page.evaluate(() => (document.querySelector(".transport-bar audio")?.currentTime ?? 0) > 0.5), { timeout: patience });
  check((await page.evaluate(() => document.querySelector(".transport-bar audio").error)) === null, "the AIFF copy failed to play");
  await page.locator(".play-button").click();

  step("transcribe, then an edit typed just before a reload is kept");
  await row(page, a).click();
  await row(page, a).locator(".row-transcribe").click();
  await until(`${a} to be done`, async () => (await statusOf(page, a)) === "Done");
  const box = page.locator(".transcript-editor [data-segment-box]").first();
  await box.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Hello edited world.");
  await page.reload();
  await until("the typed edit in the project file", () => projectFile(a)?.segments[0].text === "Hello edited world.", { timeout: 15_000 });
  await row(page, a).click();
  await until("the editor to show the kept edit", async () =>
    (await page.locator(".transcript-editor [data-segment-box]").first().textContent()).trim() === "Hello edited world.",
  );

  await exports(page, a, formats);

  step("a reload mid-transcription shows the job again");
  await row(page, b).click();
  await row(page, b).locator(".row-transcribe").click();
  await until("the long job to report progress", async () => /^Transcribing… ([1-9]\d*)%$/.test(await statusOf(page, b)));
  const labels = await row(page, b).locator(".row-button:not(.row-rename):not(.row-transcribe)").evaluateAll((els) =>
    els.map((el) => [el.getAttribute("aria-label"), el.querySelector("svg")?.innerHTML ?? ""]),
  );
  check(labels.length === 2 && labels[0][0] === 'Cancel the transcription of "long.wav"' && labels[1][0] === 'Delete "long.wav"' && labels[0][1] !== labels[1][1], `cancel and delete look alike: ${short(labels)}`);
  await page.reload();
  const shownAt = Date.now();
  await row(page, b).waitFor();
  const reloaded = await until("the job's progress after the reload", async () => {
    const text = await statusOf(page, b);
    const m = text.match(/^Transcribing… (\d+)%$/);
    return m && Number(m[1]) > 0 ? Number(m[1]) : null;
  }, { timeout: 5_000 });
  const took = Date.now() - shownAt;
  await page.screenshot({ path: join(opts.out, "page-reload-progress.png") });
  const afterReload = [];
  await until("the progress to go on after the reload", async () => {
    const text = await statusOf(page, b);
    if (afterReload.at(-1) !== text) afterReload.push(text);
    const m = text.match(/^Transcribing… (\d+)%$/);
    return m && Number(m[1]) > reloaded;
  }, { timeout: patience, explain: async () => short(afterReload) });
  await until(`${b} to be done after the reload`, async () => {
    const text = await statusOf(page, b);
    if (afterReload.at(-1) !== text) afterReload.push(text);
    return text === "Done";
  }, { timeout: patience, explain: async () => short({ seen: afterReload, jobs: (await invoke(page, "list_jobs", {})).body, entry: projectFile(b)?.status }) });
  await row(page, b).click();
  await until("the transcript to appear", async () => (await page.locator(".transcript-editor [data-segment-box]").count()) > 1);
  console.log(`page_browser: progress ${reloaded}% shown ${took} ms after the reload`);

  step("a stopped server shows the offline sign until it is back");
  const offline = page.locator('[data-testid="offline"]');
  check((await offline.count()) === 0, "the page is offline before the server stopped");
  const stopped = await stopServer();
  check(stopped === null, stopped ?? "");
  await offline.waitFor({ timeout: 5_000 });
  await row(page, a).locator(".row-rename").click();
  await page.locator("input.rename-field").fill("renamed");
  await page.keyboard.press("Enter");
  await until("the unreachable toast", async () =>
    (await toasts(page)).includes("The server cannot be reached — check that it is running."),
  );
  await page.screenshot({ path: join(opts.out, "page-offline.png") });
  await startServer();
  await offline.waitFor({ state: "detached", timeout: 15_000 });
  await page.screenshot({ path: join(opts.out, "page-back-online.png") });

  step("a changed password sends a second browser back to the login view");
  const set = await page.evaluate(async (password) => {
    const res = await fetch("/api/password", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password }) });
    return res.status;
  }, PASSWORD);
  check(set === 200, `setting the password answered ${set}`);
  const remoteProblems = [];
  // Behind a forwarding proxy a browser counts as another machine.
  const remote = await newPage(remoteProblems, `http://127.0.0.1:${port}/`, { "X-Forwarded-For": "192.0.2.7" });
  await remote.locator("#login-password").fill(PASSWORD);
  await remote.locator(".login-card button[type=submit]").click();
  await remote.locator(".login-layer").waitFor({ state: "detached" });
  await row(remote, a).waitFor();
  const changed = await page.evaluate(async (password) => {
    const res = await fetch("/api/password", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password }) });
    return res.status;
  }, `${PASSWORD}x`);
  check(changed === 200, `changing the password answered ${changed}`);
  await remote.locator("#login-password").waitFor({ timeout: 10_000 });
  await remote.screenshot({ path: join(opts.out, "page-session-ended.png") });
  // The calls refused meanwhile leave no raw HTTP toast behind the login view.
  const raw = (await toasts(remote)).filter((t) => /HTTP 401/.test(t));
  check(raw.length === 0, `raw refusals were shown: ${short(raw)}`);
  check((await remote.locator(".login-layer").count()) === 1, "the login view went away");

  const unexpected = (list) => list.filter((p) => !/401|403|ERR_CONNECTION_REFUSED|WebSocket|Failed to load resource/i.test(p));
  check(unexpected(problems).length === 0, `the page reported errors: ${unexpected(problems).join(" | ").slice(0, 1000)}`);
  check(unexpected(remoteProblems).length === 0, `the second page reported errors: ${unexpected(remoteProblems).join(" | ").slice(0, 1000)}`);
  console.log(`page_browser: ok; screenshots page-*.png in ${opts.out}`);
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`page_browser: ${e.message}`);
  if (serverErr) console.error(`lexaro-server said: ${serverErr.slice(-1500)}`);
  code = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  const failed = await stopServer().catch((e) => e.message);
  if (failed && code === 0) {
    console.error(`page_browser: ${failed}`);
    code = 1;
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
