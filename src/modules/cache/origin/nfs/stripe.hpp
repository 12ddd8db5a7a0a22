// One byte range of one origin file copied into a local partial file by a small pool of readers,
// each on its own NFS connection. The pool starts at one reader and grows by one per measured
// window for as long as each newcomer buys a clear gain; the first newcomer that does not is
// retired and the pool stays at that size for the rest of the file.
//
// Only the calling task writes the partial file, strictly in chunk order, so whatever the outcome
// the file holds a prefix of the range: a failed read is resumed by calling again from the
// file's length. At most 32 chunks of 1 MiB are held between the readers and the writer, whatever
// the fan-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "modules/cache/copy.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/manifest.hpp"
#include "util/task.hpp"

namespace velmora::bandwidth {
class BandwidthLimiter;
}  // namespace velmora::bandwidth

namespace velmora::cache {

inline constexpr std::uint64_t kStripeChunkSize = 1048576;
// Callers stripe a file only when at least this much of it is left to read; less goes through
// one connection.
inline constexpr std::uint64_t kStripeMinimumRemainder = 8 * kStripeChunkSize;
inline constexpr std::uint32_t kStripeMaxFanOut = 6;
inline constexpr std::uint32_t kStripeMaxChunksHeld = 32;

struct StripedReadTuning {
  std::chrono::nanoseconds window = std::chrono::milliseconds(400);
  // Longest wait for any reader's message before the read fails as stalled. Time the writer
  // spends held by its limiter is not counted: the readers cannot send while it holds their
  // permits.
  std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(60);
  // The throughput (bytes per second) of a finished window of `bytes` written in `elapsed`.
  // Empty: bytes / seconds. Tests script it to drive growth and retirement.
  std::function<double(std::uint64_t bytes, std::chrono::nanoseconds elapsed)> measure;
  // Limits of the readers' own connections.
  NfsLimits limits;
  // When set, told the chunks then held (read and not yet written) each time a reader has read
  // one; called on the readers' threads. Tests wait on it for the readers to have run ahead.
  std::function<void(std::uint32_t held)> on_chunk_read;
};

// What a finished read did, for logs and benchmarks.
struct StripedReadStats {
  std::uint32_t final_fan_out = 1;
  // The most readers started at once (each held one connection).
  std::uint32_t peak_fan_out = 1;
  // The most chunks read and not yet written at any moment; never above 32.
  std::uint32_t peak_chunks_held = 0;
};

// What the writer does to the pool after one measured window.
enum class StripeWindowDecision : std::uint8_t {
  kKeep,
  // One reader more; the next window judges it.
  kGrow,
  // The newest reader bought no clear gain: it goes, and the pool never grows again.
  kRetire,
};

struct StripeWindow {
  StripeWindowDecision decision = StripeWindowDecision::kKeep;
  // The transfer already runs at 90 % or more of its limiter's maximum.
  bool at_limit = false;
  // Enough of the range is left and the pool is below its largest size.
  bool may_grow = false;
  // The best throughput seen before this window.
  double best_before = 0;
};

// The growth of one read's reader pool, judged window by window: it grows by one while each
// newcomer lifts the throughput above 1.12 x the best before it, and freezes at the first that
// does not. Owned by the writing task; holds no I/O.
class StripeRamp {
 public:
  // `throughput` in bytes per second; `chunks_left` not yet written; `limiter_max` the limiter's
  // maximum in bytes per second, 0 for none.
  StripeWindow on_window(double throughput, std::uint64_t chunks_left, std::uint64_t limiter_max);

  std::uint32_t fan_out() const { return fan_out_; }
  bool frozen() const { return frozen_; }

 private:
  std::uint32_t fan_out_ = 1;
  double best_ = 0;
  bool judging_ = false;
  bool frozen_ = false;
};

// Takes the chunk numbered `next` out of `pending` when it has arrived; chunks that came early
// stay there until their turn.
template <class Chunk>
std::optional<Chunk> take_in_order(std::map<std::uint64_t, Chunk>& pending, std::uint64_t next) {
  auto it = pending.find(next);
  if (it == pending.end()) return std::nullopt;
  std::optional<Chunk> chunk(std::move(it->second));
  pending.erase(it);
  return chunk;
}

// Copies [start, end) of the origin file `file` into `partial`: truncated when `start` is 0,
// continued otherwise (it must then hold exactly `start` bytes of the range), each chunk written
// at its own offset; a link in its place is refused. Each chunk is charged to `limiter` (when
// given) before it is written and reported as (kReceived, length) to `progress` (when set) after.
// Readers open their connections from `settings`. Fails with a reader's own text, "nfs origin:
// striped readers stalled", "nfs origin: striped readers stopped early", "open partial file: {}",
// "write partial file: {}" or "flush partial file: {}" (the flush is an fdatasync), and at once
// when `end` is below `start`; every reader is aborted before it returns, on every path, and so
// when the calling task is aborted.
util::Task<std::expected<StripedReadStats, std::string>> striped_nfs_read(
    core::NfsOrigin settings, NfsFileHandle file, std::filesystem::path partial,
    std::uint64_t start, std::uint64_t end, std::shared_ptr<bandwidth::BandwidthLimiter> limiter,
    CopyProgressSink progress, StripedReadTuning tuning = {});

}  // namespace velmora::cache
