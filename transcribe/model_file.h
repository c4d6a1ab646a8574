#pragma once
// The model file of a live take, read for whisper.cpp's loader so that a stop ends the load.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/fs.h"

namespace lexaro::transcribe {

// A model file read for whisper.cpp's loader that gives up once `stop` is triggered. The part before
// the tensors is read ahead, where a stop fails the load before whisper.cpp sees anything. In the
// tensors a stop skips the rest of every tensor's data while the records' own fields are still
// read (from a regular file), so that whisper.cpp ends at once with a whole model, which is freed.
// Bytes past the end, or not read after a stop, are left as they were, as std::ifstream does.
class StoppableModelFile {
 public:
  StoppableModelFile(UniqueFd fd, bool seekable, const CancelToken* stop)
      : fd_(std::move(fd)), seekable_(seekable), stop_(stop) {}

  // Reads magic, hyperparameters, mel filters and vocabulary; false once stopped.
  bool read_ahead();
  std::size_t read(void* out, std::size_t n);
  bool eof() const { return ended_ && head_at_ >= head_.size(); }
  bool stopped() const { return stopped_; }

 private:
  bool stop_seen();

  // Reads up to `n` bytes, testing `stop` between pieces; answers how many came.
  std::size_t read_file(unsigned char* dst, std::size_t n, bool heed_stop);

  // Data after a stop is skipped where the file can be sought; else the stream ends there.
  std::size_t fill(unsigned char* dst, std::size_t n, bool data);

  bool ahead(std::int64_t n);
  std::int32_t get_i32(std::size_t at) const { return static_cast<std::int32_t>(get_u32(at)); }
  std::uint32_t get_u32(std::size_t at) const { return get_u32(head_, at); }
  static std::uint32_t get_u32(const std::vector<unsigned char>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
  }

  // Bytes still missing from the current tensor record's fields (dims, name length, type, shape,
  // name); 0 once they are all in, when the size of its data is worked out.
  std::size_t record_need();

  UniqueFd fd_;
  bool seekable_;
  const CancelToken* stop_;
  std::uint64_t pos_ = 0;
  std::vector<unsigned char> head_;
  std::size_t head_at_ = 0;
  bool walk_ = false;  // the tensor records are followed
  std::vector<unsigned char> record_;
  std::uint64_t data_left_ = 0;
  bool stopped_ = false;
  bool ended_ = false;
};

}  // namespace lexaro::transcribe
