// CPU time of the capture thread ("audio-record"), of the thread that writes the "rec-chunk" texts
// ("audio-record-ev"), of the take's writer ("audio-record-wr") and of the input's PulseAudio
// thread ("audio-pulse") per minute of 48 kHz stereo input, and how often the capture thread went
// to sleep. A private PulseAudio daemon's pipe source is fed from its fifo at ten times real time,
// for 16-bit and float input, without an event emitter and with the window's kind of emitter (JSON
// text handed on as it is). The figures are medians of the rounds.
// Then the text of one chunk alone, before (a JSON value of the samples, then written) and now
// (written straight), in pairs run in turn, and now without the AVX2 path (LEXARO_NO_AVX2).
//   capture_bench [minutes] [rounds]   (default 2 minutes, 3 rounds)

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/recorder.h"
#include "bench/bench_util.h"
#include "common/json.h"
#include "tests/pulse_fixture.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lexaro::bench::median;
using lexaro::testing::EnvVar;
using lexaro::testing::PulseDaemon;
using lexaro::testing::TempDir;

namespace {

constexpr unsigned sample_rate = 48000;
constexpr unsigned channel_count = 2;
constexpr unsigned speed_factor = 10;

// The id of the first thread of this process named `name`, or 0.
pid_t thread_id(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string comm = lexaro::testing::read_text(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return 0;
}

// Times one thread of this process went to sleep and was woken (voluntary context switches); -1
// once the thread has gone.
double thread_wakes(pid_t tid) {
  const std::string status = lexaro::testing::read_text("/proc/self/task/" + std::to_string(tid) + "/status");
  const auto at = status.find("\nvoluntary_ctxt_switches:");
  return tid == 0 || at == std::string::npos ? -1 : std::atof(status.c_str() + at + 26);
}

// CPU seconds of one thread of this process, through its kernel CPU clock (the clock id that
// pthread_getcpuclockid makes from a thread id); -1 once the thread has gone.
double thread_cpu(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (tid == 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Speech-like input: a few tones under noise, different in each channel.
std::vector<float> input_samples(double minutes) {
  const std::size_t frames = static_cast<std::size_t>(minutes * 60 * sample_rate);
  std::vector<float> out(frames * channel_count);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    for (unsigned c = 0; c < channel_count; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.05;
      out[i * channel_count + c] = static_cast<float>(
          0.3 * std::sin(2 * M_PI * (220 + 110 * c) * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) + n);
    }
  }
  return out;
}

std::vector<unsigned char> as_bytes(const std::vector<float>& samples, bool s16) {
  std::vector<unsigned char> out;
  if (s16) {
    out.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto v = static_cast<std::int16_t>(std::lround(samples[i] * 32767.0f));
      std::memcpy(out.data() + i * 2, &v, 2);
    }
  } else {
    out.resize(samples.size() * 4);
    std::memcpy(out.data(), samples.data(), out.size());
  }
  return out;
}

// Writes the bytes into the fifo in 50 ms blocks at speed_factor times real time: much faster, and the
// daemon drops input that its record stream cannot take.
void feed_paced(const fs::path& fifo, const std::vector<unsigned char>& bytes, std::size_t frame_bytes) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::size_t block = sample_rate / 20 * frame_bytes;
  const auto start = Clock::now();
  for (std::size_t at = 0, i = 0; at < bytes.size(); at += block, ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(50000 * i / speed_factor));
    const unsigned char* p = bytes.data() + at;
    std::size_t left = std::min(block, bytes.size() - at);
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  close(fd);
}

struct Run {
  bool ok = false;
  double wall = 0, capture_cpu = 0, events_cpu = 0, writer_cpu = 0, pulse_cpu = 0, capture_wakes = 0;
  std::uint64_t frames = 0;  // in the take
};

// One capture of the source with a take over the whole input; the CPU clocks are read when the
// take's file holds all of it, before the take is closed.
Run measure(const std::string& device, const fs::path& fifo, const fs::path& recordings,
            const std::vector<unsigned char>& bytes, std::size_t input_frames, bool json_emitter) {
  Run r;
  std::optional<lexaro::EventEmitter> emitter;
  std::atomic<std::size_t> written{0};
  if (json_emitter)
    emitter = lexaro::EventEmitter(
        [&](std::string_view, const lexaro::json::Value& payload) {
          written += lexaro::json::dump(payload).size();
        },
        [&](std::string_view, const std::string& text) { written += text.size(); });
  std::error_code ec;
  fs::remove_all(recordings, ec);
  lexaro::audio::AppAudio audio;
  if (auto st = audio.start(emitter, device, 14400); !st) {
    std::fprintf(stderr, "start %s: %s\n", device.c_str(), st.error().c_str());
    return r;
  }
  if (auto st = audio.begin_take(std::nullopt); !st) {
    std::fprintf(stderr, "begin take: %s\n", st.error().c_str());
    return r;
  }
  // The writer names itself once it runs.
  pid_t capture = 0, writer = 0, events = 0, pulse = 0;
  for (int i = 0; i < 1000 && (capture == 0 || writer == 0 || pulse == 0 || (json_emitter && events == 0));
       ++i) {
    capture = thread_id("audio-record");
    writer = thread_id("audio-record-wr");
    events = thread_id("audio-record-ev");
    pulse = thread_id("audio-pulse");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::path take;
  for (const auto& e : fs::directory_iterator(recordings)) take = e.path();
  const double capture0 = thread_cpu(capture), writer0 = thread_cpu(writer), pulse0 = thread_cpu(pulse);
  const double wakes0 = thread_wakes(capture);
  const double events0 = json_emitter ? thread_cpu(events) : 0;
  const auto start = Clock::now();
  feed_paced(fifo, bytes, bytes.size() / input_frames);
  // Done once the file holds everything (less the writer's buffer) or has stopped growing.
  const std::uintmax_t want = 44 + input_frames * channel_count * 4 - 8192;
  std::uintmax_t size = 0;
  auto grew = Clock::now();
  while (size < want && Clock::now() - grew < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (const auto now = fs::file_size(take, ec); !ec && now != size) {
      size = now;
      grew = Clock::now();
    }
  }
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.capture_cpu = thread_cpu(capture) - capture0;
  r.writer_cpu = thread_cpu(writer) - writer0;
  r.pulse_cpu = thread_cpu(pulse) - pulse0;
  r.capture_wakes = thread_wakes(capture) - wakes0;
  r.events_cpu = json_emitter ? thread_cpu(events) - events0 : 0;
  const auto path = audio.end_take();
  (void)audio.stop();
  if (!path || capture0 < 0 || writer0 < 0 || pulse0 < 0 || wakes0 < 0 || r.capture_cpu < 0 ||
      r.writer_cpu < 0 || r.pulse_cpu < 0 || events0 < 0 || r.events_cpu < 0) {
    std::fprintf(stderr, "%s: the take or its threads went missing (threads %d, %d)\n", device.c_str(),
                 static_cast<int>(capture), static_cast<int>(writer));
    return r;
  }
  r.frames = (fs::file_size(*path, ec) - 44) / (channel_count * 4);
  r.ok = true;
  return r;
}

std::string load_average() {
  std::string text = lexaro::testing::read_text("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

double thread_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The samples as a 16-bit source delivers them.
std::vector<float> s16_values(const std::vector<float>& samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<float>(std::lround(samples[i] * 32767.0f)) / 32768.0f;
  return out;
}

// How the capture thread wrote a chunk before: a JSON value of the samples as doubles, then its text.
std::string chunk_text_before(std::span<const float> samples) {
  lexaro::json::Value list = lexaro::json::Value::array();
  list.get_ref<lexaro::json::Value::array_t&>().reserve(samples.size());
  for (const float s : samples) {
    if (std::isfinite(s))
      list.push_back(static_cast<double>(s));
    else
      list.push_back(nullptr);
  }
  lexaro::json::Value payload = lexaro::json::Value::object();
  payload["samples"] = std::move(list);
  payload["channels"] = channel_count;
  payload["sampleRate"] = sample_rate;
  return lexaro::json::dump(payload);
}

// CPU seconds per minute of audio to write every chunk of `samples`, and whether the texts matched.
double chunk_texts_cpu(const std::vector<float>& samples, bool before, std::vector<std::string>* texts) {
  const std::size_t chunk = channel_count * lexaro::audio::rec_chunk_frames;
  const double t0 = thread_now();
  std::size_t bytes = 0;
  for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
    const std::span<const float> part(samples.data() + at, chunk);
    std::string text =
        before ? chunk_text_before(part) : lexaro::audio::rec_chunk_json(part, channel_count, sample_rate);
    bytes += text.size();
    if (texts && texts->size() < 4) texts->push_back(std::move(text));
  }
  const double cpu = thread_now() - t0;
  const double minutes = static_cast<double>(samples.size()) / channel_count / sample_rate / 60;
  return bytes > 0 ? cpu / minutes : 0;
}

void chunk_text_pairs(const std::vector<float>& floats, const std::vector<float>& s16) {
  std::printf(
      "one chunk's text (%zu samples), before and now in pairs run in turn (now also without AVX2,\n"
      "as on a processor that lacks it), CPU ms per minute:\n",
      static_cast<std::size_t>(channel_count * lexaro::audio::rec_chunk_frames));
  std::printf("%-10s %12s %12s %12s %14s  %s\n", "input", "before", "now", "now/before", "now, no AVX2",
              "load average");
  for (const auto* input : {&s16, &floats}) {
    std::vector<double> before, now, ratio, plain;
    for (int pair = 0; pair < 5; ++pair) {
      std::vector<std::string> a, b, c;
      const double x = chunk_texts_cpu(*input, true, &a);
      const double y = chunk_texts_cpu(*input, false, &b);
      setenv("LEXARO_NO_AVX2", "1", 1);
      const double z = chunk_texts_cpu(*input, false, &c);
      unsetenv("LEXARO_NO_AVX2");
      if (a != b || a != c) {
        std::printf("  the texts differ\n");
        std::exit(1);
      }
      before.push_back(x * 1000);
      now.push_back(y * 1000);
      ratio.push_back(y / x);
      plain.push_back(z * 1000);
    }
    std::printf("%-10s %12.1f %12.1f %12.3f %14.1f  %s\n", input == &s16 ? "s16le" : "float32le",
                median(before), median(now), median(ratio), median(plain), load_average().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!(minutes > 0)) {
    std::fprintf(stderr, "usage: capture_bench [minutes] [rounds]\n");
    return 2;
  }
  TempDir config;
  EnvVar config_dir("LEXARO_CONFIG_DIR", config.path().string());
  PulseDaemon pulse;
  const auto s16 = pulse.pipe_source("bench_s16", "s16le", sample_rate, channel_count, "Bench s16");
  const auto f32 = pulse.pipe_source("bench_f32", "float32le", sample_rate, channel_count, "Bench f32");
  const std::vector<float> samples = input_samples(minutes);
  const std::size_t frames = samples.size() / channel_count;

  std::printf("capture of %.1f min of %u Hz stereo from a pipe source, median of %d rounds\n", minutes,
              sample_rate, rounds);
  std::printf("load average %s\n", load_average().c_str());
  std::printf("%-10s %-8s %11s %14s %13s %13s %13s %12s %12s %11s %11s\n", "input", "emitter", "x real time",
              "capture ms/min", "events ms/min", "both ms/min", "writer ms/min", "pulse ms/min", "all ms/min",
              "wakes/min", "frames lost");
  struct Row {
    const char* name;
    const PulseDaemon::PipeSource* source;
    bool s16;
    bool json;
  };
  const Row rows[] = {{"s16le", &s16, true, false},
                      {"s16le", &s16, true, true},
                      {"float32le", &f32, false, false},
                      {"float32le", &f32, false, true}};
  for (const Row& row : rows) {
    const std::vector<unsigned char> bytes = as_bytes(samples, row.s16);
    std::vector<double> speed, capture, events, both, writer, pulse, all, wakes;
    std::uint64_t lost = 0;
    for (int i = 0; i < rounds; ++i) {
      const std::string device = std::string("pulse:bench_") + (row.s16 ? "s16" : "f32");
      const Run r = measure(device, row.source->fifo, config / "recordings", bytes, frames, row.json);
      if (!r.ok) return 1;
      const double recorded = static_cast<double>(r.frames) / sample_rate / 60;
      speed.push_back(recorded * 60 / r.wall);
      capture.push_back(r.capture_cpu * 1000 / recorded);
      events.push_back(r.events_cpu * 1000 / recorded);
      both.push_back((r.capture_cpu + r.events_cpu) * 1000 / recorded);
      writer.push_back(r.writer_cpu * 1000 / recorded);
      pulse.push_back(r.pulse_cpu * 1000 / recorded);
      all.push_back((r.capture_cpu + r.events_cpu + r.writer_cpu + r.pulse_cpu) * 1000 / recorded);
      wakes.push_back(r.capture_wakes / recorded);
      if (r.frames < frames) lost += frames - r.frames;
    }
    std::printf("%-10s %-8s %11.1f %14.1f %13.1f %13.1f %13.1f %12.1f %11.1f %11.0f %11llu\n", row.name,
                row.json ? "window" : "none", median(speed), median(capture), median(events), median(both),
                median(writer), median(pulse), median(all), median(wakes),
                static_cast<unsigned long long>(lost));
  }
  std::printf("load average %s\n", load_average().c_str());
  chunk_text_pairs(samples, s16_values(samples));
  return 0;
}
