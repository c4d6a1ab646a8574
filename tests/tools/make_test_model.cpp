// Writes a Whisper model in whisper.cpp's legacy ggml format whose decoder always transcribes
// "Hello world.", so tests and benchmarks can run real inference without downloaded weights.
//
// The encoder has random weights and runs in full. In the decoder every residual branch writes
// zero except block 0's MLP, which maps the current token to the next one of a fixed chain:
//   <|startoftranscript|> -> <|0.00|>, <|notimestamps|> -> "Hello", <|0.00|> -> "Hello",
//   "Hello" -> " world" -> "." -> <|endoftext|>
// Each chain token's embedding row (tied with the output projection) is e_k + e_{8+k}: dimension k
// is its input code, 8+k its output code.

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int vocab_size = 51864;  // English-only layout
constexpr int eot = 50256;
constexpr int sot = 50257;
constexpr int no_timestamps = 50362;
constexpr int timestamp_begin = 50363;

constexpr int audio_ctx = 1500;
constexpr int text_ctx = 448;
constexpr int mel_count = 80;
constexpr int layer_count = 4;  // 4 encoder layers: whisper.cpp reports the model as "tiny"
constexpr int output_code = 8;
constexpr uint64_t model_seed = 0x1e4a7a0d5eedULL;

struct Dims {
  int width;
  int heads;
};

class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& word : s_) word = splitmix64(seed);
  }

  // Uniform on [-a, a) with a = sd * sqrt(3), which has standard deviation sd.
  float uniform(double sd) {
    const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    return static_cast<float>((2.0 * u - 1.0) * sd * std::sqrt(3.0));
  }

 private:
  static uint64_t splitmix64(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // xoshiro256**
  uint64_t next() {
    const uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  uint64_t s_[4];
};

// IEEE binary16, rounding to nearest even.
uint16_t to_f16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t abs = bits & 0x7fffffffu;
  if (abs > 0x7f800000u) return sign | 0x7e00u;   // NaN
  if (abs >= 0x477ff000u) return sign | 0x7c00u;  // >= 65520 rounds to infinity
  if (abs >= 0x38800000u) {                       // normal half
    uint32_t half = ((abs >> 23) - 112) << 10 | (abs >> 13 & 0x3ffu);
    const uint32_t rest = abs & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // a carry moves into the exponent
    return static_cast<uint16_t>(sign | half);
  }
  if (abs < 0x33000000u) return sign;  // at or below half the smallest subnormal
  const uint32_t mantissa = (abs & 0x7fffffu) | 0x800000u;
  const uint32_t shift = 126 - (abs >> 23);  // 14..24
  uint32_t half = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1);
  const uint32_t tie = 1u << (shift - 1);
  if (rest > tie || (rest == tie && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

// librosa.filters.mel(sr=16000, n_fft=400, n_mels=80) with its defaults: Slaney mel scale, norm='slaney'.
std::vector<std::vector<double>> mel_filterbank() {
  constexpr double sample_rate = 16000.0;
  constexpr int fft_size = 400;
  constexpr int bins = fft_size / 2 + 1;
  constexpr double linear_step = 200.0 / 3.0;  // Hz per mel below 1 kHz
  constexpr double log_start_hz = 1000.0;
  constexpr double log_start_mel = log_start_hz / linear_step;
  const double log_step = std::log(6.4) / 27.0;

  auto hz_to_mel = [&](double hz) {
    return hz >= log_start_hz ? log_start_mel + std::log(hz / log_start_hz) / log_step : hz / linear_step;
  };
  auto mel_to_hz = [&](double mel) {
    return mel >= log_start_mel ? log_start_hz * std::exp(log_step * (mel - log_start_mel))
                                : mel * linear_step;
  };

  const double top_mel = hz_to_mel(sample_rate / 2);
  std::vector<double> edges(mel_count + 2);
  for (int i = 0; i < mel_count + 2; ++i) edges[i] = mel_to_hz(top_mel * i / (mel_count + 1));

  std::vector<std::vector<double>> filters(mel_count, std::vector<double>(bins));
  for (int m = 0; m < mel_count; ++m) {
    const double lo = edges[m], centre = edges[m + 1], hi = edges[m + 2];
    const double norm = 2.0 / (hi - lo);
    for (int k = 0; k < bins; ++k) {
      const double hz = k * sample_rate / fft_size;
      const double rising = (hz - lo) / (centre - lo);
      const double falling = (hi - hz) / (hi - centre);
      filters[m][k] = std::max(0.0, std::min(rising, falling)) * norm;
    }
  }
  return filters;
}

class ModelWriter {
 public:
  explicit ModelWriter(std::ofstream& out) : out_(out) {}

  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }

  void u32(uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out_.write(b, 4);
  }

  void bytes(std::string_view s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }

  // shape is in PyTorch order (outermost first); the file stores it innermost first.
  void tensor(const std::string& name, const std::vector<int>& shape, const std::vector<float>& data,
              bool f16) {
    i32(static_cast<int32_t>(shape.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    for (const int d : std::vector<int>(shape.rbegin(), shape.rend())) i32(d);
    bytes(name);
    std::string buf;
    buf.reserve(data.size() * (f16 ? 2 : 4));
    for (float v : data) {
      const uint32_t bits = f16 ? to_f16(v) : std::bit_cast<uint32_t>(v);
      buf.push_back(static_cast<char>(bits));
      buf.push_back(static_cast<char>(bits >> 8));
      if (!f16) {
        buf.push_back(static_cast<char>(bits >> 16));
        buf.push_back(static_cast<char>(bits >> 24));
      }
    }
    bytes(buf);
  }

 private:
  std::ofstream& out_;
};

void write_model(std::ofstream& out, const Dims& dims) {
  const int d = dims.width;
  ModelWriter w(out);
  Rng rng(model_seed);

  auto random = [&](size_t n, double sd) {
    std::vector<float> v(n);
    for (auto& x : v) x = rng.uniform(sd);
    return v;
  };
  auto filled = [](size_t n, float value) { return std::vector<float>(n, value); };
  const size_t dd = static_cast<size_t>(d) * d;

  w.u32(0x67676d6c);  // "ggml"
  for (int v : {vocab_size, audio_ctx, d, dims.heads, layer_count, text_ctx, d, dims.heads, layer_count,
                mel_count, 1 /* f16 */})
    w.i32(v);

  const auto filters = mel_filterbank();
  w.i32(static_cast<int32_t>(filters.size()));
  w.i32(static_cast<int32_t>(filters[0].size()));
  for (const auto& row : filters)
    for (double v : row) w.u32(std::bit_cast<uint32_t>(static_cast<float>(v)));

  // Single bytes (so " " and "." exist, as whisper.cpp's logit filters expect) and two words.
  std::vector<std::string> vocab;
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, static_cast<char>(b));
  vocab.emplace_back("Hello");
  vocab.emplace_back(" world");
  constexpr int hello = 256, world = 257, dot = '.';
  w.i32(static_cast<int32_t>(vocab.size()));
  for (const auto& word : vocab) {
    w.i32(static_cast<int32_t>(word.size()));
    w.bytes(word);
  }

  // Encoder: random, but LayerNorms keep the activations in range.
  w.tensor("encoder.positional_embedding", {audio_ctx, d}, random(size_t{audio_ctx} * d, 0.02), false);
  w.tensor("encoder.conv1.weight", {d, mel_count, 3}, random(size_t{mel_count} * d * 3, 0.05), true);
  w.tensor("encoder.conv1.bias", {d, 1}, filled(d, 0), false);
  w.tensor("encoder.conv2.weight", {d, d, 3}, random(dd * 3, 0.05), true);
  w.tensor("encoder.conv2.bias", {d, 1}, filled(d, 0), false);
  for (int i = 0; i < layer_count; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i) + ".";
    w.tensor(p + "attn_ln.weight", {d}, filled(d, 1), false);
    w.tensor(p + "attn_ln.bias", {d}, filled(d, 0), false);
    w.tensor(p + "attn.query.weight", {d, d}, random(dd, 0.05), true);
    w.tensor(p + "attn.query.bias", {d}, filled(d, 0), false);
    w.tensor(p + "attn.key.weight", {d, d}, random(dd, 0.05), true);
    w.tensor(p + "attn.value.weight", {d, d}, random(dd, 0.05), true);
    w.tensor(p + "attn.value.bias", {d}, filled(d, 0), false);
    w.tensor(p + "attn.out.weight", {d, d}, random(dd, 0.05), true);
    w.tensor(p + "attn.out.bias", {d}, filled(d, 0), false);
    w.tensor(p + "mlp_ln.weight", {d}, filled(d, 1), false);
    w.tensor(p + "mlp_ln.bias", {d}, filled(d, 0), false);
    w.tensor(p + "mlp.0.weight", {4 * d, d}, random(4 * dd, 0.05), true);
    w.tensor(p + "mlp.0.bias", {4 * d}, filled(4 * d, 0), false);
    w.tensor(p + "mlp.2.weight", {d, 4 * d}, random(4 * dd, 0.05), true);
    w.tensor(p + "mlp.2.bias", {d}, filled(d, 0), false);
  }
  w.tensor("encoder.ln_post.weight", {d}, filled(d, 1), false);
  w.tensor("encoder.ln_post.bias", {d}, filled(d, 0), false);

  constexpr std::array chain = {sot, no_timestamps, timestamp_begin, hello, world, dot, eot};
  static_assert(chain.size() <= output_code, "input and output codes must not overlap");
  const std::map<int, int> next = {{sot, timestamp_begin}, {no_timestamps, hello}, {timestamp_begin, hello},
                                   {hello, world},         {world, dot},           {dot, eot}};
  std::map<int, int> code;
  for (size_t k = 0; k < chain.size(); ++k) code[chain[k]] = static_cast<int>(k);

  w.tensor("decoder.positional_embedding", {text_ctx, d}, filled(size_t{text_ctx} * d, 0), false);
  auto embedding = random(size_t{vocab_size} * d, 0.01);
  for (const auto& [token, k] : code) {
    float* row = &embedding[static_cast<size_t>(token) * d];
    std::fill(row, row + d, 0.0f);
    row[k] = 1.0f;
    row[output_code + k] = 1.0f;
  }
  w.tensor("decoder.token_embedding.weight", {vocab_size, d}, embedding, true);

  // LayerNorm of a chain row puts (1 - mean) / std on its input code; a hidden unit with bias -3
  // fires on that alone, and the others stay near gelu(-3) ~ 0.
  const double mean = 2.0 / d;
  const double sd = std::sqrt(2.0 / d - mean * mean + 1e-5);  // whisper.cpp's LayerNorm eps
  const double gate = (1.0 - mean) / sd - 3.0;
  const double gelu = 0.5 * gate * (1.0 + std::erf(gate / std::sqrt(2.0)));
  for (int i = 0; i < layer_count; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i) + ".";
    for (const std::string a : {"attn", "cross_attn"}) {
      w.tensor(p + a + "_ln.weight", {d}, filled(d, 1), false);
      w.tensor(p + a + "_ln.bias", {d}, filled(d, 0), false);
      w.tensor(p + a + ".query.weight", {d, d}, random(dd, 0.05), true);
      w.tensor(p + a + ".query.bias", {d}, filled(d, 0), false);
      w.tensor(p + a + ".key.weight", {d, d}, random(dd, 0.05), true);
      w.tensor(p + a + ".value.weight", {d, d}, random(dd, 0.05), true);
      w.tensor(p + a + ".value.bias", {d}, filled(d, 0), false);
      // The attention is computed, but its branch adds nothing to the residual.
      w.tensor(p + a + ".out.weight", {d, d}, filled(dd, 0), true);
      w.tensor(p + a + ".out.bias", {d}, filled(d, 0), false);
    }
    w.tensor(p + "mlp_ln.weight", {d}, filled(d, 1), false);
    w.tensor(p + "mlp_ln.bias", {d}, filled(d, 0), false);
    auto up = filled(4 * dd, 0);
    auto up_bias = filled(4 * d, 0);
    auto down = filled(4 * dd, 0);
    if (i == 0) {
      std::fill(up_bias.begin(), up_bias.end(), -10.0f);  // unused hidden units stay off
      const size_t hidden = 4 * static_cast<size_t>(d);
      for (const auto& [token, successor] : next) {
        const int k = code.at(token);
        const int k2 = code.at(successor);
        up[static_cast<size_t>(k) * d + k] = 1.0f;
        up_bias[k] = -3.0f;
        // Rewrites the residual e_k + e_{8+k} into 2 e_{8+k2}: the successor's output code.
        down[(output_code + k2) * hidden + k] += static_cast<float>(2.0 / gelu);
        down[(output_code + k) * hidden + k] += static_cast<float>(-1.0 / gelu);
        down[k * hidden + k] += static_cast<float>(-1.0 / gelu);
      }
    }
    w.tensor(p + "mlp.0.weight", {4 * d, d}, up, true);
    w.tensor(p + "mlp.0.bias", {4 * d}, up_bias, false);
    w.tensor(p + "mlp.2.weight", {d, 4 * d}, down, true);
    w.tensor(p + "mlp.2.bias", {d}, filled(d, 0), false);
  }
  // Scale 4 makes the chosen token's logit about 4 sqrt(d), far above every other token's.
  w.tensor("decoder.ln.weight", {d}, filled(d, 4), false);
  w.tensor("decoder.ln.bias", {d}, filled(d, 0), false);
}

constexpr std::string_view usage_text = "usage: lexaro_make_test_model --size small|tiny OUT.bin\n";

struct Options {
  Dims dims;
  std::filesystem::path out;
};

std::optional<Options> parse(int argc, char** argv) {
  std::optional<Dims> dims;
  std::optional<std::filesystem::path> out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--size") {
      if (++i == argc) {
        std::cerr << "lexaro_make_test_model: --size needs a value\n";
        return std::nullopt;
      }
      const std::string_view size = argv[i];
      if (size == "small") {
        dims = Dims{64, 1};
      } else if (size == "tiny") {
        dims = Dims{384, 6};  // the real tiny model's width and heads
      } else {
        std::cerr << "lexaro_make_test_model: unknown size '" << size << "' (small or tiny)\n";
        return std::nullopt;
      }
    } else if (arg.starts_with("-") || out) {
      std::cerr << "lexaro_make_test_model: unexpected argument '" << arg << "'\n";
      return std::nullopt;
    } else {
      out = std::filesystem::path(arg);
    }
  }
  if (!dims || !out) {
    std::cerr << "lexaro_make_test_model: " << (dims ? "OUT.bin" : "--size") << " is missing\n";
    return std::nullopt;
  }
  return Options{*dims, *out};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << usage_text;
    return 2;
  }

  // Written beside the target and renamed, so an interrupted run never leaves a partial model.
  auto tmp = options->out;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::cerr << "lexaro_make_test_model: cannot create " << tmp.string() << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
    write_model(out, options->dims);
    out.close();
    if (!out) {
      std::cerr << "lexaro_make_test_model: writing " << tmp.string() << " failed\n";
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, options->out, ec);
  if (ec) {
    std::cerr << "lexaro_make_test_model: cannot rename " << tmp.string() << " to " << options->out.string()
              << ": " << ec.message() << "\n";
    std::filesystem::remove(tmp, ec);
    return 1;
  }
  return 0;
}
