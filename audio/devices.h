#pragma once
// Capture from the sound server (PulseAudio, also PipeWire's PulseAudio service): input devices,
// device ids, sample conversion to 32-bit float, stream errors and the running input stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/result.h"

namespace lexaro::audio {

// One entry of the input device list: {"id": "pulse:alsa_input.usb-mic", "name": "USB Mic"}.
struct InputDevice {
  std::string id;
  std::string name;
};

// A capture device as the host reports it; an unreadable id or name is absent.
struct HostDevice {
  std::optional<std::string> endpoint;  // the source name
  std::optional<std::string> name;      // the source description
};

inline constexpr std::string_view host_name = "pulse";

// "alsa_input.mic" -> "pulse:alsa_input.mic".
std::string device_id_text(std::string_view endpoint);

// "PULSE:a:b" -> "a:b", "pulse:" -> ""; none without the host name and a colon in front.
std::optional<std::string> read_device_id(std::string_view text);

// The list entry of a device: present when both its id and name could be read.
std::optional<InputDevice> input_device_entry(const HostDevice& device);

// Drops repeated ids (the first stays) and makes repeated names unique: in id order the members of
// a group named "Mic" become "Mic", "Mic (2)", "Mic (3)"; entries keep their places.
std::vector<InputDevice> unique_input_devices(std::vector<InputDevice> entries);

// The server's input devices (sources that are not monitors), in the server's order. Empty when
// there is no sound server or it cannot list them.
std::vector<InputDevice> list_input_devices();

// The sample formats that convert to 32-bit float.
enum class SampleFormat { i8, i16, i24, i32, i64, u8, u16, u24, u32, u64, f32, f64 };

// Converts one host buffer of native-endian samples (trailing bytes of a partial sample are
// ignored): i16 -32768 -> -1.0, u8 255 -> 0.9921875, i32 2147483647 -> 1.0, f64 1e300 -> inf.
std::vector<float> convert_samples(SampleFormat format, const void* data, std::size_t bytes);

enum class StreamErrorKind {
  device_busy,
  audio_route_changed,
  device_not_available,
  host_not_available,
  invalid_argument,
  permission_denied,
  scheduling_priority_refused,
  resource_limit,
  stream_invalidated,
  configuration_not_supported,
  operation_not_supported,
  buffer_underrun_or_overrun,
  backend_error,
  other,
};

struct StreamError {
  StreamErrorKind kind;
  std::optional<std::string> message;
};

// The kind's standard text: device_not_available -> "The requested audio device is not available. ...".
std::string_view standard_text(StreamErrorKind kind);

// The message when the error carries one, else the standard text of its kind.
std::string display_text(const StreamError& error);

// Route changes, refused real-time scheduling and overruns do not end a capture.
bool is_fatal(StreamErrorKind kind);

// The sound server's error code (PA_ERR_*) as a stream error: a killed stream or a missing source
// -> device_not_available, a refused or lost connection -> host_not_available.
StreamError pulse_stream_error(int pa_error);

// The text of the first fatal input error of a capture.
class InputErrorSlot {
 public:
  // Stores `text` when the slot is empty; false when it already held one.
  bool fill(std::string text);
  std::optional<std::string> text() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
};

// Prints "[audio] stream error: <text>" and records a fatal error in the slot.
void on_input_error(InputErrorSlot& slot, const StreamError& error);

// A running capture stream; stops when destroyed, after it sent what it held back and then dropped
// its data sender.
class DeviceInput {
 public:
  virtual ~DeviceInput() = default;
  // Sends at once the samples it holds back for its next batch.
  virtual void flush() {}
};

struct OpenedDevice {
  std::unique_ptr<DeviceInput> stream;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::f32;  // what the stream delivers before conversion
};

// Opens and starts the input named by `device` (trimmed; empty: the server's default source): a
// device id, else a device name. The samples go converted into `data` in batches, each sent once
// the stream's frame count passes a multiple of rec_chunk_frames, or earlier on flush, when the
// input stalls and when it stops; stream errors go through on_input_error into `slot`. Fails with "No default
// input device", "Input device not connected: " and the text, or a stream error's display text.
Result<OpenedDevice> open_input_device(std::string_view device, Sender<std::vector<float>> data,
                                       std::shared_ptr<InputErrorSlot> slot);

}  // namespace lexaro::audio
