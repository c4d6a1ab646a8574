// Recording in a real browser against lexaro-server: a private PulseAudio daemon whose pipe source is
// the default input, fed with speech at real-time pace. Record, the meters, pause and resume, the
// live transcript of the generated test model, the take's entry with its transcript; then a second
// take from an MP3 stream served on 127.0.0.1, begun through the stream dialog.
//   node tests/e2e/recording_browser.mjs --server BIN --fixtures DIR --model FILE --out DIR
import { spawn, spawnSync } from "node:child_process";
import { closeSync, createWriteStream, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { LexaroServer, check, collectProblems, launchChromium, parseArgs, short, until } from "./lib.mjs";

const NAME = "recording_browser";
const opts = parseArgs(NAME, ["server", "fixtures", "model", "out"]);
const work = mkdtempSync(join(tmpdir(), "lexaro-recording-"));
const config = join(work, "config");
// Generous: only a broken build waits this long; every wait ends on a condition.
const patience = 90_000;
const wait = (what, probe, explain) => until(what, probe, { timeout: patience, explain });
const started = performance.now();
const step = (text) => console.log(`${NAME}: ${((performance.now() - started) / 1000).toFixed(1)} s: ${text}`);

// The pipe source's format: what the capture opens it with.
const RATE = 48000;
const CHANNELS = 2;
const FRAME = 2 * CHANNELS;
const PER_SECOND = RATE * FRAME;

let pulse;
let feeder;
let stream;
let server;
let context;
let page;

function run(cmd, args, env) {
  const r = spawnSync(cmd, args, { env, maxBuffer: 64 << 20 });
  check(r.status === 0, `${cmd} ${args.join(" ")} failed: ${String(r.stderr).slice(0, 500)}`);
  return r.stdout;
}

// A PulseAudio daemon of this test only: its own folders and socket, no default modules, anonymous
// clients; it ends with this process.
async function startPulse(dir) {
  for (const sub of ["home", "run/pulse", "state"]) mkdirSync(join(dir, sub), { recursive: true });
  const socket = join(dir, "native");
  const env = Object.fromEntries(
    Object.entries(process.env).filter(
      ([k]) => !k.startsWith("PULSE_") && !k.startsWith("XDG_") && k !== "HOME" && k !== "DBUS_SESSION_BUS_ADDRESS",
    ),
  );
  Object.assign(env, {
    HOME: join(dir, "home"),
    XDG_CONFIG_HOME: join(dir, "home"),
    XDG_RUNTIME_DIR: join(dir, "run"),
    PULSE_RUNTIME_PATH: join(dir, "run/pulse"),
    PULSE_STATE_PATH: join(dir, "state"),
  });
  const log = openSync(join(dir, "daemon.log"), "w");
  // Root needs --system=false; setpriv ends the daemon should this process die first.
  const p = spawn(
    "setpriv",
    ["--pdeathsig", "KILL", "pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
     "--disable-shm=yes", "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
     "--log-level=error", "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`],
    { env, stdio: ["ignore", log, log] },
  );
  closeSync(log);
  const daemon = {
    process: p,
    server: `unix:${socket}`,
    runtime: join(dir, "run"),
    clientEnv: { ...process.env, PULSE_SERVER: `unix:${socket}` },
    pactl: (...args) => String(run("pactl", args, daemon.clientEnv)).trim(),
  };
  await wait(
    "PulseAudio to answer",
    () => {
      if (p.exitCode !== null) throw new Error(`pulseaudio exited: ${readFileSync(join(dir, "daemon.log"), "utf8")}`);
      return spawnSync("pactl", ["info"], { env: daemon.clientEnv }).status === 0;
    },
  );
  return daemon;
}

// Writes 16-bit stereo frames into the source's fifo as fast as they would play: the speech loop, or
// a one-off sound in its place until that has been fed.
class Feeder {
  constructor(fifo, loop) {
    this.loop = loop;
    this.out = createWriteStream(fifo, { flags: "w" });
    this.out.on("error", () => {});
    this.start = performance.now();
    this.fed = 0;
    this.loopAt = 0;
    this.once = null;
    this.timer = setInterval(() => this.#pump(), 20);
  }

  get seconds() {
    return this.fed / PER_SECOND;
  }

  // Resolves once `bytes` have been fed; the loop then starts again from its beginning.
  play(bytes) {
    return new Promise((resolve) => (this.once = { bytes, at: 0, resolve }));
  }

  #pump() {
    const due = Math.floor(((performance.now() - this.start) / 1000) * RATE) * FRAME;
    // A daemon that reads nothing loses what it did not read; the queue does not grow.
    if (this.out.writableLength > 1 << 20) this.fed = due;
    while (this.fed < due) {
      const once = this.once;
      const source = once ? once.bytes : this.loop;
      const from = once ? once.at : this.loopAt;
      const n = Math.min(due - this.fed, source.length - from);
      this.out.write(source.subarray(from, from + n));
      this.fed += n;
      if (!once) {
        this.loopAt = (from + n) % source.length;
      } else if ((once.at += n) === once.bytes.length) {
        this.once = null;
        this.loopAt = 0;
        once.resolve();
      }
    }
  }

  stop() {
    clearInterval(this.timer);
    this.out.destroy();
  }
}

// `seconds` of a sine (amplitude 0.5, both channels) or of silence, as the fifo takes it.
function sound(seconds, frequency = 0) {
  const frames = Math.round(seconds * RATE);
  const out = Buffer.alloc(frames * FRAME);
  for (let i = 0; i < frames; i++) {
    const v = frequency ? Math.round(16384 * Math.sin((2 * Math.PI * frequency * i) / RATE)) : 0;
    for (let c = 0; c < CHANNELS; c++) out.writeInt16LE(v, i * FRAME + 2 * c);
  }
  return out;
}

// An endless MP3 stream over HTTP/1.0, sent at its bit rate after a head start of two seconds.
function startStream(mp3, bytesPerSecond) {
  const requests = [];
  const sockets = new Set();
  const srv = createServer((sock) => {
    sockets.add(sock);
    sock.on("error", () => {});
    let head = "";
    let timer = null;
    sock.on("close", () => {
      clearInterval(timer);
      sockets.delete(sock);
    });
    sock.on("data", (d) => {
      if (timer || head.includes("\r\n\r\n")) return;
      head += d;
      if (!head.includes("\r\n\r\n")) return;
      requests.push(head.split("\r\n")[0]);
      sock.write("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
      const start = performance.now();
      let sent = 0;
      const pump = () => {
        const due = Math.floor((2 + (performance.now() - start) / 1000) * bytesPerSecond);
        while (sent < due && sock.writable && !sock.writableNeedDrain) {
          const at = sent % mp3.length;
          const n = Math.min(due - sent, mp3.length - at);
          sock.write(mp3.subarray(at, at + n));
          sent += n;
        }
      };
      timer = setInterval(pump, 50);
      pump();
    });
  });
  return new Promise((resolve) =>
    srv.listen(0, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${srv.address().port}/live.mp3`,
        requests,
        close: () => {
          for (const s of sockets) s.destroy();
          srv.close();
        },
      }),
    ),
  );
}

// One command as the page's facade sends it.
async function invoke(page, cmd, args = {}) {
  const answer = await page.evaluate(
    async ({ cmd, args }) =>
      (await fetch("/api/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ cmd, args }) })).json(),
    { cmd, args },
  );
  check(answer.ok === true, `${cmd} answered ${short(answer)}`);
  return answer.value;
}

// Rows of the goniometer holding trace points (green): a centred dot in silence, a line with sound.
const traceRows = (canvas) =>
  canvas.evaluate((c) => {
    const { data } = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    const rows = new Set();
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 1] > 100 && data[i + 1] - data[i] > 60) rows.add(Math.floor(i / 4 / c.width));
    }
    return rows.size;
  });

// Rows of the PPM's left bar that are lit (coloured, not the grey scale or the dark bar).
const litRows = (canvas) =>
  canvas.evaluate((c) => {
    const { data } = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    const x = Math.floor(c.width * 0.15);
    let rows = 0;
    for (let y = 0; y < c.height; y++) {
      const i = (y * c.width + x) * 4;
      if (Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 80) rows++;
    }
    return rows;
  });

// The WAV take's left channel (32-bit float or 16-bit PCM) and its rate.
function readTake(path) {
  const b = readFileSync(path);
  check(b.toString("latin1", 0, 4) === "RIFF" && b.toString("latin1", 8, 12) === "WAVE", `${path} is not a WAV file`);
  let fmt = null;
  for (let at = 12; at + 8 <= b.length; ) {
    const id = b.toString("latin1", at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === "fmt ") fmt = { tag: b.readUInt16LE(at + 8), channels: b.readUInt16LE(at + 10), rate: b.readUInt32LE(at + 12), bits: b.readUInt16LE(at + 22) };
    if (id === "data") {
      check(fmt, `${path} has no format chunk`);
      const step = (fmt.bits / 8) * fmt.channels;
      const end = Math.min(b.length, at + 8 + size);
      const left = new Float32Array(Math.floor((end - at - 8) / step));
      for (let i = 0; i < left.length; i++) {
        const p = at + 8 + i * step;
        left[i] = fmt.bits === 32 ? b.readFloatLE(p) : b.readInt16LE(p) / 32768;
      }
      return { rate: fmt.rate, channels: fmt.channels, left };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${path} has no data chunk`);
}

// Whether 50 ms blocks of the take hold a loud pure tone of `frequency` (Goertzel against the energy).
function hasTone({ rate, left }, frequency) {
  const n = Math.round(rate / 20);
  const w = (2 * Math.PI * frequency) / rate;
  for (let at = 0; at + n <= left.length; at += n) {
    let s1 = 0;
    let s2 = 0;
    let energy = 0;
    for (let i = at; i < at + n; i++) {
      const s = left[i] + 2 * Math.cos(w) * s1 - s2;
      s2 = s1;
      s1 = s;
      energy += left[i] * left[i];
    }
    const power = s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2;
    if (energy / n > 0.04 && (2 * power) / (n * energy) > 0.8) return true;
  }
  return false;
}

async function main() {
  step("start the sound server, the stream and lexaro-server");
  pulse = await startPulse(join(work, "pulse"));
  const fifo = join(work, "pulse", "desk.fifo");
  pulse.pactl(
    "load-module", "module-pipe-source", "source_name=desk_mic", `file=${fifo}`, "format=s16le", `rate=${RATE}`,
    `channels=${CHANNELS}`, "source_properties=device.description=Desk",
  );
  pulse.pactl("set-default-source", "desk_mic");
  // The phrase (about three seconds) and two and a half of silence, so that live windows end on it.
  const speech = run("sox", [join(opts.fixtures, "speech.wav"), "-t", "raw", "-r", String(RATE), "-c", String(CHANNELS), "-e", "signed-integer", "-b", "16", "-L", "-", "pad", "0", "2.5"]);
  feeder = new Feeder(fifo, speech);
  const mp3Path = join(work, "live.mp3");
  run("ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", join(opts.fixtures, "speech.wav"), "-af", "apad=pad_dur=2.5", "-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0", mp3Path]);
  stream = await startStream(readFileSync(mp3Path), 8000);

  // The generated test model is the chosen one; it answers "Hello world." for every window. One
  // recogniser thread: several spin at their barriers on a loaded machine and slow down by far more.
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, "settings.json"), JSON.stringify({ modelPath: opts.model, cpuThreads: 1 }));
  server = await LexaroServer.start(opts.server, {
    LEXARO_CONFIG_DIR: config,
    LEXARO_PROJECTS_DIR: join(config, "Projects"),
    HOME: work,
    PULSE_SERVER: pulse.server,
    XDG_RUNTIME_DIR: pulse.runtime,
    LEXARO_LOG: "1",
  });
  context = await launchChromium(join(work, "profile"), { viewport: { width: 1280, height: 860 }, timeout: patience });
  page = context.pages()[0] ?? (await context.newPage());
  const problems = collectProblems(page);
  await page.goto(server.url);
  await page.locator(".files-empty").waitFor();

  const record = page.locator(".record-button");
  const pause = page.locator(".pause-button");
  const sidebar = page.locator('[data-testid="sidebar"]');
  const meters = page.locator('[data-testid="live-meters"]');
  const goniometer = meters.locator("canvas.goniometer");
  const liveTexts = page.locator(".live-view .live-text");
  const label = (button) => button.getAttribute("aria-label");
  const live = async () => (await liveTexts.allTextContents()).map((t) => t.trim());

  step("record from the default input");
  check((await label(record)) === "Record", `the record button says ${await label(record)}`);
  await record.click();
  await wait("the take to run", async () => (await label(record)) === "Stop" && (await sidebar.getAttribute("data-recording")) === "true");
  await meters.waitFor();
  check((await page.locator("section.file-list").count()) === 0, "the file list stays beside the meters");
  await page.locator(".live-view").waitFor();

  step("the meters draw the input");
  await wait("the goniometer to draw a trace", async () => (await traceRows(goniometer)) >= 12, async () => `(rows ${await traceRows(goniometer)})`);
  const ppm = meters.locator(".ppm canvas");
  await wait("the PPM bar to light up", async () => (await litRows(ppm)) >= 20, async () => `(rows ${await litRows(ppm)})`);
  await meters.screenshot({ path: join(opts.out, "recording-meters.png") });

  step("live segments from the test model");
  await wait("a live segment", async () => (await liveTexts.count()) >= 1, async () => `(live view: ${await page.locator(".live-view").textContent()})`);
  check((await live()).every((t) => t === "Hello world."), `live segments read ${short(await live())}`);
  await page.locator(".live-view").screenshot({ path: join(opts.out, "recording-live.png") });
  await page.screenshot({ path: join(opts.out, "recording-view.png") });

  // While paused the input carries a 1 kHz tone, after the resume a 2 kHz one: the take must hold
  // the second and not the first. Silence on both sides of the first keeps it clear of the switches.
  step("pause, resume");
  await pause.click();
  await wait("the pause to show", async () => (await label(pause)) === "Resume");
  check((await label(record)) === "Stop", "pausing ended the take");
  await meters.locator("#meter-tab-lufs").click();
  await feeder.play(Buffer.concat([sound(1), sound(2, 1000), sound(1.5)]));
  // The meters go on while paused. The tone's momentary loudness, measured by the page from the real
  // chunks: a full-scale 1 kHz sine on both channels is −0.253 LUFS, this one is 6.02 dB lower; the
  // speech stays below −10 LUFS.
  const maxText = async () => (await meters.locator(".meter-max").textContent()).trim().replace("\u2212", "-");
  const maxLufs = await wait(
    "the loudness maximum of the tone",
    async () => {
      const text = await maxText();
      return /^[-+]?\d+\.\d$/.test(text) && Number(text) > -10 ? Number(text) : null;
    },
    async () => `(maximum ${await maxText()})`,
  );
  check(Math.abs(maxLufs - -6.27) <= 0.3, `the tone's loudness maximum reads ${maxLufs} LUFS`);
  await meters.screenshot({ path: join(opts.out, "recording-meters-lufs.png") });
  const beforeResume = await liveTexts.count();
  await pause.click();
  await wait("the resume to show", async () => (await label(pause)) === "Pause");
  await feeder.play(Buffer.concat([sound(1, 2000)]));
  await wait("a live segment after the resume", async () => (await liveTexts.count()) > beforeResume);

  const shown = await live();
  step(`end the take after ${shown.length} live segments`);
  await record.click();
  const row = page.locator(".file-list .file-row");
  await wait("the take's entry in the list", async () => (await row.count()) === 1 && (await row.locator(".status-text").textContent()) === "Done");
  check((await label(record)) === "Record", "the record button does not offer a new take");
  check((await pause.count()) === 0, "the pause button stays after the take");
  // The live segments become the transcript, unless the transcriber was still busy at the end and the
  // take went to a transcription of the whole file instead, which the server says.
  const [entry] = await invoke(page, "list_files");
  check(entry.status === "done" && entry.appRecording === true && entry.segments.length >= 1, `the entry: ${short(entry)}`);
  check(
    entry.segments.length >= shown.length || server.stderr.includes("live-transcribe: still busy after"),
    `the entry has ${entry.segments.length} segments, the live view showed ${shown.length}`,
  );
  const boxes = page.locator(".transcript-editor [data-segment-box]");
  await wait("the editor to show the transcript", async () => (await boxes.count()) === entry.segments.length);
  const transcript = (await boxes.allTextContents()).map((t) => t.trim());
  check(transcript.every((t) => t === "Hello world."), `the take's transcript reads ${short(transcript)}`);
  check(entry.path.startsWith(join(config, "recordings") + "/") && /\/\d{4}-\d\d-\d\d_\d\d\.\d\d\.\d\d\.wav$/.test(entry.path), `the take is at ${entry.path}`);
  check((await row.locator(".file-name").textContent()).trim() === entry.name, "the row does not name the entry");
  const take = readTake(entry.path);
  check(take.rate === RATE && take.channels === CHANNELS, `the take is ${take.rate} Hz, ${take.channels} channels`);
  check(!hasTone(take, 1000), "the take holds what the input carried while paused");
  check(hasTone(take, 2000), "the take misses what the input carried after the resume");
  await page.locator("section.file-list").screenshot({ path: join(opts.out, "recording-list.png") });

  step("a second take from a stream, through the stream dialog");
  await page.locator(".stream-button").click();
  const dialog = page.locator(".stream-dialog");
  await dialog.locator(".stream-url").fill(stream.url);
  await dialog.locator(".stream-record").click();
  await wait("the stream take to run", async () => (await label(record)) === "Stop" && (await page.locator(".stream-badge.live").count()) === 1);
  check((await dialog.count()) === 0, "the stream dialog stays open");
  check(stream.requests[0] === "GET /live.mp3 HTTP/1.0", `the stream was not checked first: ${short(stream.requests)}`);
  await wait("the goniometer to draw the stream", async () => (await traceRows(goniometer)) >= 12, async () => `(rows ${await traceRows(goniometer)})`);
  await wait("a live segment of the stream", async () => (await liveTexts.count()) >= 1);
  check((await live()).every((t) => t === "Hello world."), `live segments of the stream read ${short(await live())}`);
  check(stream.requests.length >= 2, `the stream was not played: ${short(stream.requests)}`);
  await page.screenshot({ path: join(opts.out, "recording-stream.png") });
  step("end the stream take");
  await record.click();
  await wait("the stream take's entry in the list", async () => {
    if ((await row.count()) !== 2) return false;
    return (await row.locator(".status-text").allTextContents()).every((t) => t === "Done");
  });
  const files = await invoke(page, "list_files");
  const second = files.find((f) => f.id !== entry.id);
  check(second && second.segments.length >= 1 && second.segments.every((s) => s.text.trim() === "Hello world."), `the stream take: ${short(second)}`);
  check(readTake(second.path).left.length > RATE, "the stream take is shorter than a second");
  await wait("the editor to show the stream take", async () => (await boxes.count()) === second.segments.length);

  check(problems.length === 0, `the page reported errors: ${problems.join(" | ").slice(0, 1000)}`);
  console.log(`${NAME}: ok; screenshots recording-*.png in ${opts.out}`);
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`${NAME}: ${e.message}`);
  // The recogniser's own lines left out.
  const said = server?.stderr.split("\n").filter((l) => !l.includes("::whisper]")).join("\n").trim();
  if (said) console.error(`lexaro-server said: ${said.slice(-3000)}`);
  code = 1;
  await page?.screenshot({ path: join(opts.out, "recording-failure.png") }).catch(() => {});
} finally {
  if (context) await context.close().catch(() => {});
  const failed = server ? await server.stop() : null;
  if (failed && code === 0) {
    console.error(`${NAME}: ${failed}`);
    code = 1;
  }
  feeder?.stop();
  stream?.close();
  pulse?.process.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
