// Times whisper.cpp's tokenizer on initial prompts as the runs bound them, against the same prompts
// unbounded (up to sizes that still finish). Prints figures only.
//
// usage: prompt_bench [MODEL.bin]   (default: the build's ggml-test-tiny.bin, whose vocabulary of
// single bytes is the tokenizer's worst case: every word is matched one byte at a time)

#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "transcribe/whisper.h"

namespace {

void quiet_log(ggml_log_level, const char*, void*) {}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// This thread's processor time in milliseconds: the figure holds on a busy machine too.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Best of three, in milliseconds of processor time; the token count through `tokens`.
double tokenize_ms(whisper_context* ctx, const std::string& text, int& tokens) {
  std::vector<whisper_token> out(text.size() + 16);
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const double start = cpu_ms();
    tokens = whisper_tokenize(ctx, text.c_str(), out.data(), static_cast<int>(out.size()));
    best = std::min(best, cpu_ms() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string model = argc > 1 ? argv[1] : LEXARO_BENCH_MODEL;
  whisper_log_set(quiet_log, nullptr);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), params);
  if (ctx == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", model.c_str());
    return 1;
  }
  const std::string euro = "\xE2\x82\xAC";
  struct Prompt {
    const char* name;
    std::string text;
    bool unbounded;  // also timed as given
  };
  const std::vector<Prompt> prompts = {
      {"one word of 1,000 bytes", std::string(1000, 'x'), true},
      {"one word of 3,000 bytes", std::string(3000, 'x'), true},
      {"one word of 100,000 bytes", std::string(100000, 'x'), false},
      {"words of 256 bytes, 100,000 in all", repeat(std::string(255, 'x') + " ", 391), false},
      {"a run of 100,000 spaces", "a" + std::string(100000, ' ') + "b", false},
      {"100,000 bytes of euro signs", repeat(euro, 33333), false},
      {"ordinary text, 100,000 bytes", repeat("The quick brown fox jumps over the lazy dog. ", 2223), false},
  };
  std::printf("%-38s %10s %10s %8s %12s\n", "prompt", "bytes", "bounded", "tokens", "cpu ms");
  for (const Prompt& p : prompts) {
    const std::string bounded = lexaro::transcribe::bound_initial_prompt(p.text);
    int tokens = 0;
    const double ms = tokenize_ms(ctx, bounded, tokens);
    std::printf("%-38s %10zu %10zu %8d %12.3f\n", p.name, p.text.size(), bounded.size(), tokens, ms);
    if (p.unbounded) {
      const double raw = tokenize_ms(ctx, p.text, tokens);
      std::printf("%-38s %10zu %10s %8d %12.3f\n", "  (unbounded)", p.text.size(), "-", tokens, raw);
    }
  }
  whisper_free(ctx);
  return 0;
}
