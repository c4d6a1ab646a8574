// The main menu's views in a real browser against lexaro-server with the real front end: About with
// Credits and the terms, News, the manual in two languages with the theme inside its frame, the
// feedback form sent to a local SMTP server, and a summary written by a fake Ollama.
//   node tests/e2e/panels_browser.mjs --server BIN --fixtures DIR --smtp SCRIPT --out DIR
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const k of ["server", "fixtures", "smtp", "out"]) {
  if (!opts[k]) {
    console.error(`panels_browser: --${k} is required`);
    process.exit(2);
  }
}

const work = mkdtempSync(join(tmpdir(), "lexaro-panels-"));
const config = join(work, "config");
const smtpLog = join(work, "smtp.jsonl");
const smtpPassword = "feedback pässword";
const patience = 60_000;
const children = [];
const problems = [];
let serverErr = "";
let context;
let ollama;

function check(ok, text) {
  if (!ok) throw new Error(text);
}

function step(text) {
  console.log(`panels_browser: ${text}`);
}

const short = (v) => JSON.stringify(v).slice(0, 600);

async function until(what, probe) {
  const end = Date.now() + patience;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A test CA and a certificate for 127.0.0.1, so that the mail goes over verified TLS.
function makeCertificates() {
  const run = (...args) => {
    const r = spawnSync("openssl", args, { cwd: work });
    check(r.status === 0, `openssl ${args[0]} failed: ${String(r.stderr).slice(0, 500)}`);
  };
  run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Lexaro Panels CA");
  run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1");
  const ext = join(work, "ext.cnf");
  spawnSync("sh", ["-c", `printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > '${ext}'`]);
  run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", ext);
}

function startSmtp() {
  return new Promise((resolve, reject) => {
    const p = spawn("/usr/bin/python3", [opts.smtp, join(work, "srv.pem"), join(work, "srv.key"), smtpPassword, smtpLog], {
      stdio: ["pipe", "pipe", "pipe"],
    });
    children.push(p);
    let out = "";
    let err = "";
    p.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/port (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    p.stderr.on("data", (d) => (err += d));
    p.on("exit", (code) => reject(new Error(`the SMTP server exited with ${code}: ${err.slice(0, 1000)}`)));
  });
}

// Ollama's two calls that the program makes: the model list and one generation.
function startOllama() {
  const seen = { prompts: [] };
  ollama = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      res.setHeader("Content-Type", "application/json");
      if (req.method === "GET" && req.url === "/api/tags") {
        res.end(JSON.stringify({ models: [{ name: "qwen2.5:1.5b" }] }));
      } else if (req.method === "POST" && req.url === "/api/generate") {
        seen.prompts.push(JSON.parse(body).prompt);
        res.end(JSON.stringify({ response: "  The speaker greets the world.  ", done: true }));
      } else {
        res.statusCode = 404;
        res.end("{}");
      }
    });
  });
  return new Promise((resolve) => ollama.listen(0, "127.0.0.1", () => resolve({ port: ollama.address().port, seen })));
}

function startServer(smtpPort) {
  return new Promise((resolve, reject) => {
    const p = spawn(opts.server, ["--listen", "127.0.0.1:0"], {
      env: {
        ...process.env,
        LEXARO_CONFIG_DIR: config,
        LEXARO_PROJECTS_DIR: join(config, "Projects"),
        HOME: work,
        LEXARO_FEEDBACK_SMTP_SERVER: `127.0.0.1:${smtpPort}`,
        LEXARO_FEEDBACK_ADDRESS: "feedback@tessaly.example",
        ORVANE_FEEDBACK_PASS: smtpPassword,
        SSL_CERT_FILE: join(work, "ca.pem"),
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    children.push(p);
    let out = "";
    p.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/(https?:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    p.stderr.on("data", (d) => (serverErr = (serverErr + d).slice(-4000)));
    p.on("exit", (code) => reject(new Error(`lexaro-server exited with ${code}: ${serverErr.slice(-2000)}`)));
  });
}

function invoke(page, cmd, args) {
  return page.evaluate(
    async ({ cmd, args }) => {
      const res = await fetch("/api/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
      return res.json();
    },
    { cmd, args },
  );
}

async function menu(page, entry) {
  await page.locator('[data-testid="main-menu"]').click();
  await page.locator(`[role="menuitem"][data-value="${entry}"]`).click();
}

const shot = (page, name) => page.screenshot({ path: join(opts.out, `panels-${name}.png`) });

function mails() {
  if (!existsSync(smtpLog)) return [];
  return readFileSync(smtpLog, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((r) => r.mail)
    .map((r) => r.mail);
}

async function aboutCreditsTerms(page) {
  step("About, Credits and the terms");
  await menu(page, "about");
  const about = page.locator('[data-testid="about-drawer"]');
  await about.waitFor();
  check((await about.locator(".about-version").textContent()) === "35.1002", "About shows another version");
  await shot(page, "about");
  await about.locator('[data-testid="open-credits"]').click();
  const credits = page.locator('[data-testid="credits-drawer"]');
  await credits.waitFor();
  for (const name of ["whisper.cpp and ggml", "FFmpeg", "DOMPurify", "Inter (variable font)"])
    check((await credits.textContent()).includes(name), `Credits do not name ${name}`);
  await shot(page, "credits");
  await page.keyboard.press("Escape");
  await about.waitFor();
  await credits.waitFor({ state: "detached" });
  await about.locator('[data-testid="open-eula"]').click();
  const eula = page.locator('[data-testid="eula-drawer"]');
  await eula.waitFor();
  check((await eula.locator(".section-title").count()) === 10, "the terms do not have ten sections");
  await shot(page, "eula");
  await page.keyboard.press("Escape");
  await about.waitFor();
  await page.keyboard.press("Escape");
  await about.waitFor({ state: "detached" });
}

async function news(page) {
  step("News without a news page in this build");
  await menu(page, "news");
  const view = page.locator('[data-testid="news-view"]');
  await view.getByText("No Internet connection.").waitFor();
  check((await view.locator("iframe").count()) === 0, "News shows a frame without a news page");
  await shot(page, "news");
  await page.keyboard.press("Escape");
  await view.waitFor({ state: "detached" });
}

// The manual's own colours against the window's theme, read inside the frame.
async function manualColours(page) {
  const frame = page.frameLocator('[data-testid="manual-view"] iframe');
  await frame.locator("h2#troubleshooting").waitFor();
  const handle = await page.locator('[data-testid="manual-view"] iframe').elementHandle();
  const doc = await handle.contentFrame();
  return until("the theme inside the manual", async () => {
    const inside = await doc.evaluate(() => ({
      lang: document.documentElement.lang,
      themed: !!document.getElementById("ov-manual-theme"),
      accent: getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(),
      bg: getComputedStyle(document.body).backgroundColor,
      anchors: Array.from(document.querySelectorAll("h2[id]"), (h) => h.id).length,
    }));
    return inside.themed ? inside : null;
  });
}

async function manual(page) {
  step("the manual in English, then in German after a theme change");
  const outside = () =>
    page.evaluate(() => {
      const probe = document.createElement("div");
      probe.style.background = "var(--bg)";
      document.body.append(probe);
      const bg = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return { accent: getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(), bg };
    });
  await menu(page, "userManual");
  let inside = await manualColours(page);
  let main = await outside();
  check(inside.lang === "en" && inside.anchors === 20, `the English manual: ${short(inside)}`);
  check(inside.accent === main.accent && inside.bg === main.bg, `manual colours ${short(inside)} against the window's ${short(main)}`);
  check(inside.bg !== "rgb(14, 16, 19)", "the manual kept its own dark background");
  await shot(page, "manual-en");
  await page.keyboard.press("Escape");

  await page.locator('[data-testid="mode-toggle"]').click();
  await page.locator('[data-testid="language-menu"]').click();
  await page.locator('[data-testid="language-menu-popup"] [data-value="de"]').click();
  await menu(page, "userManual");
  inside = await manualColours(page);
  main = await outside();
  check(inside.lang === "de" && inside.anchors === 20, `the German manual: ${short(inside)}`);
  check(inside.accent === main.accent && inside.bg === main.bg, `German manual colours ${short(inside)} against ${short(main)}`);
  await shot(page, "manual-de");
  await page.keyboard.press("Escape");
  await page.locator('[data-testid="language-menu"]').click();
  await page.locator('[data-testid="language-menu-popup"] [data-value="en"]').click();
}

async function feedback(page) {
  step("feedback to the local SMTP server");
  await menu(page, "feedback");
  const drawer = page.locator('[data-testid="feedback-drawer"]');
  await drawer.waitFor();
  await drawer.locator('[name="name"]').fill("Ann Lee");
  await drawer.locator('[name="company"]').fill("Acme");
  await drawer.locator('[name="email"]').fill("ann@example.org");
  await drawer.locator('[name="kind"]').selectOption("bug");
  const message = drawer.locator('[data-testid="feedback-message"]');
  await message.click();
  await page.keyboard.type("It works ");
  await drawer.locator('button[title="Bold"]').dispatchEvent("mousedown");
  await page.keyboard.type("very");
  await drawer.locator('button[title="Bold"]').dispatchEvent("mousedown");
  await page.keyboard.type(" well.");
  // Pasted markup is cleaned before the message shows it.
  await message.evaluate((el) => {
    const data = new DataTransfer();
    data.setData(
      "text/html",
      '<p><a href="javascript:alert(1)">trap</a><img src="x" onerror="window.__hit=1"><a href="https://tessaly.example/">site</a></p>',
    );
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  const shown = await message.innerHTML();
  check(shown.includes("site") && !/javascript:|onerror|<img/i.test(shown), `the message shows hostile markup: ${short(shown)}`);
  await shot(page, "feedback");
  await drawer.locator("button.send").click();
  await drawer.getByText("your feedback was sent").waitFor();
  const [mail] = await until("the feedback mail", () => mails().length > 0 && mails());
  const html = Buffer.from(mail.parts?.find((p) => p.type === "text/html")?.data ?? "", "base64").toString("utf8");
  const headers = Object.fromEntries(mail.headers.map(([k, v]) => [k.toLowerCase(), v]));
  check(headers.subject === "Orvane Lexaro: Bug report", `mail subject ${short(headers.subject)}`);
  check(mail.addresses["Reply-To"]?.[0]?.join(" ") === "Ann Lee, Acme ann@example.org", `mail sender ${short(mail.addresses)}`);
  check(/It works <b>very<\/b>(?: |&nbsp;)well\./.test(html), `mail body lost the bold text: ${short(html)}`);
  check(html.includes('<a href="https://tessaly.example/">site</a>'), `mail body lost the safe link: ${short(html)}`);
  check(!/javascript:|onerror|<img/i.test(html), `mail body kept hostile markup: ${short(html)}`);
  await until("the form to empty itself", async () => (await drawer.locator('[name="name"]').inputValue()) === "");
  await page.keyboard.press("Escape");
}

async function summary(page, ollamaPort, seen) {
  step("a summary by the fake Ollama, shown in the editor");
  const wav = join(work, "media", "talk.wav");
  mkdirSync(join(work, "media"), { recursive: true });
  copyFileSync(join(opts.fixtures, "speech-16k.wav"), wav);
  const set = await invoke(page, "ollama_set_config", { host: `http://127.0.0.1:${ollamaPort}`, model: "qwen2.5:1.5b" });
  check(set.ok === true && set.value.reachable === true, `ollama_set_config answered ${short(set)}`);
  const entry = await invoke(page, "import_recorded_take", {
    path: wav,
    segments: [
      { startS: 0, endS: 1.5, text: "Hello world.", speaker: "Speaker 1" },
      { startS: 1.5, endS: 3, text: "Nice to meet you.", speaker: "Speaker 2" },
    ],
  });
  check(entry.ok === true, `import_recorded_take answered ${short(entry)}`);
  const id = entry.value.id;
  await page.reload();
  await page.locator(`.file-row[data-id="${id}"]`).click();
  await page.locator(".transcript-editor [data-segment-box]").first().waitFor();
  await page.locator(".summarize-button").click();
  const text = page.locator('[data-testid="summary-panel"] .summary-text');
  await text.waitFor();
  check((await text.textContent()) === "The speaker greets the world.", `summary shown: ${await text.textContent()}`);
  check(
    seen.prompts.length === 1 && seen.prompts[0].includes("Speaker 1: Hello world.\n\nSpeaker 2: Nice to meet you."),
    `Ollama was asked ${short(seen.prompts)}`,
  );
  await shot(page, "summary");
  const listed = await until("the summary in the project", async () => {
    const r = await invoke(page, "list_files", {});
    const e = (r.value ?? []).find((f) => f.id === id);
    return e && e.summary === "The speaker greets the world." ? e : null;
  });
  check(listed.summary === "The speaker greets the world.", "the summary was not kept");
}

async function main() {
  makeCertificates();
  const smtpPort = await startSmtp();
  const { port: ollamaPort, seen } = await startOllama();
  const url = await startServer(smtpPort);
  context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  context.setDefaultTimeout(patience);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("console", (m) => m.type() === "error" && problems.push(`${m.text()} (${short(m.location())})`));
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);
  await page.locator('[data-testid="shell"]').waitFor();

  await aboutCreditsTerms(page);
  await news(page);
  await manual(page);
  await feedback(page);
  await summary(page, ollamaPort, seen);
  check(!(await page.evaluate(() => window.__hit)), "hostile markup ran in the page");
  // Parsing the pasted handler makes the browser report what the page's policy blocks; nothing ran.
  const errors = problems.filter((t) => !t.startsWith("Executing inline event handler violates"));
  check(errors.length === 0, `the page reported errors: ${errors.join(" | ").slice(0, 1000)}`);
  console.log(`panels_browser: ok; screenshots panels-*.png in ${opts.out}`);
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`panels_browser: ${e.message}`);
  if (serverErr) console.error(`lexaro-server said: ${serverErr.slice(-1500)}`);
  code = 1;
} finally {
  if (context) await context.close().catch(() => {});
  ollama?.close();
  const ended = [];
  for (const p of children) {
    if (p.exitCode !== null || p.signalCode !== null) continue;
    p.removeAllListeners("exit");
    ended.push(new Promise((done) => p.once("exit", done)));
    p.stdin?.end();
    p.kill("SIGTERM");
  }
  // The server writes its configuration folder as it ends: remove the folder after it is gone.
  await Promise.race([Promise.all(ended), new Promise((done) => setTimeout(done, 30_000))]);
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
