#include "modules/cache/origin/nfs/stripe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/origin/file_copy.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/sync.hpp"

namespace velmora::cache {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStripeLogTarget = "gpu_velmora_worker::modules::cache";

// Room for every chunk that may be held plus one last message from each reader, so a reader that
// holds a permit never waits for room.
constexpr std::size_t kQueueCapacity = kStripeMaxChunksHeld + kStripeMaxFanOut;
// Near the end of the range a newcomer would have too little left to read to be judged fairly.
constexpr std::uint64_t kGrowthMinChunksLeft = 32;
constexpr double kNewcomerMargin = 1.12;
constexpr double kAtLimitShare = 0.9;

struct StripeChunk {
  std::uint64_t number = 0;
  std::string bytes;
  // Travels with the bytes so that the readers stop once 32 chunks wait for the writer.
  util::AsyncSemaphore::Permit permit;
};

struct StripeReaderError {
  std::string text;
};

// Sent by the last reader to stop. The writer keeps a sender of its own to hand to newcomers, so
// the queue never closes by itself; this stands in for that close.
struct StripeReadersStopped {};

using StripeMessage = std::variant<StripeChunk, StripeReaderError, StripeReadersStopped>;

struct StripeShared {
  core::NfsOrigin settings;
  NfsFileHandle file;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t chunk_count = 0;
  NfsLimits limits;

  std::atomic<std::uint64_t> next_chunk{0};
  // Readers whose index is not below it stop before their next chunk.
  std::atomic<std::uint64_t> fan_out{1};
  std::atomic<std::uint32_t> running{0};
  util::AsyncSemaphore permits{kStripeMaxChunksHeld};
  // Chunks read and not yet written, and the most there ever were.
  std::atomic<std::uint32_t> chunks_held{0};
  std::atomic<std::uint32_t> peak_chunks_held{0};

  // Chunk buffers the writer is done with, read into again by the readers: memory that is
  // already mapped costs no page faults. Never more than the chunks that may be held.
  std::mutex spares_lock;
  std::vector<std::string> spares;

  std::string take_spare() {
    const std::lock_guard lock(spares_lock);
    if (spares.empty()) return {};
    std::string spare = std::move(spares.back());
    spares.pop_back();
    return spare;
  }
  void give_spare(std::string spare) {
    const std::lock_guard lock(spares_lock);
    if (spares.size() < kStripeMaxChunksHeld) spares.push_back(std::move(spare));
  }

  void chunk_read() {
    const std::uint32_t held = chunks_held.fetch_add(1) + 1;
    std::uint32_t peak = peak_chunks_held.load();
    while (held > peak && !peak_chunks_held.compare_exchange_weak(peak, held)) {
    }
  }
};

// The readers of one read: leaving the writer's scope by any path, a cancellation included,
// aborts every one still running.
class StripeReaders {
 public:
  StripeReaders() = default;
  StripeReaders(const StripeReaders&) = delete;
  StripeReaders& operator=(const StripeReaders&) = delete;
  ~StripeReaders() { abort_all(); }

  void add(util::TaskHandle<void> reader) { readers_.push_back(std::move(reader)); }
  void abort_all() {
    for (const auto& reader : readers_) reader.abort();
  }

 private:
  std::vector<util::TaskHandle<void>> readers_;
};

// Tells the writer when the last reader has stopped; runs however the reader ends.
class StopNotice {
 public:
  StopNotice(StripeShared& shared, const util::Sender<StripeMessage>& tx)
      : shared_(shared), tx_(tx) {}
  StopNotice(const StopNotice&) = delete;
  StopNotice& operator=(const StopNotice&) = delete;
  ~StopNotice() {
    if (shared_.running.fetch_sub(1) == 1) (void)tx_.try_send(StripeReadersStopped{});
  }

 private:
  StripeShared& shared_;
  const util::Sender<StripeMessage>& tx_;
};

// A chunk a reader has claimed and asked the server for, with the permit that bounds it.
struct ClaimedChunk {
  std::uint64_t number = 0;
  util::AsyncSemaphore::Permit permit;
};

util::Task<void> run_stripe_reader(std::shared_ptr<StripeShared> shared,
                                   util::Sender<StripeMessage> tx, std::uint64_t index) {
  StopNotice notice(*shared, tx);
  auto opening = open_nfs_origin(shared->settings, shared->limits);
  auto opened = co_await std::move(opening);
  if (!opened) {
    auto sending = tx.send(StripeReaderError{std::move(opened.error())});
    co_await std::move(sending);
    co_return;
  }
  NfsOrigin origin = std::move(*opened);
  {
    // A few chunks are in flight on this reader's connection at once: one READ at a time would
    // leave it idle for a round trip per chunk. Claimed chunks are always read and sent, so a
    // reader that is retired or runs out of chunks first finishes those it holds.
    NfsReadQueue reads(origin, shared->file);
    std::deque<ClaimedChunk> claimed;
    bool claiming = true;
    while (true) {
      while (claiming && claimed.size() < kNfsReadsInFlight) {
        if (index >= shared->fan_out.load()) {
          claiming = false;
          break;
        }
        std::optional<util::AsyncSemaphore::Permit> permit;
        if (claimed.empty()) {
          auto acquiring = shared->permits.acquire();
          permit = co_await std::move(acquiring);
        } else {
          // With chunks in flight, waiting here would leave their replies unread.
          permit = shared->permits.try_acquire();
          if (!permit) break;
        }
        const std::uint64_t n = shared->next_chunk.fetch_add(1);
        if (n >= shared->chunk_count) {
          claiming = false;
          break;
        }
        const std::uint64_t offset = shared->start + n * kStripeChunkSize;
        const std::uint64_t length = std::min(kStripeChunkSize, shared->end - offset);
        if (auto queued = reads.queue(offset, length, shared->take_spare()); !queued) {
          auto sending = tx.send(StripeReaderError{std::move(queued.error())});
          co_await std::move(sending);
          claimed.clear();
          break;
        }
        claimed.push_back(ClaimedChunk{n, std::move(*permit)});
      }
      if (claimed.empty()) break;
      auto reading = reads.next();
      auto bytes = co_await std::move(reading);
      if (!bytes) {
        auto sending = tx.send(StripeReaderError{std::move(bytes.error())});
        co_await std::move(sending);
        break;
      }
      ClaimedChunk chunk = std::move(claimed.front());
      claimed.pop_front();
      shared->chunk_read();
      auto sending = tx.send(StripeChunk{chunk.number, std::move(*bytes), std::move(chunk.permit)});
      auto sent = co_await std::move(sending);
      if (!sent) break;
    }
  }
  auto closing = close_nfs_origin(std::move(origin));
  co_await std::move(closing);
}

double megabytes_per_second(double bytes_per_second) {
  return std::round(bytes_per_second / 1e6 * 100.0) / 100.0;
}

// Truncated for a read from the start; otherwise kept, and continued at its length.
util::Task<std::expected<std::shared_ptr<util::UniqueFd>, std::string>> open_partial(
    std::filesystem::path path, bool truncate) {
  auto opening = util::spawn_blocking(
      [path = std::move(path),
       truncate]() -> std::expected<std::shared_ptr<util::UniqueFd>, std::string> {
        auto fd = open_origin_part_file(path, truncate);
        if (!fd) return std::unexpected(fd.error().to_string());
        return std::make_shared<util::UniqueFd>(std::move(*fd));
      });
  co_return co_await std::move(opening);
}

// Written bytes are handed to the disk in runs of this size as the copy goes, so that the flush
// at the end waits for the last run only, not for the whole file.
constexpr std::uint64_t kWritebackRun = 8 * kStripeChunkSize;

// At the chunk's own offset rather than the file's end: a write that outlives an aborted read
// (its blocking job runs on) can then only put the same bytes in the same place, whenever the
// next read of the file starts. A non-empty `writeback` run starts going to the disk after the
// write (without waiting for it); the flush at the end still waits for every byte.
// Yields the chunk's buffer back once it is written.
util::Task<std::expected<std::string, std::string>> write_chunk(
    std::shared_ptr<util::UniqueFd> fd, std::string bytes, std::uint64_t offset,
    std::pair<std::uint64_t, std::uint64_t> writeback) {
  auto writing =
      util::spawn_blocking([fd = std::move(fd), bytes = std::move(bytes), offset,
                            writeback]() mutable -> std::expected<std::string, std::string> {
        auto wrote = util::pwrite_all(fd->get(), bytes, offset, "write partial file");
        if (!wrote) return std::unexpected(wrote.error().to_string());
        if (writeback.second > 0) {
          // Only a head start for the flush: whatever it fails to start, the flush still writes.
          (void)::sync_file_range(fd->get(), static_cast<off_t>(writeback.first),
                                  static_cast<off_t>(writeback.second), SYNC_FILE_RANGE_WRITE);
        }
        return std::move(bytes);
      });
  co_return co_await std::move(writing);
}

// Data only: the partial file's length is what a later attempt resumes from, and the data is
// what must have reached the disk before the file is published.
util::Task<std::expected<void, std::string>> flush_partial(std::shared_ptr<util::UniqueFd> fd) {
  auto flushing = util::spawn_blocking([fd = std::move(fd)]() -> std::expected<void, std::string> {
    if (::fdatasync(fd->get()) != 0) {
      return std::unexpected(util::IoError::from_errno("flush partial file").to_string());
    }
    return {};
  });
  co_return co_await std::move(flushing);
}

}  // namespace

StripeWindow StripeRamp::on_window(double throughput, std::uint64_t chunks_left,
                                   std::uint64_t limiter_max) {
  StripeWindow window;
  window.best_before = best_;
  window.at_limit =
      limiter_max > 0 && throughput >= kAtLimitShare * static_cast<double>(limiter_max);
  window.may_grow = chunks_left > kGrowthMinChunksLeft && fan_out_ < kStripeMaxFanOut;
  if (judging_) {
    judging_ = false;
    if (throughput > kNewcomerMargin * best_) {
      best_ = throughput;
    } else {
      frozen_ = true;
      --fan_out_;
      window.decision = StripeWindowDecision::kRetire;
    }
    return window;
  }
  if (!std::isnan(throughput)) best_ = std::max(best_, throughput);
  if (!window.at_limit && !frozen_ && window.may_grow) {
    judging_ = true;
    ++fan_out_;
    window.decision = StripeWindowDecision::kGrow;
  }
  return window;
}

util::Task<std::expected<StripedReadStats, std::string>> striped_nfs_read(
    core::NfsOrigin settings, NfsFileHandle file, std::filesystem::path partial,
    std::uint64_t start, std::uint64_t end, std::shared_ptr<bandwidth::BandwidthLimiter> limiter,
    CopyProgressSink progress, StripedReadTuning tuning) {
  using Result = std::expected<StripedReadStats, std::string>;
  if (end < start) {
    co_return std::unexpected(
        fmt::format("nfs origin: striped read from offset {} past its end {}", start, end));
  }
  auto shared = std::make_shared<StripeShared>();
  shared->settings = std::move(settings);
  shared->file = std::move(file);
  shared->start = start;
  shared->end = end;
  // Rounded up without adding first: a range near the largest offset must not wrap round to a
  // count of nothing and pass as a finished copy.
  shared->chunk_count =
      (end - start) / kStripeChunkSize + ((end - start) % kStripeChunkSize != 0 ? 1 : 0);
  shared->limits = tuning.limits;

  auto queue = util::channel<StripeMessage>(kQueueCapacity);
  const util::Sender<StripeMessage> tx = std::move(queue.first);
  util::Receiver<StripeMessage> rx = std::move(queue.second);
  StripeReaders readers;
  // Each reader goes to the runtime's next I/O thread rather than the writer's: on one thread
  // the readers take turns, and a newcomer adds connections but no speed.
  auto spawn_reader = [&](std::uint64_t index) {
    shared->running.fetch_add(1);
    readers.add(util::spawn(run_stripe_reader(shared, tx, index),
                            fmt::format("nfs stripe reader {}", index)));
  };
  if (shared->chunk_count > 0) spawn_reader(0);

  auto opening = open_partial(std::move(partial), start == 0);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<util::UniqueFd> fd = std::move(*opened);

  StripedReadStats stats;
  StripeRamp ramp;
  std::map<std::uint64_t, StripeChunk> pending;
  std::uint64_t written = 0;
  // The partial file's bytes before it have been handed to the disk.
  std::uint64_t written_back = start;
  std::uint64_t window_bytes = 0;
  auto window_start = std::chrono::steady_clock::now();
  while (written < shared->chunk_count) {
    auto receiving = rx.recv();
    auto waiting = util::with_timeout(tuning.stall_limit, std::move(receiving));
    std::optional<std::optional<StripeMessage>> message = co_await std::move(waiting);
    if (!message) co_return std::unexpected(std::string("nfs origin: striped readers stalled"));
    if (!*message || std::holds_alternative<StripeReadersStopped>(**message)) {
      co_return std::unexpected(std::string("nfs origin: striped readers stopped early"));
    }
    if (auto* error = std::get_if<StripeReaderError>(&**message)) {
      co_return std::unexpected(std::move(error->text));
    }
    auto& arrived = std::get<StripeChunk>(**message);
    const std::uint64_t number = arrived.number;
    pending.emplace(number, std::move(arrived));

    while (auto chunk = take_in_order(pending, written)) {
      const std::uint64_t length = chunk->bytes.size();
      if (limiter) {
        auto charging = bandwidth::limit_bandwidth(*limiter, length);
        co_await std::move(charging);
      }
      const std::uint64_t offset = shared->start + written * kStripeChunkSize;
      std::pair<std::uint64_t, std::uint64_t> writeback{0, 0};
      if (offset + length - written_back >= kWritebackRun) {
        writeback = {written_back, offset + length - written_back};
        written_back = offset + length;
      }
      auto writing = write_chunk(fd, std::move(chunk->bytes), offset, writeback);
      auto wrote = co_await std::move(writing);
      if (!wrote) co_return std::unexpected(std::move(wrote.error()));
      shared->give_spare(std::move(*wrote));
      if (progress) progress(CopyProgress::kReceived, length);
      ++written;
      window_bytes += length;
      shared->chunks_held.fetch_sub(1);
    }

    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - window_start);
    if (written == shared->chunk_count || elapsed < tuning.window) continue;
    double throughput = 0;
    if (tuning.measure) {
      throughput = tuning.measure(window_bytes, elapsed);
    } else if (elapsed.count() > 0) {
      throughput =
          static_cast<double>(window_bytes) / std::chrono::duration<double>(elapsed).count();
    }
    const std::uint64_t limiter_max = limiter ? bandwidth::bandwidth_limit(*limiter) : 0;
    const std::uint32_t fan_out_before = ramp.fan_out();
    const StripeWindow window =
        ramp.on_window(throughput, shared->chunk_count - written, limiter_max);
    log::debug(kStripeLogTarget, "nfs origin stripe: window measured",
               {{"throughput_mb_s", megabytes_per_second(throughput)},
                {"fan_out", fan_out_before},
                {"at_limit", window.at_limit},
                {"may_grow", window.may_grow}});
    if (window.decision == StripeWindowDecision::kRetire) {
      shared->fan_out.store(ramp.fan_out());
      log::info(kStripeLogTarget,
                "nfs origin stripe: newcomer bought no gain — retired, ramp frozen",
                {{"throughput_mb_s", megabytes_per_second(throughput)},
                 {"best_mb_s", megabytes_per_second(window.best_before)},
                 {"fan_out", ramp.fan_out()}});
    } else if (window.decision == StripeWindowDecision::kGrow) {
      log::info(
          kStripeLogTarget,
          "nfs origin stripe: growing the fan-out — judging the newcomer on the next window",
          {{"throughput_mb_s", megabytes_per_second(throughput)}, {"fan_out", ramp.fan_out()}});
      // Published before the newcomer starts, or it could read the old size and stop at once.
      shared->fan_out.store(ramp.fan_out());
      spawn_reader(ramp.fan_out() - 1);
      stats.peak_fan_out = std::max(stats.peak_fan_out, ramp.fan_out());
    }
    window_start = now;
    window_bytes = 0;
  }

  {
    // Readers still sending find the queue closed, and chunks left in it give back their permits.
    auto dropped = std::move(rx);
  }
  readers.abort_all();
  auto flushing = flush_partial(std::move(fd));
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  stats.final_fan_out = ramp.fan_out();
  stats.peak_chunks_held = shared->peak_chunks_held.load();
  co_return Result(stats);
}

}  // namespace velmora::cache
