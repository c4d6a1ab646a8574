/*
 * Runs recordings by sending commands to a capture thread and waiting for its answers. start makes
 * the thread and keeps the command sender in commands_ once the input runs; the take operations
 * use that sender, and stop takes it away. Each operation first gets a Turn, which lets one caller
 * at a time touch commands_, then checks commands_ and only then sends. Replies come back over a
 * channel made for each command.
 */
#include "audio/recorder.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/fs.h"
#include "common/thread_name.h"

namespace lexaro::audio {

namespace {

// Covers the wait for the turn and the wait for the answer together, as the deadline is set before
// the Turn: 3 s spent queueing leave 2 s for the capture thread.
constexpr auto window_thread_wait = std::chrono::seconds(5);

constexpr const char* not_recording = "Not recording";
constexpr const char* not_responding = "audio thread not responding";
constexpr const char* no_result = "audio thread stopped without a result";

// Sends a command built around a fresh reply channel and waits for its answer, at most until
// `deadline` when one is given.
template <class T, class Make>
Result<T> ask(Sender<AudioCommand>& commands, Make&& make,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  auto [reply, answer] = make_reply<Result<T>>();
  if (commands.try_send(make(std::move(reply))) != TrySend::sent) return fail(not_responding);
  Recv status = Recv::disconnected;
  std::optional<Result<T>> got;
  if (deadline)
    got = answer.recv_for(*deadline - std::chrono::steady_clock::now(), &status);
  else
    got = answer.recv();
  if (got) return std::move(*got);
  // A command that timed out here is not withdrawn and may still be carried out later.
  if (deadline && status == Recv::timeout) return fail(not_responding);
  return fail(no_result);
}

// A take command of the window's thread: answered, or withdrawn unseen at `deadline`. Once the
// capture thread has claimed it, its answer is awaited however long it takes, so that the page
// never shows a state the take is not in.
template <class T, class Make>
Result<T> ask_or_withdraw(Sender<AudioCommand>& commands, Make&& make,
                          std::chrono::steady_clock::time_point deadline) {
  auto [reply, answer] = make_reply<Result<T>>();
  CommandClaim claim = CommandClaim::make();
  if (commands.try_send(make(std::move(reply), claim)) != TrySend::sent) return fail(not_responding);
  Recv status = Recv::disconnected;
  std::optional<Result<T>> got = answer.recv_for(deadline - std::chrono::steady_clock::now(), &status);
  if (!got && status == Recv::timeout) {
    // A successful withdrawal means the capture thread had not claimed the command and will not
    // run it. If withdrawing fails, the command was claimed in the meantime, so the wait goes on
    // without a limit.
    if (claim.withdraw()) return fail(not_responding);
    got = answer.recv();
  }
  if (got) return std::move(*got);
  return fail(no_result);
}

}  // namespace

// Holds the recorder for one operation; waits for it without bound or until a deadline.
class AppAudio::Turn {
 public:
  // m_ is held only to test and set busy_, not for the whole operation, so a waiting caller can
  // give up at its deadline. After a timeout held_ stays false, and the caller must check held()
  // before touching commands_.
  Turn(AppAudio& audio, std::optional<std::chrono::steady_clock::time_point> deadline) : audio_(audio) {
    std::unique_lock lock(audio_.m_);
    auto free = [&] { return !audio_.busy_; };
    if (deadline)
      held_ = audio_.turn_free_.wait_until(lock, *deadline, free);
    else {
      audio_.turn_free_.wait(lock, free);
      held_ = true;
    }
    if (held_) audio_.busy_ = true;
  }
  ~Turn() {
    // A turn that timed out must not clear busy_, which belongs to another operation.
    if (!held_) return;
    {
      std::lock_guard lock(audio_.m_);
      audio_.busy_ = false;
    }
    // One wake-up is enough, as only one waiter can take the turn.
    audio_.turn_free_.notify_one();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool held() const { return held_; }

 private:
  AppAudio& audio_;
  bool held_ = false;
};

Status AppAudio::start(std::optional<EventEmitter> emitter, std::optional<std::string> device_id,
                       std::uint64_t max_take_secs) {
  Turn turn(*this, std::nullopt);
  if (commands_) return fail("Already recording");
  auto [command_tx, command_rx] = make_channel<AudioCommand>();
  auto [reply, answer] = make_reply<Status>();
  try {
    // The thread is detached and captures no pointer to this object: what it needs is moved into
    // it, and commands reach it through the channel.
    std::thread([commands = std::move(command_rx), reply = std::move(reply), device_id = std::move(device_id),
                 emitter = std::move(emitter), max_take_secs]() mutable {
      set_current_thread_name("audio-record");
      capture_thread(std::move(commands), std::move(reply), device_id, std::move(emitter), max_take_secs);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code()));
  }
  // Blocks until the thread reports; an empty answer means the reply was dropped unused. commands_
  // is set only after success, so a failed start can be repeated.
  auto started = answer.recv();
  if (!started) return fail("audio thread exited before starting");
  if (!*started) return std::move(*started);
  commands_.emplace(std::move(command_tx));
  return {};
}

Result<StopOutcome> AppAudio::stop(std::optional<std::chrono::milliseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  Turn turn(*this, deadline);
  if (!turn.held()) return fail(not_responding);
  if (!commands_) return fail(not_recording);
  // Taken out before asking, so the recorder counts as stopped even when the answer fails or times
  // out, and a second stop gets "Not recording".
  Sender<AudioCommand> commands = std::move(*commands_);
  commands_.reset();
  return ask<StopOutcome>(
      commands, [](ReplySender<Result<StopOutcome>> r) { return AudioCommand(StopCommand{std::move(r)}); },
      deadline);
}

Status AppAudio::begin_take(std::optional<Sender<LiveWindow>> live) {
  const auto deadline = std::chrono::steady_clock::now() + window_thread_wait;
  Turn turn(*this, deadline);
  if (!turn.held()) return fail(not_responding);
  if (!commands_) return fail(not_recording);
  return ask_or_withdraw<void>(
      *commands_,
      [&](ReplySender<Status> r, CommandClaim claim) {
        return AudioCommand(BeginTake{std::move(r), std::move(live), std::move(claim)});
      },
      deadline);
}

Status AppAudio::pause_take() {
  const auto deadline = std::chrono::steady_clock::now() + window_thread_wait;
  Turn turn(*this, deadline);
  if (!turn.held()) return fail(not_responding);
  if (!commands_) return fail(not_recording);
  return ask_or_withdraw<void>(
      *commands_,
      [](ReplySender<Status> r, CommandClaim claim) {
        return AudioCommand(PauseTake{std::move(r), std::move(claim)});
      },
      deadline);
}

Status AppAudio::resume_take() {
  const auto deadline = std::chrono::steady_clock::now() + window_thread_wait;
  Turn turn(*this, deadline);
  if (!turn.held()) return fail(not_responding);
  if (!commands_) return fail(not_recording);
  return ask_or_withdraw<void>(
      *commands_,
      [](ReplySender<Status> r, CommandClaim claim) {
        return AudioCommand(ResumeTake{std::move(r), std::move(claim)});
      },
      deadline);
}

// Has no deadline, neither for the turn nor for the answer: it waits until the capture thread has
// replied or dropped the reply.
Result<std::string> AppAudio::end_take() {
  Turn turn(*this, std::nullopt);
  if (!commands_) return fail(not_recording);
  return ask<std::string>(
      *commands_, [](ReplySender<Result<std::string>> r) { return AudioCommand(EndTake{std::move(r)}); });
}

}  // namespace lexaro::audio
