// What the browser tests share: their arguments, waits on conditions, lexaro-server and Chromium.
import { spawn } from "node:child_process";
import { chromium } from "playwright-core";

/** `--key value` pairs; exits with status 2 when one of `required` is missing. */
export function parseArgs(name, required) {
  const opts = {};
  for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
  for (const k of required) {
    if (!opts[k]) {
      console.error(`${name}: --${k} is required`);
      process.exit(2);
    }
  }
  return opts;
}

export function check(ok, text) {
  if (!ok) throw new Error(text);
}

export const short = (value) => JSON.stringify(value).slice(0, 600);

/** Polls `probe` until it answers something truthy, which is returned. */
export async function until(what, probe, { timeout = 60_000, explain = async () => "" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} ${await explain()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** lexaro-server on a free port of 127.0.0.1, with `env` added to this process's environment. */
export class LexaroServer {
  url = "";
  stderr = "";

  static start(bin, env, args = [], listen = "127.0.0.1:0") {
    const server = new LexaroServer();
    return new Promise((resolve, reject) => {
      const p = spawn(bin, ["--listen", listen, ...args], { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
      server.process = p;
      let out = "";
      p.stdout.on("data", (d) => {
        out += d;
        const m = out.match(/(https?:\/\/\S+)/);
        if (m && !server.url) {
          server.url = m[1];
          resolve(server);
        }
      });
      p.stderr.on("data", (d) => (server.stderr = (server.stderr + d).slice(-65536)));
      p.on("exit", (code, signal) => reject(new Error(`lexaro-server exited with ${code ?? signal}: ${server.stderr.slice(-2000)}`)));
    });
  }

  /** Ends the server; answers a text when it ended with a failure (a sanitizer build reports so). */
  async stop() {
    const p = this.process;
    if (!p || p.exitCode !== null || p.signalCode !== null) return null;
    p.removeAllListeners("exit");
    const ended = new Promise((r) => p.once("exit", (c, s) => r([c, s])));
    p.kill("SIGTERM");
    const [status, signal] = await ended;
    return status === 0 ? null : `lexaro-server ended with ${status ?? signal}: ${this.stderr.slice(-2000)}`;
  }
}

export const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Debian's Chromium, headless, with its own profile folder. */
export async function launchChromium(profile, { viewport = { width: 1280, height: 800 }, timeout = 60_000 } = {}) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport,
    args: chromiumArgs,
  });
  context.setDefaultTimeout(timeout);
  return context;
}

/** Collects the page's console errors and uncaught exceptions. */
export function collectProblems(page) {
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(e.message));
  return problems;
}

// One command as the page's facade sends it: same origin, JSON body; the status and the
// `{ok, value|error}` answer.
export function invoke(page, cmd, args) {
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
