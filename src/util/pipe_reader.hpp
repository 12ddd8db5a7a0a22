// Reading the parent's end of a child's output pipe from a task, without blocking a runtime
// thread.
//
// The spawner hands the read end over as a UniqueFd (close-on-exec, as every descriptor of the
// worker is) and may run on the blocking pool; the reader adopts it on the executor of the task
// that reads, so the pipe needs no executor until then, and it closes when the reader goes,
// however the task ends. One reader belongs to one task: it is not thread-safe.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::util {

class PipeReader {
 public:
  // Takes `pipe` over on the calling task's executor. A descriptor the executor cannot watch is
  // closed at once and the reader reports end of data.
  static Task<PipeReader> adopt(UniqueFd pipe);

  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept = default;

  // Waits for what the writers send next and copies up to buffer.size() bytes into `buffer`.
  // 0 means the following is over: every writer has closed its end, the read failed, or the
  // task was aborted; the reason is not kept because no caller acts on it. A non-empty buffer
  // is required.
  Task<std::size_t> read_some(std::span<char> buffer);

 private:
  explicit PipeReader(boost::asio::posix::stream_descriptor descriptor)
      : descriptor_(std::move(descriptor)) {}

  boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace velmora::util
