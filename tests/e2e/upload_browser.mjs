// Import by upload in a real browser against lexaro-server with the real front end: an MP3 and a
// video chosen in the page's file chooser go up with a bar each and transcribe one after the
// other; the chooser offers every format of the back end's list, and files the browser types ""
// or as plain bytes (.voc, .caf, .au, .WMA) go up and transcribe; a file over the server's limit
// and one sent after the session ended are refused with their texts. Screenshots upload-*.png in the output folder.
//   node tests/e2e/upload_browser.mjs --server BIN --fixtures DIR --model FILE --out DIR
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import {
  LexaroServer,
  check,
  chromiumArgs,
  invoke,
  parseArgs,
  short,
  until,
} from "./lib.mjs";

const opts = parseArgs("upload_browser", [
  "server",
  "fixtures",
  "model",
  "out",
]);
const work = mkdtempSync(join(tmpdir(), "lexaro-upload-"));
const config = join(work, "config");
const projects = join(config, "Projects");
const uploads = join(config, "uploads");
const LIMIT = 3 * 1024 * 1024;
const PASSWORD = "Upload pass 1";
// Generous: only a broken build waits this long; every wait ends on a condition.
const patience = 240_000;
let server;
let browser;

function step(text) {
  console.log(`upload_browser: ${text}`);
}

function projectFile(id) {
  try {
    return JSON.parse(readFileSync(join(projects, `${id}.json`), "utf8"));
  } catch {
    return null;
  }
}

const uploaded = () => (existsSync(uploads) ? readdirSync(uploads).sort() : []);

async function newPage(problems, headers = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    extraHTTPHeaders: headers,
  });
  context.setDefaultTimeout(patience);
  const page = await context.newPage();
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(e.message));
  return page;
}

// Chooses files through the Import button, as a user does.
async function choose(page, files) {
  const [chooser] = await Promise.all([
    page.waitForEvent("filechooser"),
    page.locator(".file-list .import-button").click(),
  ]);
  check(chooser.isMultiple(), "the file chooser takes one file at a time");
  await chooser.setFiles(files);
}

const toastTexts = (page) => page.locator(".toast-msg").allTextContents();

async function main() {
  mkdirSync(join(config, "models"), { recursive: true });
  copyFileSync(opts.model, join(config, "models", "ggml-test-small.bin"));
  const media = join(work, "media");
  mkdirSync(media);
  const mp3 = join(media, "speech.mp3");
  const video = join(media, "interview clip.mp4");
  const big = join(media, "big.mp3");
  copyFileSync(join(opts.fixtures, "speech.mp3"), mp3);
  copyFileSync(join(opts.fixtures, "video.mp4"), video);
  writeFileSync(big, Buffer.alloc(LIMIT + 512 * 1024, 7));

  server = await LexaroServer.start(
    opts.server,
    { LEXARO_CONFIG_DIR: config, LEXARO_PROJECTS_DIR: projects, HOME: work },
    ["--max-upload", String(LIMIT)],
  );
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
  });
  const problems = [];
  const page = await newPage(problems);
  await page.goto(server.url);
  await page.locator(".files-empty").waitFor();

  // Uploads slowed down, so that each bar is seen part-way.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const throttle = (bytesPerSecond) =>
    cdp.send("Network.emulateNetworkConditions", {
      offline: false,
      latency: 0,
      downloadThroughput: -1,
      uploadThroughput: bytesPerSecond,
    });
  await throttle(24 * 1024);
  await page.evaluate(() => {
    const seen = {};
    const look = () => {
      for (const row of document.querySelectorAll(".upload-row")) {
        const text = row.querySelector(".upload-percent")?.textContent.trim();
        const list = (seen[row.dataset.name] ??= []);
        if (list.at(-1) !== text) list.push(text);
      }
    };
    window.__uploadWatch = seen;
    new MutationObserver(look).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    });
  });

  step("choose an MP3 and a video");
  await choose(page, [mp3, video]);
  // The page's own watch sees every bar text; a poll from here may come too late on a busy machine.
  const partWay = (texts) =>
    (texts ?? []).some((t) => /^([1-9]|[1-9]\d)%$/.test(t));
  const watched = () => page.evaluate(() => window.__uploadWatch);
  await until(
    "a bar part-way or both uploads ended",
    async () => {
      const seen = await watched();
      if (Object.values(seen).some(partWay)) return true;
      const both = seen["speech.mp3"] && seen["interview clip.mp4"];
      return both && (await page.locator(".upload-row").count()) === 0;
    },
    { timeout: patience },
  );
  if ((await page.locator(".upload-row").count()) > 0)
    await page
      .locator("section.file-list")
      .screenshot({ path: join(opts.out, "upload-progress.png") });
  await until(
    "both uploads to end",
    async () => (await page.locator(".upload-row").count()) === 0,
    { timeout: patience },
  );
  await throttle(-1);
  const seen = await watched();
  check(
    partWay(seen["speech.mp3"]) || partWay(seen["interview clip.mp4"]),
    `no bar was seen part-way: ${short(seen)}`,
  );
  check(
    seen["interview clip.mp4"]?.[0] === "Waiting…",
    `the video did not wait for the MP3: ${short(seen)}`,
  );
  check(
    short(uploaded()) === short(["interview clip.mp4", "speech.mp3"]),
    `the uploads folder holds ${short(uploaded())}`,
  );
  check(
    readFileSync(join(uploads, "speech.mp3")).equals(readFileSync(mp3)),
    "the uploaded MP3 differs from the file",
  );
  check(
    readFileSync(join(uploads, "interview clip.mp4")).equals(
      readFileSync(video),
    ),
    "the uploaded video differs from the file",
  );

  step("both transcribe, one after the other");
  const ids = await page
    .locator(".file-row")
    .evaluateAll((rows) => rows.map((r) => r.dataset.id));
  check(ids.length === 2, `the list shows ${ids.length} entries`);
  for (const id of ids) {
    await until(
      `${id} to be done in the list`,
      async () =>
        (await page
          .locator(`.file-row[data-id="${id}"] .status-text`)
          .textContent()) === "Done",
      { timeout: patience },
    );
    const saved = await until(`the project file of ${id} to say done`, () => {
      const p = projectFile(id);
      return p && p.status === "done" ? p : null;
    });
    check(
      saved.segments.length >= 1 &&
        saved.segments.every((s) => s.text.trim() === "Hello world."),
      `${id}: ${short(saved)}`,
    );
    check(
      saved.path.startsWith(uploads),
      `${id} does not play its uploaded copy: ${saved.path}`,
    );
  }
  const names = await page.locator(".file-row .file-name").allTextContents();
  check(
    names.some((n) => n.includes("speech.mp3")) &&
      names.some((n) => n.includes("interview clip.mp4")),
    `rows: ${short(names)}`,
  );
  await page
    .locator("section.file-list")
    .screenshot({ path: join(opts.out, "upload-done.png") });

  step(
    "short uploads whose queue_transcriptions answers 4 s late show what the server has",
  );
  const shorts = [];
  for (let i = 1; i <= 4; i++) {
    const copy = join(media, `short ${i}.mp3`);
    copyFileSync(join(opts.fixtures, "speech.mp3"), copy);
    shorts.push(copy);
  }
  const notMedia = join(media, "not-media.mp3");
  writeFileSync(notMedia, Buffer.alloc(4096, 3));
  shorts.push(notMedia);
  let held = 0;
  await page.route("**/api/invoke", async (route) => {
    const body = route.request().postDataJSON?.() ?? null;
    if (body?.cmd !== "queue_transcriptions") return route.continue();
    const response = await route.fetch();
    held++;
    await new Promise((r) => setTimeout(r, 4000));
    await route.fulfill({ response });
  });
  await choose(page, shorts);
  const rowOf = (name) =>
    page.locator(".file-row", {
      has: page.locator(".file-name", { hasText: name }),
    });
  const state = async (name) => ({
    status: (await rowOf(name).locator(".status-text").textContent())?.trim(),
    reason: (await rowOf(name).locator(".file-reason").allTextContents())
      .join("")
      .trim(),
  });
  const settled = async () => {
    if ((await page.locator(".upload-row").count()) > 0 || held < 5)
      return false;
    for (const file of shorts) {
      const name = file.split("/").pop();
      if ((await rowOf(name).count()) !== 1) return false;
      const { status } = await state(name);
      if (status !== (name === "not-media.mp3" ? "Error" : "Done"))
        return false;
    }
    return true;
  };
  await until(
    "the short uploads to be done or failed with every late answer in",
    settled,
    {
      timeout: patience,
      explain: async () =>
        `${held} answers held; ${short(await Promise.all(shorts.map((f) => state(f.split("/").pop()))))}`,
    },
  );
  // The last late answer came after its run ended: the rows stay as the server has them.
  await new Promise((r) => setTimeout(r, 4500));
  check(
    await settled(),
    `a late answer moved a row back: ${short(await Promise.all(shorts.map((f) => state(f.split("/").pop()))))}`,
  );
  const failed = await state("not-media.mp3");
  check(
    failed.reason !== "" && !/Queued/.test(failed.reason),
    `not-media.mp3 tells no reason: ${short(failed)}`,
  );
  await page.unroute("**/api/invoke");
  await page
    .locator("section.file-list")
    .screenshot({ path: join(opts.out, "upload-late-answers.png") });
  for (const file of shorts) {
    const id = await rowOf(file.split("/").pop()).getAttribute("data-id");
    await invoke(page, "delete_file", { id });
  }
  await until(
    "the short uploads to leave the list",
    async () => (await page.locator(".file-row").count()) === 2,
  );

  step("the chooser offers every format the back end reads");
  const generated = readFileSync(
    new URL("../../web/src/generated/formats.ts", import.meta.url),
    "utf8",
  );
  const listed = JSON.parse(
    /MEDIA_EXTENSIONS: string\[\] = (\[.*\]);/.exec(generated)?.[1] ?? "null",
  );
  check(
    Array.isArray(listed) && listed.length > 0,
    "web/src/generated/formats.ts names no extensions",
  );
  const accept =
    (await page.locator("input.upload-input").getAttribute("accept")) ?? "";
  check(
    short(accept.split(",")) === short(listed.map((ext) => `.${ext}`)),
    `the chooser accepts ${accept}`,
  );

  step("formats a browser does not type as audio go up and transcribe");
  // As a browser hands them over: untyped or typed as plain bytes, whatever the extension's case.
  const untyped = [
    ["memo.voc", "speech.voc", ""],
    ["memo.caf", "speech.caf", "application/octet-stream"],
    ["memo.au", "speech.au", ""],
    ["Memo.WMA", "speech.wma", "application/octet-stream"],
  ];
  const before = new Set(
    await page
      .locator(".file-row")
      .evaluateAll((rows) => rows.map((r) => r.dataset.id)),
  );
  const [untypedChooser] = await Promise.all([
    page.waitForEvent("filechooser"),
    page.locator(".file-list .import-button").click(),
  ]);
  await untypedChooser.setFiles(
    untyped.map(([name, fixture, mimeType]) => ({
      name,
      mimeType,
      buffer: readFileSync(join(opts.fixtures, "formats", fixture)),
    })),
  );
  await until(
    "the untyped uploads to end",
    async () =>
      (await page.locator(".upload-row").count()) === 0 &&
      (await page.locator(".file-row").count()) ===
        before.size + untyped.length,
    { timeout: patience, explain: async () => short(await toastTexts(page)) },
  );
  const refused = (await toastTexts(page)).filter((t) =>
    /not a media file/.test(t),
  );
  check(refused.length === 0, `refused: ${short(refused)}`);
  for (const [name, fixture] of untyped)
    check(
      readFileSync(join(uploads, name)).equals(
        readFileSync(join(opts.fixtures, "formats", fixture)),
      ),
      `the uploaded ${name} differs`,
    );
  const added = (
    await page
      .locator(".file-row")
      .evaluateAll((rows) => rows.map((r) => r.dataset.id))
  ).filter((id) => !before.has(id));
  for (const id of added) {
    const saved = await until(
      `the project file of ${id} to be done`,
      () => {
        const p = projectFile(id);
        return p && (p.status === "done" || p.status === "error") ? p : null;
      },
      { timeout: patience },
    );
    const heard =
      saved.segments.length >= 1 &&
      saved.segments.every((s) => s.text.trim() === "Hello world.");
    check(saved.status === "done" && heard, `${id}: ${short(saved)}`);
  }
  const stored = short(
    added.map((id) => projectFile(id).path.slice(uploads.length + 1)).sort(),
  );
  check(
    stored === short(untyped.map(([name]) => name).sort()),
    `the untyped uploads became ${stored}`,
  );
  const kept = [
    "interview clip.mp4",
    "speech.mp3",
    ...untyped.map(([name]) => name),
  ].sort();

  step("a file over the limit");
  await choose(page, [big]);
  const tooLarge =
    '"big.mp3" is too large: the server accepts files of at most 3 MB.';
  await until(
    "the too-large toast",
    async () => (await toastTexts(page)).includes(tooLarge),
    {
      timeout: patience,
      explain: async () => short(await toastTexts(page)),
    },
  );
  await page.screenshot({ path: join(opts.out, "upload-too-large.png") });
  check(
    short(uploaded()) === short(kept),
    `a refused upload left ${short(uploaded())}`,
  );

  step("an upload after the session ended");
  const set = await page.evaluate(async (password) => {
    const r = await fetch("/api/password", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ password }),
    });
    return r.status;
  }, PASSWORD);
  check(set === 200, `the password was not set: ${set}`);
  // Behind a forwarding proxy a browser counts as another machine.
  const remoteProblems = [];
  const remote = await newPage(remoteProblems, {
    "X-Forwarded-For": "192.0.2.7",
  });
  await remote.goto(server.url);
  await remote.locator("#login-password").fill(PASSWORD);
  await remote.locator(".login-card button[type=submit]").click();
  await until(
    "the login to end",
    async () => (await remote.locator(".login-layer").count()) === 0,
  );
  await remote.locator(".file-row").first().waitFor();
  // A new password ends every session.
  const changed = await page.evaluate(async (password) => {
    const r = await fetch("/api/password", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ password }),
    });
    return r.status;
  }, `${PASSWORD}x`);
  check(changed === 200, `the password was not changed: ${changed}`);
  // The page sees its session end and brings the login view back; an upload sent with the old
  // cookie is refused and leaves nothing.
  await remote.locator("#login-password").waitFor({ timeout: patience });
  const late = await remote.evaluate(async () => {
    const r = await fetch("/api/upload?name=late.mp3", {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream" },
      body: new Uint8Array(1024),
    });
    return r.status;
  });
  check(late === 401, `an upload after the session ended answered ${late}`);
  await remote.screenshot({
    path: join(opts.out, "upload-login-required.png"),
  });
  check(
    short(uploaded()) === short(kept),
    `a refused upload left ${short(uploaded())}`,
  );

  // The browser logs the refused upload itself.
  const unexplained = problems.filter((p) => !/status of 413/.test(p));
  check(
    unexplained.length === 0,
    `the page reported errors: ${unexplained.join(" | ").slice(0, 1000)}`,
  );
  const unexpected = remoteProblems.filter(
    (p) => !/401|403|Unauthorized|login required|WebSocket/i.test(p),
  );
  check(
    unexpected.length === 0,
    `the second browser reported errors: ${unexpected.join(" | ").slice(0, 1000)}`,
  );
  await noModel(mp3);
  console.log(`upload_browser: ok; screenshots in ${opts.out}`);
}

// A server with no model installed: the row tells why the upload is not transcribed and leads to
// the model settings, also after a reload.
async function noModel(file) {
  step("no model installed: the row says so and leads to the model settings");
  const bare = join(work, "bare");
  mkdirSync(join(bare, "models"), { recursive: true });
  const alone = await LexaroServer.start(opts.server, {
    LEXARO_CONFIG_DIR: bare,
    LEXARO_PROJECTS_DIR: join(bare, "Projects"),
    HOME: work,
  });
  try {
    const problems = [];
    const page = await newPage(problems);
    await page.goto(alone.url);
    await page.locator(".files-empty").waitFor();
    await choose(page, [file]);
    const row = page.locator(".file-row").first();
    const noModelText =
      "No Whisper model is installed, or the chosen one is missing.";
    for (const when of ["after the upload", "after a reload"]) {
      await until(
        `the row to tell the missing model ${when}`,
        async () =>
          (await row.locator(".file-reason").count()) === 1 &&
          (await row.locator(".file-reason").textContent()).trim() ===
            noModelText,
        { explain: async () => short(await row.textContent()) },
      );
      check(
        (await row.locator(".status-text").textContent()).trim() === "Error",
        `the row reads ${await row.locator(".status-text").textContent()} ${when}`,
      );
      check(
        !/Transcribing/.test(await row.textContent()),
        `the row still spins ${when}`,
      );
      check(
        (await page.locator(".editor-error").textContent()).includes(
          noModelText,
        ),
        `the editor does not tell the missing model ${when}`,
      );
      if (when === "after the upload") {
        await page.screenshot({ path: join(opts.out, "upload-no-model.png") });
        await page.reload();
        await page.locator(".file-row").first().waitFor();
        await page.locator(".file-row").first().locator(".file-open").click();
      }
    }
    await row.locator(".row-model-settings").click();
    await page.locator(".config-drawer").waitFor();
    const tab = page.locator(
      '.config-drawer [role="tab"][aria-selected="true"]',
    );
    check(
      (await tab.textContent()).includes("Transcription Model"),
      `the settings opened at ${await tab.textContent()}`,
    );
    const unexplained = problems.filter((p) => !/no Whisper model/.test(p));
    check(
      unexplained.length === 0,
      `the page without a model reported errors: ${unexplained.join(" | ").slice(0, 1000)}`,
    );
    await page.context().close();
  } finally {
    const failed = await alone.stop();
    if (failed) throw new Error(failed);
  }
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`upload_browser: ${e.stack ?? e}`);
  console.error(server?.stderr.slice(-2000) ?? "");
  code = 1;
} finally {
  await browser?.close().catch(() => {});
  const failed = await server?.stop();
  if (failed) {
    console.error(failed);
    code = 1;
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
