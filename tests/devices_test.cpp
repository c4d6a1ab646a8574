/*
 * Checks how captured audio becomes float samples, how input devices are named and chosen, and how
 * stream failures reach the user. The first half calls pure helpers with literal values: sample
 * conversion, device ids, list building and error mapping. The second half drives a PulseAudio
 * daemon, where pipe sources supply known bytes, a stream pushes converted blocks into a channel,
 * and the test reads the other end. An error slot shared between the test and the stream carries
 * failures that happen after opening succeeded.
 */
#include "audio/devices.h"

#include <gtest/gtest.h>
#include <pulse/def.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/pulse_fixture.h"

namespace {

using namespace lexaro::audio;
using lexaro::make_channel;
using lexaro::testing::EnvVar;
using lexaro::testing::feed_fifo;
using lexaro::testing::PulseDaemon;

// User-facing wording, compared by content against open errors, slot text and captured stderr, so
// a change to the message must be made here too.
constexpr const char* host_gone =
    "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
constexpr const char* device_gone =
    "The requested audio device is not available. It may have been disconnected.";

// T must be as wide as one stored sample, because the converter gets only a byte count. The 24-bit
// formats therefore use 32-bit words here, not three-byte groups.
template <class T>
std::vector<float> convert(SampleFormat f, std::vector<T> v) {
  return convert_samples(f, v.data(), v.size() * sizeof(T));
}

// Integer formats scale by half their range, so the minimum lands exactly on -1 and the maximum
// falls just short of 1: for i8, 127 / 128 = 0.9921875. Unsigned formats are first centred on
// their midpoint, so u8 128 gives 0.
TEST(SampleConversion, EveryFormatRow) {
  EXPECT_EQ(convert<std::int8_t>(SampleFormat::i8, {-128, 0, 127}),
            (std::vector<float>{-1.0f, 0.0f, 0.9921875f}));
  EXPECT_EQ(convert<std::int16_t>(SampleFormat::i16, {-32768, 0, 32767}),
            (std::vector<float>{-1.0f, 0.0f, 0.999969482421875f}));
  // Sign-extended words and words whose top byte is zero read the same.
  EXPECT_EQ(convert<std::uint32_t>(SampleFormat::i24, {0xFF800000u, 0x00800000u, 0x007FFFFFu, 0x00000001u}),
            (std::vector<float>{-1.0f, -1.0f, 8388607.0f / 8388608.0f, 0x1p-23f}));
  // A float has 24 significant bits, so 2147483647 / 2147483648 rounds up to exactly 1.0f. The
  // other 32-bit and 64-bit integer maxima do the same, while 24-bit and narrower ones stay below
  // 1.
  EXPECT_EQ(convert<std::int32_t>(SampleFormat::i32,
                                  {std::numeric_limits<std::int32_t>::min(), 2147483647, 1 << 30}),
            (std::vector<float>{-1.0f, 1.0f, 0.5f}));
  EXPECT_EQ(convert<std::int64_t>(SampleFormat::i64, {std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::int64_t>::max()}),
            (std::vector<float>{-1.0f, 1.0f}));
  EXPECT_EQ(convert<std::uint8_t>(SampleFormat::u8, {0, 128, 255}),
            (std::vector<float>{-1.0f, 0.0f, 0.9921875f}));
  EXPECT_EQ(convert<std::uint16_t>(SampleFormat::u16, {0, 32768, 65535}),
            (std::vector<float>{-1.0f, 0.0f, 0.999969482421875f}));
  EXPECT_EQ(convert<std::uint32_t>(SampleFormat::u24, {0, 8388608, 16777215}),
            (std::vector<float>{-1.0f, 0.0f, 8388607.0f / 8388608.0f}));
  EXPECT_EQ(convert<std::uint32_t>(SampleFormat::u32, {0, 2147483648u, 4294967295u}),
            (std::vector<float>{-1.0f, 0.0f, 1.0f}));
  EXPECT_EQ(convert<std::uint64_t>(SampleFormat::u64, {0, 9223372036854775808ull, 18446744073709551615ull}),
            (std::vector<float>{-1.0f, 0.0f, 1.0f}));
  // Float input is neither clamped nor scaled, so values outside -1 to 1 survive.
  EXPECT_EQ(convert<float>(SampleFormat::f32, {2.5f, -7.0f}), (std::vector<float>{2.5f, -7.0f}));
  const auto nan = convert<float>(SampleFormat::f32, {std::numeric_limits<float>::quiet_NaN()});
  // NaN never compares equal to itself, so this case needs a size check and isnan instead of a
  // vector comparison.
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_TRUE(std::isnan(nan[0]));
  // Narrowing to float turns 1e300, far beyond the float range, into infinity.
  const auto wide = convert<double>(SampleFormat::f64, {1e300, 0.1, -2.0});
  EXPECT_EQ(wide, (std::vector<float>{std::numeric_limits<float>::infinity(), 0.1f, -2.0f}));
}

TEST(SampleConversion, ReadsUnalignedBuffersAndIgnoresAPartialSample) {
  // One lead byte puts the samples at an odd offset, four bytes hold two i16 values, and one
  // trailing byte makes half a sample. Converting 5 bytes must yield 5 / 2 = 2 samples, with 16384
  // / 32768 = 0.5 as the second.
  unsigned char bytes[1 + 2 * 2 + 1] = {};
  const std::int16_t v[2] = {-32768, 16384};
  std::memcpy(bytes + 1, v, sizeof v);
  EXPECT_EQ(convert_samples(SampleFormat::i16, bytes + 1, 5), (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_TRUE(convert_samples(SampleFormat::f32, bytes, 0).empty());
}

TEST(DeviceIds, TextFormAndReading) {
  EXPECT_EQ(device_id_text("alsa_input.usb"), "pulse:alsa_input.usb");
  struct Case {
    const char* text;
    std::optional<std::string> endpoint;
  };
  // The split is at the first colon, so later colons belong to the endpoint, and the prefix
  // matches in either letter case. An empty endpoint is still a parsed id, distinct from nullopt,
  // which marks text that is not an id at all. Leading spaces are not trimmed.
  for (const Case& c : std::vector<Case>{{"pulse:a", "a"},
                                         {"PuLsE:a:b:c", "a:b:c"},
                                         {"pulse:", ""},
                                         {"pulse", std::nullopt},
                                         {"pulsex:a", std::nullopt},
                                         {"wasapi:a", std::nullopt},
                                         {" pulse:a", std::nullopt},
                                         {"Microphone", std::nullopt}})
    EXPECT_EQ(read_device_id(c.text), c.endpoint) << c.text;
}

TEST(DeviceList, DropsRepeatedIdsAndRenamesRepeatedNamesInIdOrder) {
  std::vector<InputDevice> entries;
  // Entries lacking an id or a name do not reach the list, and the second "a" loses to the first,
  // so "Again" disappears.
  for (const HostDevice& d : std::vector<HostDevice>{{"b", "Microphone"},
                                                     {"a", "Microphone"},
                                                     {std::nullopt, "Lost"},
                                                     {"x", std::nullopt},
                                                     {"c", "Microphone"},
                                                     {"a", "Again"},
                                                     {"d", "Microphone (2)"},
                                                     {"e", "Line"}})
    if (auto e = input_device_entry(d)) entries.push_back(*e);
  const auto list = unique_input_devices(entries);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : list) got.emplace_back(d.id, d.name);
  // The list keeps arrival order, but suffixes are handed out in id order: a keeps the plain name,
  // b becomes (2) and c becomes (3). Suffixes are not checked against names already in use, so d's
  // own "Microphone (2)" stays and equals b's new name.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"pulse:b", "Microphone (2)"},
                                                                   {"pulse:a", "Microphone"},
                                                                   {"pulse:c", "Microphone (3)"},
                                                                   {"pulse:d", "Microphone (2)"},
                                                                   {"pulse:e", "Line"}}));
  EXPECT_TRUE(unique_input_devices({}).empty());
}

TEST(StreamErrors, OnlyFatalKindsFillTheSlotAndTheFirstStays) {
  InputErrorSlot slot;
  testing::internal::CaptureStderr();
  // These three kinds leave the stream usable, so they are logged but must not fill the slot.
  on_input_error(slot, {StreamErrorKind::audio_route_changed, std::nullopt});
  on_input_error(slot, {StreamErrorKind::buffer_underrun_or_overrun, std::nullopt});
  on_input_error(slot, {StreamErrorKind::scheduling_priority_refused, std::nullopt});
  EXPECT_EQ(slot.text(), std::nullopt);
  on_input_error(slot, {StreamErrorKind::device_not_available, std::nullopt});
  // The slot already holds the device error, so this later one shows up only in the log.
  on_input_error(slot, {StreamErrorKind::backend_error, std::string("socket closed")});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(slot.text(), device_gone);
  EXPECT_EQ(
      err,
      "[audio] stream error: The audio route changed. The stream was automatically rerouted to a different "
      "device.\n"
      "[audio] stream error: A buffer underrun or overrun occurred.\n"
      "[audio] stream error: Real-time scheduling was refused for the audio thread. Audio may be subject to "
      "increased latency or glitches under load.\n"
      "[audio] stream error: " +
          std::string(device_gone) +
          "\n"
          "[audio] stream error: socket closed\n");
}

TEST(StreamErrors, ServerErrorsMapOntoKinds) {
  struct Case {
    int pa_error;
    StreamErrorKind kind;
  };
  // Losing the source and losing the server are kept apart, since they lead to different messages.
  // PA_ERR_PROTOCOL has no kind of its own and becomes backend_error, whose text is the server
  // library's own description.
  for (const Case& c : std::vector<Case>{{PA_ERR_KILLED, StreamErrorKind::device_not_available},
                                         {PA_ERR_NOENTITY, StreamErrorKind::device_not_available},
                                         {PA_ERR_CONNECTIONREFUSED, StreamErrorKind::host_not_available},
                                         {PA_ERR_CONNECTIONTERMINATED, StreamErrorKind::host_not_available},
                                         {PA_ERR_ACCESS, StreamErrorKind::permission_denied},
                                         {PA_ERR_PROTOCOL, StreamErrorKind::backend_error}})
    EXPECT_EQ(pulse_stream_error(c.pa_error).kind, c.kind) << c.pa_error;
  EXPECT_EQ(display_text(pulse_stream_error(PA_ERR_CONNECTIONREFUSED)), host_gone);
  EXPECT_EQ(display_text(pulse_stream_error(PA_ERR_PROTOCOL)), "Protocol error");
}

TEST(NoSoundServer, ListsNothingAndRefusesToOpen) {
  lexaro::testing::TempDir dir;
  // The path lies inside a fresh temporary directory where no socket exists, so connecting fails
  // whether or not the machine runs a sound server.
  EnvVar server("PULSE_SERVER", "unix:" + (dir / "none").string());
  // An unreachable server makes listing come back empty, whereas opening reports the reason.
  EXPECT_TRUE(list_input_devices().empty());
  auto [tx, rx] = make_channel<std::vector<float>>();
  auto opened = open_input_device("", std::move(tx), std::make_shared<InputErrorSlot>());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), host_gone);
}

TEST(PulseDevices, ListsSourcesButNotMonitorsAndRenamesTwins) {
  PulseDaemon pulse;
  // A null sink brings its own monitor source, speakers.monitor, which must be absent from the
  // list below.
  pulse.load_module({"module-null-sink", "sink_name=speakers"});
  // The twin with the later id is created first, so the expected result separates list order from
  // suffix order.
  pulse.pipe_source("mic_b", "s16le", 48000, 2, "Desk Mic");
  pulse.pipe_source("mic_a", "s16le", 48000, 1, "Desk Mic");
  pulse.load_module({"module-sine-source", "source_name=tone", "rate=48000"});
  const auto list = list_input_devices();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : list) got.emplace_back(d.id, d.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"pulse:mic_b", "Desk Mic (2)"},
                                                                   {"pulse:mic_a", "Desk Mic"},
                                                                   {"pulse:tone", "Sine source at 440 Hz"}}));
}

// Opens `device` and collects converted samples until `count` have arrived.
std::vector<float> capture(const std::string& device, std::size_t count, const PulseDaemon::PipeSource& pipe,
                           const void* bytes, std::size_t size, OpenedDevice* info = nullptr) {
  // The stream is opened before the bytes are written, so there is a receiver when they arrive.
  // Blocks are appended whole, so the result can exceed `count`; after ten seconds it may be
  // shorter, and callers must compare sizes. `opened` is declared after the channel ends, so it is
  // destroyed before the receiver.
  auto [tx, rx] = make_channel<std::vector<float>>();
  auto opened = open_input_device(device, std::move(tx), std::make_shared<InputErrorSlot>());
  if (!opened) {
    ADD_FAILURE() << device << ": " << opened.error();
    return {};
  }
  feed_fifo(pipe.fifo, bytes, size);
  std::vector<float> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The short wait lets the loop look at the deadline again even when no block comes.
  while (got.size() < count && std::chrono::steady_clock::now() < deadline)
    if (auto b = rx.recv_for(std::chrono::milliseconds(100))) got.insert(got.end(), b->begin(), b->end());
  // Only the plain fields are copied out; the stream stays in `opened`. After a failed open,
  // `info` is left as the caller passed it.
  if (info) {
    info->channels = opened->channels;
    info->sample_rate = opened->sample_rate;
    info->format = opened->format;
  }
  return got;
}

TEST(PulseDevices, EachSourceFormatArrivesConverted) {
  PulseDaemon pulse;
  struct Case {
    std::string format;
    std::vector<unsigned char> bytes;
    std::vector<float> expected;
    SampleFormat delivered;
    float tolerance;  // 0: exact (the server passes the samples on untouched)
  };
  // Writes the low `width` bytes of each value, least significant first: 0x7FFFFF with width 3
  // becomes FF FF 7F.
  auto le = [](std::initializer_list<std::uint64_t> values, int width) {
    std::vector<unsigned char> out;
    for (auto v : values)
      for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
  };
  const float third = 0.333333343f;
  // The bit pattern of a value with a full mantissa shows that float samples pass through without
  // rounding.
  std::uint32_t third_bits;
  std::memcpy(&third_bits, &third, 4);
  const std::vector<Case> cases{
      {"u8", {0, 128, 255, 64}, {-1.0f, 0.0f, 0.9921875f, -0.5f}, SampleFormat::u8, 0},
      {"s16le",
       le({0x8000, 0, 0x7FFF, 0x4000}, 2),
       {-1.0f, 0.0f, 0.999969482421875f, 0.5f},
       SampleFormat::i16,
       0},
      {"s24-32le",
       le({0xFF800000, 0, 0x007FFFFF, 0x00400000}, 4),
       {-1.0f, 0.0f, 8388607.0f / 8388608.0f, 0.5f},
       SampleFormat::i24,
       0},
      {"s32le",
       le({0x80000000, 0, 0x7FFFFFFF, 0x40000000}, 4),
       {-1.0f, 0.0f, 1.0f, 0.5f},
       SampleFormat::i32,
       0},
      {"float32le",
       le({0xBF800000, 0, third_bits, 0x3F000000}, 4),
       {-1.0f, 0.0f, third, 0.5f},
       SampleFormat::f32,
       0},
      // Outside the table: the server converts to float for us.
      {"s24le",
       le({0x800000, 0, 0x7FFFFF, 0x400000}, 3),
       {-1.0f, 0.0f, 1.0f, 0.5f},
       SampleFormat::f32,
       1e-6f},
      {"alaw",
       {0x2A, 0xD5, 0xAA, 0xD5},
       {-32256 / 32768.0f, 8 / 32768.0f, 32256 / 32768.0f, 8 / 32768.0f},
       SampleFormat::f32,
       1e-3f},
  };
  // Iterating by reference matters: the index in the source name comes from the element's address
  // within `cases`. Sources from earlier rounds stay loaded, so each needs its own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string name = "src_" + std::to_string(&c - cases.data());
    const auto pipe = pulse.pipe_source(name, c.format, 8000, 1, "Source " + c.format);
    OpenedDevice info;
    const auto got = capture("pulse:" + name, c.expected.size(), pipe, c.bytes.data(), c.bytes.size(), &info);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sample_rate, 8000u);
    EXPECT_EQ(info.format, c.delivered);
    // Stops the test before the loop below could index past the end of `expected`.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The gtest macros guard against a dangling else, so this if/else needs no braces.
      if (c.tolerance == 0)
        EXPECT_EQ(got[i], c.expected[i]) << i;
      else
        EXPECT_NEAR(got[i], c.expected[i], c.tolerance) << i;
    }
  }
}

TEST(PulseDevices, ChoosesByIdByNameOrTheDefault) {
  PulseDaemon pulse;
  const auto first = pulse.pipe_source("first", "s16le", 16000, 2, "First Mic");
  const auto second = pulse.pipe_source("second", "s16le", 8000, 1, "Second Mic");
  pulse.pactl({"set-default-source", "second"});
  const std::int16_t frame[2] = {16384, -16384};
  OpenedDevice info;

  // Two bytes are one mono sample. The samples are ignored here, since the 8000 Hz rate alone
  // tells the second source from the first.
  capture("", 1, second, frame, 2, &info);
  EXPECT_EQ(info.sample_rate, 8000u) << "none: the default source";
  // Four bytes make one stereo frame, which arrives interleaved as left 0.5, right -0.5.
  EXPECT_EQ(capture("First Mic", 2, first, frame, 4, &info), (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(capture("PULSE:first", 2, first, frame, 4, &info), (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(info.sample_rate, 16000u);

  // Loaded so that the monitor really exists; its refusal below is then a rule and not just a
  // missing source.
  pulse.load_module({"module-null-sink", "sink_name=speakers"});
  // Names match exactly, including case, and a suffixed name counts only if a twin made it
  // necessary. The error repeats the requested text unchanged.
  for (const char* missing :
       {"pulse:nothing", "first mic", "First Mic (2)", "pulse:speakers.monitor", "Monitor of Null Output"}) {
    auto [tx, rx] = make_channel<std::vector<float>>();
    auto opened = open_input_device(missing, std::move(tx), std::make_shared<InputErrorSlot>());
    ASSERT_FALSE(opened) << missing;
    EXPECT_EQ(opened.error(), "Input device not connected: " + std::string(missing));
  }

  // A monitor as default counts as no default at all, and there is no fallback to the two
  // microphones still loaded.
  pulse.pactl({"set-default-source", "speakers.monitor"});
  auto [tx, rx] = make_channel<std::vector<float>>();
  auto opened = open_input_device("", std::move(tx), std::make_shared<InputErrorSlot>());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No default input device");
}

TEST(PulseDevices, UnplugAndServerLossFillTheSlot) {
  PulseDaemon pulse;
  const auto pipe = pulse.pipe_source("mic", "s16le", 8000, 1, "Mic");
  // The test keeps its own reference to the slot so it can read errors reported by the stream
  // after opening.
  auto slot = std::make_shared<InputErrorSlot>();
  auto [tx, rx] = make_channel<std::vector<float>>();
  testing::internal::CaptureStderr();
  auto opened = open_input_device("pulse:mic", std::move(tx), slot);
  ASSERT_TRUE(opened) << opened.error();
  pulse.unload_module(pipe.module);
  // The loss is reported asynchronously, so the slot has to be polled.
  ASSERT_TRUE(lexaro::testing::wait_until([&] { return slot->text().has_value(); }));
  EXPECT_EQ(slot->text(), device_gone);
  opened->stream.reset();
  // The stream's end drops its sender: the data channel closes.
  lexaro::Recv status = lexaro::Recv::empty;
  rx.try_recv(&status);
  EXPECT_EQ(status, lexaro::Recv::disconnected);

  pulse.pipe_source("mic2", "s16le", 8000, 1, "Mic");
  // A new slot is needed because the first one keeps its original error.
  auto slot2 = std::make_shared<InputErrorSlot>();
  auto [tx2, rx2] = make_channel<std::vector<float>>();
  auto opened2 = open_input_device("pulse:mic2", std::move(tx2), slot2);
  ASSERT_TRUE(opened2) << opened2.error();
  pulse.kill_hard();
  ASSERT_TRUE(lexaro::testing::wait_until([&] { return slot2->text().has_value(); }));
  EXPECT_EQ(slot2->text(), host_gone);
  const std::string err = testing::internal::GetCapturedStderr();
  // Searching for each line, not comparing the whole text, tolerates other output written during
  // the capture.
  EXPECT_NE(err.find("[audio] stream error: " + std::string(device_gone) + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[audio] stream error: " + std::string(host_gone) + "\n"), std::string::npos) << err;
}

}  // namespace
