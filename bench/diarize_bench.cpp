// Speaker separation of one hour of speech-like sound in 1-second segments: prints the time of the
// features and of the clustering separately. Usage: diarize_bench [minutes]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include "transcribe/diarize.h"

namespace {

using lexaro::transcribe::SpeakerFeatures;
constexpr int kRate = 16000;

// Two talkers taking turns every 20 s: harmonics of a 110 Hz or 210 Hz voice with a little
// vibrato, syllables at about 4 per second, short pauses and a noise floor.
std::vector<float> conversation(int seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds) * kRate);
  std::mt19937 gen(42);
  std::normal_distribution<float> hiss(0.0f, 0.003f);
  double phase = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const bool second = static_cast<long>(t / 20) % 2 == 1;
    const double f0 = (second ? 210.0 : 110.0) * (1 + 0.03 * std::sin(2 * std::numbers::pi * 5 * t));
    phase += 2 * std::numbers::pi * f0 / kRate;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h * (second && h > 4 ? 1.6 : 1.0);
    const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t));
    const bool pause = std::fmod(t, 7.0) > 6.4;
    s[i] = static_cast<float>(pause ? 0.0 : 0.15 * v * syllable) + hiss(gen);
  }
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int seconds = minutes * 60;
  const std::vector<float> samples = conversation(seconds);

  auto start = std::chrono::steady_clock::now();
  std::vector<SpeakerFeatures> features;
  features.reserve(static_cast<std::size_t>(seconds));
  for (int i = 0; i < seconds; ++i)
    features.push_back(lexaro::transcribe::speaker_features(samples, i, i + 1));
  const double feature_time = seconds_since(start);

  start = std::chrono::steady_clock::now();
  const std::vector<std::size_t> speakers = lexaro::transcribe::cluster_speakers(features);
  const double cluster_time = seconds_since(start);

  const std::set<std::size_t> distinct(speakers.begin(), speakers.end());
  std::printf("diarize: %d min of audio, %d segments of 1 s\n", minutes, seconds);
  std::printf("  features:   %8.3f s  (%.1f us per segment)\n", feature_time, feature_time * 1e6 / seconds);
  std::printf("  clustering: %8.3f s  (%zu speakers)\n", cluster_time, distinct.size());
  std::printf("  total:      %8.3f s\n", feature_time + cluster_time);
  return 0;
}
