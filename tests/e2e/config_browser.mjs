// The configuration dialog in a real browser against lexaro-server with the real front end: the
// model catalogue downloads from a local model server, cancels and deletes; the AI server card
// talks to a fake Ollama; the password card sets a password, and a second browser, which does not
// count as this machine, then has to log in.
//   node tests/e2e/config_browser.mjs --server BIN --out DIR
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const k of ["server", "out"]) {
  if (!opts[k]) {
    console.error(`config_browser: --${k} is required`);
    process.exit(2);
  }
}

const work = mkdtempSync(join(tmpdir(), "lexaro-config-"));
const config = join(work, "config");
const models = join(config, "models");
// Generous: only a broken build waits this long; every wait ends on a condition.
const patience = 120_000;
const PASSWORD = "Sommer-Regen7";
const TINY_BYTES = 3 * 1024 * 1024;
const SLOW_BYTES = 64 * 1024 * 1024;
let server;
let serverErr = "";
let browser;
let modelServer;
let ollama;

function check(ok, text) {
  if (!ok) throw new Error(text);
}

function step(text) {
  console.log(`config_browser: ${text}`);
}

async function until(what, probe) {
  const end = Date.now() + patience;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Serves ggml-tiny.bin at once and every other model a trickle at a time, so that it can be cancelled.
function startModelServer() {
  const requests = [];
  modelServer = createServer((req, res) => {
    requests.push(req.url);
    const slow = req.url !== "/ggml-tiny.bin";
    const total = slow ? SLOW_BYTES : TINY_BYTES;
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(total) });
    if (!slow) {
      res.end(Buffer.alloc(total, 7));
      return;
    }
    let sent = 0;
    const timer = setInterval(() => {
      const n = Math.min(256 * 1024, total - sent);
      sent += n;
      res.write(Buffer.alloc(n, 9));
      if (sent >= total) {
        clearInterval(timer);
        res.end();
      }
    }, 200);
    res.on("close", () => clearInterval(timer));
  });
  return new Promise((resolve) =>
    modelServer.listen(0, "127.0.0.1", () => resolve({ base: `http://127.0.0.1:${modelServer.address().port}/`, requests })),
  );
}

function startServer(modelsBase) {
  return new Promise((resolve, reject) => {
    server = spawn(opts.server, ["--listen", "127.0.0.1:0"], {
      env: {
        ...process.env,
        LEXARO_CONFIG_DIR: config,
        LEXARO_PROJECTS_DIR: join(config, "Projects"),
        LEXARO_MODELS_BASE_URL: modelsBase,
        HOME: work,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    server.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/(https?:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    server.stderr.on("data", (d) => (serverErr = (serverErr + d).slice(-4000)));
    server.on("exit", (code) => reject(new Error(`lexaro-server exited with ${code}: ${serverErr.slice(-2000)}`)));
  });
}

function savedSettings() {
  try {
    return JSON.parse(readFileSync(join(config, "settings.json"), "utf8"));
  } catch {
    return {};
  }
}

async function newPage(problems, headers = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, extraHTTPHeaders: headers });
  context.setDefaultTimeout(patience);
  const page = await context.newPage();
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(e.message));
  return page;
}

const toasts = (page) => page.locator(".toast-msg").allTextContents();

async function waitToast(page, text) {
  await until(`the toast "${text}"`, async () => (await toasts(page)).includes(text));
}

// Logs the page in; answers "" or the error it shows. A back-off answer is waited out and retried.
async function logIn(page, password) {
  for (let attempt = 0; attempt < 5; attempt++) {
    await page.locator("#login-password").fill(password);
    await page.locator(".login-card button[type=submit]").click();
    const error = await until("the login to end", async () => {
      if ((await page.locator(".login-layer").count()) === 0) return { text: "" };
      const shown = page.locator(".login-error");
      return (await shown.count()) > 0 ? { text: (await shown.textContent()).trim() } : null;
    });
    const wait = error.text.match(/try again in (\d+) s/);
    if (!wait) return error.text;
    await new Promise((r) => setTimeout(r, Number(wait[1]) * 1000 + 200));
  }
  throw new Error("the login stayed refused by its back-off");
}

async function openConfig(page) {
  await page.locator('[data-testid="main-menu"]').click();
  await page.locator('[data-testid="main-menu-popup"] [data-value="configuration"]').click();
  await page.locator('[data-testid="config-drawer"]').waitFor();
}

async function catalogue(page, url) {
  step("open the dialog on the model tab");
  await openConfig(page);
  await page.locator('.config-tab[data-tab="model"]').click();
  const item = (id) => page.locator(`.catalog-item[data-id="${id}"]`);
  await item("large-v3").waitFor();
  const names = await page.locator(".catalog-item strong").allTextContents();
  check(names.length === 6, `the catalogue lists ${names.length} models: ${names.join(", ")}`);
  check(
    (await item("tiny").locator("span").first().textContent()).trim() === "(74 MB)",
    "the tiny model's size is not shown as 74 MB",
  );

  step("download a model from the local model server");
  await item("tiny").locator(".download-model").click();
  await waitToast(page, 'Model "Tiny" downloaded.');
  await item("tiny").locator(".installed-badge").waitFor();
  const tinyFile = join(models, "ggml-tiny.bin");
  check(existsSync(tinyFile) && statSync(tinyFile).size === TINY_BYTES, "ggml-tiny.bin is not installed whole");
  const options = await page.locator(".model-select option").allTextContents();
  check(options.some((o) => o.startsWith("ggml-tiny.bin")), `the model select lacks the download: ${options.join(" | ")}`);

  step("start a slow download and cancel it");
  await item("base").locator(".download-model").click();
  await until("the progress to pass 0 %", async () => {
    const text = await item("base").locator(".download-percent").textContent({ timeout: 1000 }).catch(() => "");
    return /^[1-9]\d?%$/.test(text.trim());
  });
  await page.screenshot({ path: join(opts.out, "config-dialog-download.png") });
  await item("base").locator(".download-cancel").click();
  await waitToast(page, "Download cancelled.");
  await item("base").locator(".download-model").waitFor();
  await until("the part file to go", () => !readdirSync(models).some((f) => f.startsWith("ggml-base.bin")));

  step("use the downloaded model, then delete it");
  await item("tiny").locator(".use-model").click();
  await item("tiny").locator(".active-label").waitFor();
  await until("modelPath to be saved", () => savedSettings().modelPath === tinyFile);
  await page.locator('[data-testid="config-drawer"]').screenshot({ path: join(opts.out, "config-dialog-models.png") });
  await item("tiny").locator(".delete-model").click();
  const question = page.locator('[data-testid="confirm-dialog"]');
  const asked = await question.locator(".confirm-message").textContent();
  check(/^Delete the model "Tiny" \(\d+ MB\)\?/.test(asked), `the delete question: ${asked}`);
  await question.locator(".confirm-ok").click();
  await waitToast(page, 'Model "Tiny" deleted.');
  await item("tiny").locator(".download-model").waitFor();
  check(!existsSync(tinyFile), "ggml-tiny.bin is still there after the delete");
  await until("the deleted model to leave the settings", () => savedSettings().modelPath !== tinyFile);
  check((await page.locator(".catalog-item.active").count()) === 0, "a deleted model is still outlined as active");
  console.log(`config_browser: models served from ${url}`);
}

// Answers the model list as Ollama does.
function startFakeOllama() {
  ollama = createServer((req, res) => {
    if (req.url !== "/api/tags") {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ models: [{ name: "llama3:8b" }, { name: "mistral:7b" }] }));
  });
  return new Promise((resolve) => ollama.listen(0, "127.0.0.1", () => resolve(`127.0.0.1:${ollama.address().port}`)));
}

async function aiServer(page) {
  const host = await startFakeOllama();
  step("point the AI server card at a fake Ollama");
  await page.locator('.config-tab[data-tab="ai"]').click();
  await page.locator("input.ai-host").fill(`  ${host}  `);
  await page.locator("input.ai-model").fill("   ");
  await page.locator(".ai-apply").click();
  await page.locator(".ai-state.online").waitFor();
  check((await page.locator("input.ai-host").inputValue()) === host, "the host field does not show the trimmed host");
  check((await page.locator(".ai-base-url").textContent()) === `http://${host}`, "the status names another address");
  const offered = await page.locator("select.ai-model option").allTextContents();
  check(offered.join(",") === "llama3:8b,mistral:7b,qwen2.5:1.5b", `the model select offers ${offered.join(",")}`);
  check((await page.locator(".ai-warning").textContent()).includes('"qwen2.5:1.5b"'), "the missing model is not warned of");

  await page.locator("select.ai-model").selectOption("mistral:7b");
  await page.locator(".ai-apply").click();
  await page.locator(".ai-models").waitFor();
  check((await page.locator(".ai-models").textContent()) === "2 model(s) available on the server.", "the model count is wrong");
  await until("the AI server to be saved", () => {
    const o = savedSettings().ollama;
    return o && o.host === host && o.model === "mistral:7b";
  });
  await page.locator('[data-testid="config-drawer"]').screenshot({ path: join(opts.out, "config-dialog-ai.png") });
}

async function password(page, url) {
  const host = new URL(url);
  step("a page opened as localhost on this machine is this machine");
  const named = await newPage([]);
  await named.goto(`${host.protocol}//localhost:${host.port}/`);
  await named.locator('[data-testid="shell"]').waitFor();
  const local = await named.evaluate(async () => (await fetch("/api/me")).json());
  check(local.local === true && local.authed === true, `the page on localhost is not this machine: ${JSON.stringify(local)}`);
  check((await named.locator(".login-notice, #login-password").count()) === 0, "the page on localhost asks for a login");
  await named.context().close();

  // Behind a forwarding proxy a browser counts as another machine.
  const remoteProblems = [];
  const remote = await newPage(remoteProblems, { "X-Forwarded-For": "192.0.2.7" });
  const remoteUrl = url;

  step("a browser that is not this machine is refused until a password exists");
  await remote.goto(remoteUrl);
  await remote.locator(".login-notice").waitFor();
  const me = await remote.evaluate(async () => (await fetch("/api/me")).json());
  check(me.local === false && me.authed === false, `the forwarded page counts as this machine: ${JSON.stringify(me)}`);

  step("set a password in the dialog");
  await page.locator('.config-tab[data-tab="system"]').click();
  const card = page.locator('[data-testid="password-card"]');
  await card.waitFor();
  check((await card.locator(".password-badge").textContent()).trim() === "Not set", "the badge does not say Not set");
  await card.locator(".new-password").fill("sommer-regen7");
  await card.locator(".repeat-password").fill("sommer-regen7");
  check(await card.locator(".password-submit").isDisabled(), "a password without a capital can be submitted");
  check((await card.locator(".password-rule.password-error").count()) === 1, "the broken rule is not shown as an error");
  await card.locator(".new-password").fill(PASSWORD);
  await card.locator(".repeat-password").fill(PASSWORD);
  await page.locator('[data-testid="config-drawer"]').screenshot({ path: join(opts.out, "config-dialog-system.png") });
  await card.locator(".password-submit").click();
  await waitToast(page, "Password set — remote access now requires a login");
  await until("the badge to say Set", async () => (await card.locator(".password-badge").textContent()).trim() === "Set");
  check((await card.locator(".new-password").inputValue()) === "", "the password field was not cleared");

  step("the second browser logs in");
  await remote.reload();
  await remote.locator("#login-password").waitFor();
  const first = await logIn(remote, PASSWORD);
  check(first === "", `the login with the new password failed: ${first}`);
  await remote.locator('[data-testid="shell"]').waitFor();
  const authed = await remote.evaluate(async () => (await fetch("/api/me")).json());
  check(authed.authed === true && authed.local === false, `the login did not take: ${JSON.stringify(authed)}`);

  step("a new password logs that browser out");
  const second = `${PASSWORD}x`;
  await card.locator(".new-password").fill(second);
  await card.locator(".repeat-password").fill(second);
  await card.locator(".password-submit").click();
  // The fields are cleared only by a successful change.
  await until("the change to succeed", async () => (await card.locator(".new-password").inputValue()) === "");
  await remote.reload();
  const out = await remote.evaluate(async () => (await fetch("/api/me")).json());
  check(out.authed === false, `the second browser is still logged in: ${JSON.stringify(out)}`);
  await remote.locator("#login-password").waitFor();
  const stale = await logIn(remote, PASSWORD);
  check(stale === "Wrong password", `the old password answered "${stale}"`);
  const fresh = await logIn(remote, second);
  check(fresh === "", `the login with the changed password failed: ${fresh}`);
  await remote.screenshot({ path: join(opts.out, "config-remote-after-login.png") });
  check(existsSync(join(config, "ui_password.dat")), "no ui_password.dat was written");
  // Its socket and requests are refused while it is logged out, and its logins backed off.
  const expected = remoteProblems.filter((p) => !/401|403|429|Unauthorized|login required|WebSocket/i.test(p));
  check(expected.length === 0, `the second browser reported errors: ${expected.join(" | ").slice(0, 1000)}`);
}

async function main() {
  const { base, requests } = await startModelServer();
  const url = await startServer(base);
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const problems = [];
  const page = await newPage(problems);
  await page.goto(url);
  await page.locator('[data-testid="shell"]').waitFor();
  await catalogue(page, base);
  check(requests.includes("/ggml-tiny.bin") && requests.includes("/ggml-base.bin"), `model requests: ${requests.join(" ")}`);
  await aiServer(page);
  await password(page, url);
  check(problems.length === 0, `the page reported errors: ${problems.join(" | ").slice(0, 1000)}`);
  console.log(`config_browser: ok; screenshots in ${opts.out}`);
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`config_browser: ${e.message}`);
  if (serverErr) console.error(`lexaro-server said: ${serverErr.slice(-1500)}`);
  code = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const s of [modelServer, ollama]) {
    s?.closeAllConnections?.();
    s?.close();
  }
  if (server && server.exitCode === null) {
    server.removeAllListeners("exit");
    server.kill("SIGTERM");
    await new Promise((r) => server.once("exit", r));
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
