/*
 * Runs the capture loop: it opens a device or a network stream, then alternates between at most
 * one command and one buffer of audio until it is stopped. Buffers arrive through a channel and go
 * two ways, into fixed-size chunks for events and into the current take. A helper thread turns
 * chunks into text and hands the texts back through a second channel, so the capture thread keeps
 * the events in order. Callers on other threads reach the loop through the command channel and a
 * command's shared claim state. Audio already received is taken in before a take command is
 * carried out, so the order of steps within a turn matters.
 */
#include "audio/capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <type_traits>
#include <variant>

#include "audio/devices.h"
#include "audio/recordings.h"
#include "audio/stream.h"
#include "common/text.h"
#include "common/thread_name.h"

namespace lexaro::audio {

namespace {

// Longest wait for audio in one turn, and so roughly how long a command can sit unseen while the
// input is silent.
constexpr auto turn_wait = std::chrono::milliseconds(50);
// At four bytes a sample this is 4294967248 bytes, 48 short of 4 GiB.
constexpr std::uint64_t max_take_samples = 1073741812;
constexpr std::uint32_t stream_rate = 48000;
constexpr std::uint16_t stream_channels = 2;

// The running input, a device or a stream; dropping it stops the input, which then drops its data
// sender.
struct CaptureSource {
  using Device = std::unique_ptr<DeviceInput>;
  using Stream = std::unique_ptr<StreamReceiver>;
  // An opened input sets exactly one of the two; both are null once the source has been reset.
  Device device;
  Stream stream;
};

struct OpenedInput {
  CaptureSource source;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// A stream reports its problems itself and gets no error slot.
Result<OpenedInput> open_input(const std::optional<std::string>& device_id, Sender<std::vector<float>> data,
                               std::shared_ptr<InputErrorSlot> slot,
                               const std::optional<EventEmitter>& emitter) {
  const std::string_view wanted = device_id ? trim(*device_id) : std::string_view();
  // `wanted` is a view into `device_id`, so the stream branch copies it into a string of its own.
  if (is_stream_input(wanted)) {
    const std::string url(wanted);
    auto receiver = std::make_unique<StreamReceiver>(url, stream_sink_send(std::move(data)),
                                                     report_stream_problem(url, emitter));
    if (Status st = receiver->start(stream_rate, stream_channels); !st) return std::move(st).take_error();
    OpenedInput in;
    in.channels = stream_channels;
    in.sample_rate = stream_rate;
    in.source.stream = std::move(receiver);
    return in;
  }
  // Only a device gets the slot. For a stream the capture loop fills it itself when the data
  // channel disconnects.
  auto device = open_input_device(wanted, std::move(data), std::move(slot));
  if (!device) return std::move(device).take_error();
  OpenedInput in;
  in.channels = device->channels;
  in.sample_rate = device->sample_rate;
  in.source.device = std::move(device->stream);
  return in;
}

// The thread "audio-record-events" writes the text of each "rec-chunk" event, its costly part, in the
// emitter's form, beside the capture thread, which still raises the events itself, in order.
class ChunkTexts {
 public:
  // Delegates so that both channels exist before their ends are split between the members and the
  // thread.
  ChunkTexts(EventEmitter emitter, std::uint32_t channels, std::uint32_t sample_rate)
      : ChunkTexts(make_channel<std::vector<float>>(), make_channel<std::string>(), std::move(emitter),
                   channels, sample_rate) {}
  // Joins the thread on every path out of the capture thread; destroying a joinable std::thread
  // would end the program.
  ~ChunkTexts() { (void)finish(); }
  ChunkTexts(const ChunkTexts&) = delete;
  ChunkTexts& operator=(const ChunkTexts&) = delete;

  void write(std::vector<float> block) {
    blocks_.send(std::move(block));
    ++written_;
  }

  // A text that is written by now, oldest first.
  std::optional<std::string> ready() {
    auto text = texts_.try_recv();
    if (text) ++raised_;
    return text;
  }

  // Waits for the texts of every block written so far that ready() has not given yet.
  std::vector<std::string> drain() {
    std::vector<std::string> texts;
    // Each block yields one text, so the difference is what is outstanding: with 5 written and 3
    // raised, this waits for 2.
    while (raised_ < written_) {
      auto text = texts_.recv();
      // No text means that the thread's sender is gone; waiting on would never end.
      if (!text) break;
      ++raised_;
      texts.push_back(std::move(*text));
    }
    return texts;
  }

  // Waits for the texts of every block written so far.
  std::vector<std::string> finish() {
    // Dropping the sender is what ends the thread's loop, so it must come before the join, which
    // would otherwise wait forever. A second call, as from the destructor, finds nothing to join.
    blocks_.reset();
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> left;
    while (auto t = texts_.try_recv()) left.push_back(std::move(*t));
    return left;
  }

 private:
  ChunkTexts(std::pair<Sender<std::vector<float>>, Receiver<std::vector<float>>> blocks,
             std::pair<Sender<std::string>, Receiver<std::string>> texts, EventEmitter emitter,
             std::uint32_t channels, std::uint32_t sample_rate)
      : blocks_(std::move(blocks.first)), texts_(std::move(texts.second)) {
    // The thread owns everything it uses and never touches this object, so the counters need no
    // lock.
    thread_ = std::thread([in = std::move(blocks.second), out = std::move(texts.first),
                           emitter = std::move(emitter), channels, sample_rate]() mutable {
      set_current_thread_name("audio-record-events");
      while (auto block = in.recv()) {
        std::optional<std::string> text = emitter.chunk_text(*block, channels, sample_rate);
        // Falls back to plain JSON when the emitter gives no text. Sending exactly one text per
        // block is what drain() counts on.
        out.send(text ? std::move(*text) : rec_chunk_json(*block, channels, sample_rate));
      }
    });
  }

  Sender<std::vector<float>> blocks_;
  Receiver<std::string> texts_;
  std::thread thread_;
  std::size_t written_ = 0;
  std::size_t raised_ = 0;
};

}  // namespace

namespace {

// A state leaves `unclaimed` once and then never changes.
enum ClaimState : int { unclaimed, claimed, withdrawn };

bool settle(const std::shared_ptr<std::atomic<int>>& state, int to) {
  // Without shared state a claim succeeds and a withdrawal fails.
  if (!state) return to == claimed;
  int expected = unclaimed;
  // A failed exchange puts the current state in `expected`, so repeating the winning call still
  // succeeds: after a claim, claim() gives true and withdraw() false.
  return state->compare_exchange_strong(expected, to, std::memory_order_acq_rel) || expected == to;
}

// A command withdrawn before this thread got to it is dropped unanswered.
bool claim_command(AudioCommand& command) {
  return std::visit(
      [](auto& c) {
        // Stop and EndTake carry no claim, so they are always carried out.
        if constexpr (requires { c.claim; })
          return c.claim.claim();
        else
          return true;
      },
      command);
}

}  // namespace

CommandClaim CommandClaim::make() {
  CommandClaim c;
  // Shared, so that the caller's copy and the one inside the command settle the same state.
  c.state_ = std::make_shared<std::atomic<int>>(unclaimed);
  return c;
}

bool CommandClaim::claim() { return settle(state_, claimed); }

bool CommandClaim::withdraw() { return settle(state_, withdrawn); }

bool is_stream_input(std::string_view device_id) { return is_stream_url(trim(device_id)); }

std::uint64_t take_sample_limit(std::uint64_t max_take_secs, std::uint32_t sample_rate,
                                std::uint16_t channels) {
  std::uint64_t product = 0;
  // A product too big for 64 bits counts as over the cap. At 48000 Hz stereo, 3600 s gives
  // 345600000 samples, while 14400 s would give 1382400000 and is cut to the cap.
  if (__builtin_mul_overflow(max_take_secs, std::uint64_t{sample_rate}, &product) ||
      __builtin_mul_overflow(product, std::uint64_t{channels}, &product))
    return max_take_samples;
  return std::min(product, max_take_samples);
}

std::string rec_chunk_json(std::span<const float> samples, std::uint32_t channels,
                           std::uint32_t sample_rate) {
  // The writer makes the room for the samples in one allocation.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("channels").uint64(channels);
  w.key("sampleRate").uint64(sample_rate);
  w.key("samples").widened_f32_array(samples);
  w.end_object();
  return out;
}

void capture_thread(Receiver<AudioCommand> commands, ReplySender<Status> start_reply,
                    const std::optional<std::string>& device_id, std::optional<EventEmitter> emitter,
                    std::uint64_t max_take_secs) {
  auto [data_tx, data] = make_channel<std::vector<float>>();
  auto slot = std::make_shared<InputErrorSlot>();
  auto opened = open_input(device_id, std::move(data_tx), slot, emitter);
  if (!opened) {
    start_reply.send(std::move(opened).take_error());
    return;
  }
  // If the answer can't be delivered, the thread ends here and `opened` stops the input as it
  // goes.
  if (!start_reply.send(Status{})) return;
  CaptureSource source = std::move(opened->source);
  const std::uint16_t channels = opened->channels;
  const std::uint32_t sample_rate = opened->sample_rate;

  TakeState state;
  state.folder = recordings_dir();
  state.channels = channels;
  state.sample_rate = sample_rate;
  state.limit = take_sample_limit(max_take_secs, sample_rate, channels);
  state.emitter = emitter;

  const std::size_t chunk_len = static_cast<std::size_t>(channels) * rec_chunk_frames;
  std::vector<float> pending;
  pending.reserve(chunk_len);
  std::optional<ChunkTexts> chunks;
  // Zero channels would make the chunk length 0, and the cutting loop in take_in would never
  // advance.
  if (emitter && chunk_len != 0) chunks.emplace(*emitter, channels, sample_rate);
  auto emit_chunks = [&](std::vector<std::string> texts) {
    for (std::string& t : texts) emitter->emit_text("rec-chunk", std::move(t));
  };
  // Cuts the chunks that the buffer completes straight from it; only a chunk's start is kept over.
  auto take_in = [&](std::vector<float> buffer) {
    // With chunks of 8192 samples, 3000 pending and a buffer of 20000, the first 5192 complete the
    // pending chunk, one more is cut whole and 6616 are kept.
    if (chunks) {
      const float* at = buffer.data();
      const float* const end = at + buffer.size();
      if (!pending.empty()) {
        const std::size_t n = std::min<std::size_t>(chunk_len - pending.size(), buffer.size());
        pending.insert(pending.end(), at, at + n);
        at += n;
        if (pending.size() == chunk_len) {
          chunks->write(std::move(pending));
          pending = {};
          pending.reserve(chunk_len);
        }
      }
      for (; static_cast<std::size_t>(end - at) >= chunk_len; at += chunk_len)
        chunks->write(std::vector<float>(at, at + chunk_len));
      pending.insert(pending.end(), at, end);
    }
    // Comes last because it gives the buffer away, and the cutting above reads from it.
    feed_take(state, std::move(buffer));
  };

  for (;;) {
    Recv command_status;
    auto command = commands.try_recv(&command_status);
    if (command && !claim_command(*command)) {
      // Withdrawn by a caller that gave up on it: dropped unanswered.
    } else if (command) {
      if (auto* stop = std::get_if<StopCommand>(&*command)) {
        // Stopping the input first means that the queue can be emptied for good. These last
        // buffers go to the take alone and make no chunks.
        source = {};
        while (auto queued = data.try_recv()) feed_take_queued(state, std::move(*queued));
        // Every chunk cut before the stop is raised before it is answered.
        if (chunks) emit_chunks(chunks->finish());
        StopOutcome outcome;
        if (state.take) {
          Take take = std::move(*state.take);
          state.take.reset();
          outcome.finished_take_path = close_take(std::move(take), state.emitter);
        } else {
          outcome.finished_take_path = std::move(state.uncollected_take);
        }
        outcome.channels = channels;
        outcome.sample_rate = sample_rate;
        stop->reply.send(std::move(outcome));
        return;
      }
      // Likewise for a take's commands: what the input took in before one, and the chunks cut from
      // it, belong to what came before it.
      if (source.device) source.device->flush();
      while (auto queued = data.try_recv()) take_in(std::move(*queued));
      // Waits for the helper, so events for audio before the command are raised before its answer.
      if (chunks) emit_chunks(chunks->drain());
      std::visit(
          [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, BeginTake>)
              c.reply.send(begin_take(state, std::move(c.live)));
            else if constexpr (std::is_same_v<C, PauseTake>) {
              pause_take(state);
              c.reply.send(Status{});
            } else if constexpr (std::is_same_v<C, ResumeTake>)
              c.reply.send(resume_take(state));
            else if constexpr (std::is_same_v<C, EndTake>)
              c.reply.send(end_take(state));
          },
          *command);
    } else if (command_status == Recv::disconnected) {
      // Nobody is left to answer, so an open take is finished and its result dropped.
      source = {};
      if (state.take) {
        Take take = std::move(*state.take);
        state.take.reset();
        (void)finish_take(std::move(take));
      }
      return;
    }

    // The loop goes on after a failure, so later commands still get their answers.
    if (!state.input_failed) {
      if (auto text = slot->text()) {
        std::fprintf(stderr, "[audio] input failed: %s\n", text->c_str());
        end_take_on_input_failure(state);
        emit_rec_interrupted(state.emitter, "device", text);
      }
    }

    Recv data_status;
    auto buffer = data.recv_for(turn_wait, &data_status);
    if (buffer) {
      take_in(std::move(*buffer));
    } else if (data_status == Recv::disconnected) {
      // The next turn finds this text in the slot and handles it as an input failure.
      slot->fill("the input stopped delivering audio");
      // A disconnected channel no longer waits for data, so without this pause the loop would
      // spin.
      std::this_thread::sleep_for(turn_wait);
    }
    // Raises just the texts that are done, without holding up the audio.
    if (chunks) {
      while (auto text = chunks->ready()) emitter->emit_text("rec-chunk", std::move(*text));
    }
  }
}

}  // namespace lexaro::audio
