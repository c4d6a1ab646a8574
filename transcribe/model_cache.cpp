#include "transcribe/model_cache.h"

#include <ggml-backend.h>
#include <sys/stat.h>
#include <whisper.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "transcribe/whisper_context.h"

namespace lexaro::transcribe {

namespace {

constexpr std::string_view log_target = whisper_log_target;

using Clock = std::chrono::steady_clock;

// What makes a loaded context fit a run: the file as it is now and the context parameters.
struct ModelKey {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
  bool use_gpu = false;
  bool flash_attn = false;
  int gpu_device = 0;
  bool operator==(const ModelKey&) const = default;
};

// Nothing for a path that is no regular file now: such a run loads without the cache.
std::optional<ModelKey> key_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const whisper_context_params p = context_params();
  return ModelKey{path,      st.st_dev,    st.st_ino,   st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                  p.use_gpu, p.flash_attn, p.gpu_device};
}

struct LoadedContext {
  whisper_context* ctx;
  std::string path;
  std::shared_ptr<std::atomic<std::uint64_t>> frees;
  LoadedContext(whisper_context* c, std::string p, std::shared_ptr<std::atomic<std::uint64_t>> f)
      : ctx(c), path(std::move(p)), frees(std::move(f)) {}
  ~LoadedContext() {
    whisper_free(ctx);
    ++*frees;
    if (log::enabled()) log::info(log_target, "whisper model released: " + lossy_utf8(path));
  }
  LoadedContext(const LoadedContext&) = delete;
  LoadedContext& operator=(const LoadedContext&) = delete;
};

}  // namespace

struct ModelCache::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::chrono::milliseconds idle;
  std::optional<ModelKey> key;
  std::shared_ptr<LoadedContext> model;  // the kept one
  int users = 0;                         // runs holding `model`
  Clock::time_point last_used;
  bool loading = false;
  bool stopping = false;
  std::uint64_t loads = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> frees = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread reaper;

  explicit Impl(std::chrono::milliseconds i) : idle(i) {}

  void reap() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (!model || users > 0) {
        cv.wait(lock);
        continue;
      }
      const Clock::time_point due = last_used + idle;
      if (Clock::now() < due) {
        cv.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<LoadedContext> idle_model = std::move(model);
      model.reset();
      key.reset();
      lock.unlock();
      idle_model.reset();
      lock.lock();
    }
  }
};

namespace {

// One run's hold on a context: the last one of a kept model starts its idle time.
struct ContextUse {
  std::shared_ptr<ModelCache::Impl> cache;
  std::shared_ptr<LoadedContext> model;
  ContextUse(std::shared_ptr<ModelCache::Impl> c, std::shared_ptr<LoadedContext> m)
      : cache(std::move(c)), model(std::move(m)) {}
  ~ContextUse() {
    {
      std::lock_guard lock(cache->mu);
      if (cache->model == model && --cache->users == 0) cache->last_used = Clock::now();
    }
    cache->cv.notify_all();
  }
  ContextUse(const ContextUse&) = delete;
  ContextUse& operator=(const ContextUse&) = delete;
};

std::shared_ptr<whisper_context> lease(const std::shared_ptr<ModelCache::Impl>& cache,
                                       std::shared_ptr<LoadedContext> model) {
  auto use = std::make_shared<ContextUse>(cache, std::move(model));
  whisper_context* ctx = use->model->ctx;
  return std::shared_ptr<whisper_context>(std::move(use), ctx);
}

}  // namespace

ModelCache::ModelCache(std::chrono::milliseconds idle_release)
    : impl_(std::make_shared<Impl>(idle_release)) {}

ModelCache::~ModelCache() {
  std::shared_ptr<LoadedContext> kept;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    kept = std::move(impl_->model);
    impl_->model.reset();
    impl_->key.reset();
  }
  impl_->cv.notify_all();
  if (impl_->reaper.joinable()) impl_->reaper.join();
}

Result<std::shared_ptr<whisper_context>> ModelCache::acquire(const std::string& model_path) {
  const std::optional<ModelKey> key =
      model_path.find('\0') == std::string::npos ? key_of(model_path) : std::nullopt;
  std::unique_lock lock(impl_->mu);
  // One load at a time, so that runs starting together share it; the lock is not held across it.
  impl_->cv.wait(lock, [&] { return !impl_->loading; });
  if (key && impl_->model && impl_->key == key) {
    ++impl_->users;
    return lease(impl_, impl_->model);
  }
  std::shared_ptr<LoadedContext> replaced;
  if (key) {
    replaced = std::move(impl_->model);
    impl_->model.reset();
    impl_->key.reset();
    impl_->users = 0;
  }
  impl_->loading = true;
  lock.unlock();
  // Clears the mark however the load ends, so that waiting runs never wait for ever.
  struct LoadingMark {
    std::unique_lock<std::mutex>& lock;
    Impl& impl;
    ~LoadingMark() {
      if (!lock.owns_lock()) lock.lock();
      impl.loading = false;
      lock.unlock();
      impl.cv.notify_all();
    }
  } mark{lock, *impl_};
  // The old model goes before the new one loads, unless a run still holds it.
  replaced.reset();
  auto ctx = load_context(model_path);
  lock.lock();
  if (!ctx) return std::move(ctx).take_error();
  ++impl_->loads;
  if (log::enabled()) log::info(log_target, "whisper model loaded: " + lossy_utf8(model_path));
  auto model = std::make_shared<LoadedContext>(*ctx, model_path, impl_->frees);
  if (key) {
    impl_->model = model;
    impl_->key = key;
    impl_->users = 1;
    if (!impl_->reaper.joinable()) {
      try {
        impl_->reaper = std::thread([impl = impl_.get()] {
          set_current_thread_name("whisper-reaper");
          impl->reap();
        });
      } catch (const std::system_error& e) {
        log::warn(log_target, std::string("idle whisper models stay loaded: ") + e.what());
      }
    }
  }
  return lease(impl_, std::move(model));
}

ModelCache::Counts ModelCache::counts() const {
  std::lock_guard lock(impl_->mu);
  return Counts{impl_->loads, impl_->frees->load(), impl_->model != nullptr};
}

void ModelCache::set_idle_release(std::chrono::milliseconds idle) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->idle = idle;
  }
  impl_->cv.notify_all();
}

ModelCache& file_model_cache() {
  route_library_log();
  // ggml's back-end registry is made first, so that it still exists when the cache frees its
  // model at exit.
  static const std::size_t devices = ggml_backend_dev_count();
  static_cast<void>(devices);
  static ModelCache cache;
  return cache;
}

}  // namespace lexaro::transcribe
