// The last output of an engine process, kept so that an engine which fails its health check can
// be reported with what it printed.
//
// One EngineOutputTail per engine process, shared by shared_ptr between the pump of its standard
// output, the pump of its standard error and the process runtime that reads it. Every member is
// callable from any thread.
//
// The pipe form: the spawner hands each pump the parent's read end of one output pipe as a
// util::UniqueFd; the pump reads it through a util::PipeReader of its own task, so the spawner,
// which forks on the blocking pool, needs no executor of the runtime, and the pipe closes when
// the pump ends, however it ends.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::staging {

inline constexpr std::size_t kEngineOutputTailBytes = 262144;
inline constexpr std::size_t kEngineOutputReadBytes = 4096;

// A byte ring of at most kEngineOutputTailBytes: appending to a full ring drops the oldest
// bytes first. Bytes appended in one call stay together and in order.
class EngineOutputTail {
 public:
  void append(std::span<const char> bytes);
  // The bytes held, oldest first.
  std::string content() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  // Grows up to the capacity, then is overwritten in place from `oldest_` on.
  std::string ring_;        // guarded by mu_
  std::size_t oldest_ = 0;  // guarded by mu_; 0 until the ring is full
};

// Copies what `pipe` delivers into `tail`, up to kEngineOutputReadBytes per read, until end of
// data or a read error (an abort of the task included). Run one per output pipe, as a task of
// its own.
util::Task<void> pump_engine_output(util::UniqueFd pipe, std::shared_ptr<EngineOutputTail> tail);

}  // namespace velmora::staging
