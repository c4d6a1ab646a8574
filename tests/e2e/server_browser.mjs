// Browser test of lexaro-server: Debian's Chromium loads the server's test page, calls commands
// through /api/invoke, receives events over /api/events and saves a screenshot.
//   node tests/e2e/server_browser.mjs --server BIN --fixtures DIR --model FILE --out DIR
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, copyFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const k of ["server", "fixtures", "model", "out"]) {
  if (!opts[k]) {
    console.error(`server_browser: --${k} is required`);
    process.exit(2);
  }
}

const work = mkdtempSync(join(tmpdir(), "lexaro-e2e-"));
const config = join(work, "config");
let server;
let context;

function startServer() {
  return new Promise((resolve, reject) => {
    server = spawn(opts.server, ["--listen", "127.0.0.1:0"], {
      env: { ...process.env, LEXARO_CONFIG_DIR: config, LEXARO_PROJECTS_DIR: join(config, "Projects"), HOME: work },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    server.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/(https?:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    server.stderr.on("data", (d) => (err += d));
    server.on("exit", (code) => reject(new Error(`lexaro-server exited with ${code}: ${err.slice(0, 2000)}`)));
  });
}

async function main() {
  const url = await startServer();
  context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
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
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(e.message));

  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("version").textContent !== "…", null, { timeout: 60000 });
  const seen = await page.evaluate(() => ({
    shell: document.getElementById("shell").textContent,
    inline: document.getElementById("inline").textContent,
    version: document.getElementById("version").textContent,
  }));
  check(seen.shell === "service", `window.__LEXARO_SHELL__ is ${seen.shell}`);
  check(seen.inline === "ran", `the page's inline script was ${seen.inline} (Content-Security-Policy)`);
  check(seen.version === "35.1002", `app_version answered ${seen.version}`);

  // A transcription raises progress and segment events for the socket.
  mkdirSync(join(work, "media"));
  const media = join(work, "media", "speech.wav");
  copyFileSync(join(opts.fixtures, "speech-16k.wav"), media);
  const result = await page.evaluate(
    async ({ media, model }) => {
      await window.lexaroTest.connect();
      const files = await window.lexaroTest.invoke("import_files", { paths: [media] });
      const entry = await window.lexaroTest.invoke("transcribe_file", {
        id: files[0].id,
        modelPath: model,
        language: null,
        initialPrompt: null,
      });
      return { id: files[0].id, status: entry.status };
    },
    { media, model: opts.model },
  );
  await page.waitForFunction(
    () => window.lexaroTest.events.some((e) => e.event === "transcribe-progress"),
    null,
    { timeout: 60000 },
  );
  const progress = await page.evaluate(() => window.lexaroTest.events.find((e) => e.event === "transcribe-progress"));
  check(progress.payload.fileId === result.id, `progress event for ${progress.payload.fileId}, expected ${result.id}`);

  const shot = join(opts.out, "server-browser.png");
  await page.screenshot({ path: shot, fullPage: true });
  check(problems.length === 0, `the page reported errors: ${problems.join(" | ").slice(0, 1000)}`);
  console.log(`server_browser: ok (${result.id} ${result.status}); screenshot ${shot}`);
}

function check(ok, text) {
  if (!ok) throw new Error(text);
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`server_browser: ${e.message}`);
  code = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (server && server.exitCode === null) {
    server.removeAllListeners("exit");
    server.kill("SIGTERM");
    await new Promise((r) => server.once("exit", r));
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
