#include "modules/cache/origin/nfs/stripe.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <deque>
#include <optional>
#include <span>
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
  std::function<void(std::uint32_t)> on_chunk_read;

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
    if (on_chunk_read) on_chunk_read(held);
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

// At most this many chunks go to the disk in one blocking job. Fewer trips to the blocking pool
// is what a run buys; a longer one would keep the permits of its chunks from the readers while it
// is written, and they would wait instead of reading ahead.
constexpr std::size_t kWriteRunChunks = kStripeMaxChunksHeld / 4;

// Every byte of `pieces`, one after the other from `offset`, in as few system calls as the kernel
// allows (short writes and EINTR retried).
std::expected<void, util::IoError> pwritev_all(int fd, std::span<const std::string> pieces,
                                               std::uint64_t offset) {
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (const std::string& piece : pieces) {
    if (!piece.empty()) vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < vectors.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, vectors.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::from_errno("write partial file"));
    }
    if (n == 0) return std::unexpected(util::IoError::from_errno("write partial file", EIO));
    offset += static_cast<std::uint64_t>(n);
    // A short write goes on from where it stopped, inside its buffer if need be.
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
    if (left > 0) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return {};
}

// Runs of chunks on their way to the partial file, handed from the writing task to one thread
// that writes them back to back: a blocking job per run would leave the disk idle for a round
// trip through the task between runs, and on a busy machine that trip is as long as the write.
struct StripeWriteRun {
  std::uint64_t offset = 0;
  std::vector<std::string> bytes;
  // Written bytes of the partial file handed to the disk after the run; empty: none.
  std::pair<std::uint64_t, std::uint64_t> writeback{0, 0};
};

struct StripeWriteLine {
  std::mutex lock;
  std::condition_variable_any ready;
  std::deque<StripeWriteRun> runs;
  // The outcome of each run written, in order: its buffers, or the failure that ended the line.
  std::deque<std::expected<std::vector<std::string>, std::string>> done;
  bool closed = false;

  void hand(StripeWriteRun run) {
    {
      const std::lock_guard guard(lock);
      runs.push_back(std::move(run));
    }
    ready.notify_one();
  }
  void close() {
    {
      const std::lock_guard guard(lock);
      closed = true;
    }
    ready.notify_one();
  }
  std::deque<std::expected<std::vector<std::string>, std::string>> take_done() {
    const std::lock_guard guard(lock);
    return std::exchange(done, {});
  }
};

// Writes every run handed to `line` in order, each at its own offset rather than the file's end:
// a write that outlives an aborted read can then only put the same bytes in the same place,
// whenever the next read of the file starts. Kicks the writing task's queue after each run so
// that the task takes the outcome. Ends once the line is closed and empty, after a failed run
// (no later run is written, so the file stays a prefix of the range), or when stopped.
util::Task<void> run_stripe_write_line(std::shared_ptr<util::UniqueFd> fd,
                                       std::shared_ptr<StripeWriteLine> line,
                                       util::ChannelKicker<StripeMessage> kicker) {
  auto writing = util::spawn_blocking([fd = std::move(fd), line = std::move(line),
                                       kicker = std::move(kicker)](std::stop_token stop) {
    while (true) {
      StripeWriteRun run;
      {
        std::unique_lock guard(line->lock);
        line->ready.wait(guard, stop, [&] { return !line->runs.empty() || line->closed; });
        if (stop.stop_requested() || line->runs.empty()) return;
        run = std::move(line->runs.front());
        line->runs.pop_front();
      }
      auto wrote = pwritev_all(fd->get(), run.bytes, run.offset);
      if (wrote && run.writeback.second > 0) {
        // Only a head start for the flush: whatever it fails to start, the flush still writes.
        (void)::sync_file_range(fd->get(), static_cast<off_t>(run.writeback.first),
                                static_cast<off_t>(run.writeback.second), SYNC_FILE_RANGE_WRITE);
      }
      {
        const std::lock_guard guard(line->lock);
        if (wrote) {
          line->done.emplace_back(std::move(run.bytes));
        } else {
          line->done.emplace_back(std::unexpected(wrote.error().to_string()));
        }
      }
      kicker.kick();
      if (!wrote) return;
    }
  });
  co_await std::move(writing);
}

// The write line's thread of one read: leaving the writer's scope by any path stops it.
class StripeWriter {
 public:
  StripeWriter() = default;
  StripeWriter(const StripeWriter&) = delete;
  StripeWriter& operator=(const StripeWriter&) = delete;
  ~StripeWriter() { handle_.abort(); }

  void start(util::TaskHandle<void> handle) { handle_ = std::move(handle); }
  util::Task<void> finish() {
    auto joining = handle_.join();
    (void)co_await std::move(joining);
  }

 private:
  util::TaskHandle<void> handle_;
};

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
  shared->on_chunk_read = std::move(tuning.on_chunk_read);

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
  // After every chunk written, as a window may end with any of them.
  auto end_window_if_due = [&] {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - window_start);
    if (written == shared->chunk_count || elapsed < tuning.window) return;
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
  };
  auto line = std::make_shared<StripeWriteLine>();
  StripeWriter writer;
  writer.start(util::spawn(run_stripe_write_line(fd, line, rx.kicker()), "nfs stripe writer"));
  // Chunks taken off the queue, and handed to the write line, in order.
  std::uint64_t received = 0;
  std::uint64_t handed = 0;
  // The chunks of each run handed and not yet written, whose permits they keep until then.
  std::deque<std::vector<StripeChunk>> in_line;
  // Reports the runs the line has written since the last look and gives their permits back;
  // the text of a write that failed.
  auto take_written = [&]() -> std::optional<std::string> {
    for (auto& outcome : line->take_done()) {
      if (!outcome) return std::move(outcome.error());
      std::vector<StripeChunk> chunks = std::move(in_line.front());
      in_line.pop_front();
      for (std::string& buffer : *outcome) {
        const std::uint64_t length = buffer.size();
        shared->give_spare(std::move(buffer));
        if (progress) progress(CopyProgress::kReceived, length);
        ++written;
        window_bytes += length;
        shared->chunks_held.fetch_sub(1);
        end_window_if_due();
      }
      // Their permits go back to the readers only now that the bytes are written.
      chunks.clear();
    }
    return std::nullopt;
  };
  // A message taken off the queue while gathering chunks that is not a chunk: it is dealt with
  // on the next turn, after the chunks that came before it are handed on.
  std::optional<StripeMessage> held;
  auto last_message = std::chrono::steady_clock::now();
  // A failure of the readers: the runs already handed on are written before it is returned, so
  // the partial file keeps every chunk that came before it, as a later attempt expects.
  std::optional<std::string> failure;
  while (written < shared->chunk_count) {
    if (auto failed = take_written()) co_return std::unexpected(std::move(*failed));
    if (written == shared->chunk_count) break;

    std::optional<StripeMessage> message;
    if (held) {
      message = std::move(held);
      held.reset();
    } else {
      // The stall limit counts from the readers' last message, whatever the writes did since;
      // once every chunk has come, only the writes are waited for.
      std::optional<util::detail::RecvOrKick<StripeMessage>> got;
      if (received < shared->chunk_count) {
        const auto quiet = std::chrono::steady_clock::now() - last_message;
        if (quiet >= tuning.stall_limit) {
          failure = "nfs origin: striped readers stalled";
          break;
        }
        auto receiving = rx.recv_or_kicked();
        auto waiting = util::with_timeout(tuning.stall_limit - quiet, std::move(receiving));
        got = co_await std::move(waiting);
        if (!got) {
          failure = "nfs origin: striped readers stalled";
          break;
        }
      } else {
        auto receiving = rx.recv_or_kicked();
        got = co_await std::move(receiving);
      }
      using Kind = util::detail::RecvOrKick<StripeMessage>::Kind;
      if (got->kind == Kind::kKicked) continue;
      if (got->kind == Kind::kClosed) {
        if (received < shared->chunk_count) {
          failure = "nfs origin: striped readers stopped early";
          break;
        }
        continue;
      }
      message = std::move(got->message);
      last_message = std::chrono::steady_clock::now();
    }
    // Once every chunk has come, what the readers say after it is no longer news: the read
    // stands or falls by its writes.
    if (!std::holds_alternative<StripeChunk>(*message) && received == shared->chunk_count) {
      continue;
    }
    if (std::holds_alternative<StripeReadersStopped>(*message)) {
      failure = "nfs origin: striped readers stopped early";
      break;
    }
    if (auto* error = std::get_if<StripeReaderError>(&*message)) {
      failure = std::move(error->text);
      break;
    }
    auto& arrived = std::get<StripeChunk>(*message);
    const std::uint64_t number = arrived.number;
    pending.emplace(number, std::move(arrived));
    ++received;
    // Chunks that arrived meanwhile join the same runs.
    while (auto more = rx.try_recv()) {
      auto* chunk = std::get_if<StripeChunk>(&*more);
      if (chunk == nullptr) {
        held = std::move(more);
        break;
      }
      const std::uint64_t more_number = chunk->number;
      pending.emplace(more_number, std::move(*chunk));
      ++received;
    }

    while (true) {
      std::vector<StripeChunk> run;
      while (run.size() < kWriteRunChunks) {
        auto chunk = take_in_order(pending, handed + run.size());
        if (!chunk) break;
        run.push_back(std::move(*chunk));
      }
      if (run.empty()) break;
      StripeWriteRun writing;
      writing.offset = shared->start + handed * kStripeChunkSize;
      std::uint64_t run_length = 0;
      for (StripeChunk& chunk : run) {
        if (limiter) {
          const auto charged_from = std::chrono::steady_clock::now();
          auto charging = bandwidth::limit_bandwidth(*limiter, chunk.bytes.size());
          co_await std::move(charging);
          // Held (by the pressure gate, for minutes it may be) with the readers' permits in hand:
          // their silence meanwhile is the writer's doing, not a stall.
          last_message += std::chrono::steady_clock::now() - charged_from;
        }
        run_length += chunk.bytes.size();
        writing.bytes.push_back(std::move(chunk.bytes));
      }
      if (writing.offset + run_length - written_back >= kWritebackRun) {
        writing.writeback = {written_back, writing.offset + run_length - written_back};
        written_back = writing.offset + run_length;
      }
      handed += run.size();
      in_line.push_back(std::move(run));
      line->hand(std::move(writing));
    }
  }
  line->close();
  {
    auto finishing = writer.finish();
    co_await std::move(finishing);
  }
  if (auto failed = take_written()) co_return std::unexpected(std::move(*failed));
  if (failure) co_return std::unexpected(std::move(*failure));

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
