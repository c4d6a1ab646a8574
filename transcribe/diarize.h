#pragma once
// Speaker separation: labels segments "Speaker 1", "Speaker 2", ... in order of first appearance,
// from eight acoustic features per segment and agglomerative clustering.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "transcribe/whisper.h"

namespace lexaro::transcribe {

struct SegmentDto;

// Clusters at most this far apart are one speaker. 0.75 put every two-voice recording we tried
// (two LibriVox/CMU readers, espeak-ng male and female, flite awb/rms and slt) under one label;
// those split correctly from 0.25 to 0.35, while clips of one voice stayed within 0.32.
inline constexpr float speaker_merge_threshold = 0.30f;

struct SpeakerFeatures {
  std::array<float, 4> bands{};  // share of magnitude below 500 Hz, 500-1500, 1500-4000, 4000 up
  float pitch = 0;               // 0 (70 Hz) to 1 (400 Hz), over voiced frames
  float voiced = 0;              // fraction of analysed frames with a pitch
  float centroid = 0;            // spectral centroid / 8000 Hz
  float zcr = 0;                 // zero crossings per sample pair

  friend bool operator==(const SpeakerFeatures&, const SpeakerFeatures&) = default;
};

// Seconds on the samples' time line.
struct SegmentTimes {
  double start = 0;
  double end = 0;
};

// Features of samples[start * 16000, end * 16000); fewer than 512 samples give fixed defaults.
SpeakerFeatures speaker_features(std::span<const float> samples, double start, double end);

// Weighted distance between two feature vectors.
float speaker_distance(const SpeakerFeatures& u, const SpeakerFeatures& v);

// Merges the closest pair of clusters while its distance is at most `threshold`; answers one
// speaker number per input, 1 for the first, numbered by first appearance: {A, B, A} -> {1, 2, 1}.
std::vector<std::size_t> cluster_speakers(std::span<const SpeakerFeatures> features,
                                          float threshold = speaker_merge_threshold);

// "Speaker N" per segment; one segment is "Speaker 1" without analysis, none gives none.
std::vector<std::string> speaker_labels(std::span<const float> samples,
                                        std::span<const SegmentTimes> segments);

// Features of segments computed on a thread of its own as the segments become known, while the
// samples are complete already (the file job adds each segment as the recogniser finishes it), so
// that labelling the finished list has little left to do. The samples must outlive it.
class SpeakerAnalysis {
 public:
  explicit SpeakerAnalysis(std::span<const float> samples);
  ~SpeakerAnalysis();  // stops after the segment at hand
  SpeakerAnalysis(const SpeakerAnalysis&) = delete;
  SpeakerAnalysis& operator=(const SpeakerAnalysis&) = delete;

  // The next segment of the list; never waits for the analysis. Any thread may call it.
  void add(SegmentTimes segment) noexcept;

  // The same labels as speaker_labels: features of a segment added at the same place with the
  // same times are taken over, the others are computed here. Ends the analysis.
  std::vector<std::string> labels(std::span<const SegmentTimes> segments);

 private:
  void stop_worker();

  struct State;
  std::unique_ptr<State> state_;
  std::thread worker_;
};

// Sets every segment's speaker from 16 kHz mono samples; speakers set before are replaced.
void diarize(std::span<const float> samples, std::vector<Segment>& segments);
void diarize(std::span<const float> samples, std::vector<SegmentDto>& segments);
void diarize(SpeakerAnalysis& analysis, std::vector<Segment>& segments);

}  // namespace lexaro::transcribe
