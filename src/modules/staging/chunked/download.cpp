/*
 * Downloads one file into a partial file, split into byte ranges fetched in parallel when size and
 * free connections allow, else as one stream. Each part task raises its own counter after a block
 * is stored; the hasher follows these counters, and the resume record is saved from them. Parts
 * report their ends and ask for saves over one channel, which the coordinating loop reads. The
 * order matters: the partial file and its record exist before a part starts, and the record is
 * removed only when all bytes are counted.
 */
#include "modules/staging/chunked/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/staging/chunked/prefix_hash.hpp"
#include "modules/staging/chunked/range.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/peer/progress.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;
using DownloadResult = std::expected<std::optional<std::string>, ChunkedError>;
using PartResult = std::expected<void, ChunkedError>;

constexpr std::string_view kDownloadLogTarget = "staging::chunked";
// A fast source moves this much in well under the record's period: it is saved at least
// this often, so that a download cut short resumes from close to where it stopped.
constexpr std::uint64_t kSidecarEveryBytes = 256ull << 20;

ChunkedError other(std::string text) {
  return ChunkedError{ChunkedError::Kind::kOther, std::move(text)};
}
ChunkedError cancelled() { return ChunkedError{ChunkedError::Kind::kCancelled, {}}; }

// Permits go back on every way out of the download, an aborted task included.
struct PermitGuard {
  // Filled in once a permit has been taken, so a guard destroyed while still waiting gives nothing
  // back.
  std::shared_ptr<ConnectionBudget> budget;
  std::size_t held = 0;
  PermitGuard() = default;
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard() {
    if (budget && held > 0) budget->give_back(held);
  }
};

// Aborts what the download started when it ends early, so no part outlives it.
struct TaskGuard {
  std::vector<util::TaskHandle<void>> parts;
  util::TaskHandle<PrefixHashResult> hasher;
  std::shared_ptr<std::atomic<bool>> hasher_stop;
  std::shared_ptr<std::atomic<bool>> hasher_finished;
  TaskGuard() = default;
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ~TaskGuard() {
    for (const auto& part : parts) part.abort();
    stop_hasher();
  }
  // Sets the flags the hasher shares as well as aborting its task. It may run twice, on an error
  // path and again in the destructor, with no further effect.
  void stop_hasher() {
    if (hasher_stop) hasher_stop->store(true, std::memory_order_release);
    if (hasher_finished) hasher_finished->store(true, std::memory_order_release);
    hasher.abort();
  }
};

struct PartJob {
  std::shared_ptr<util::HttpClient> client;
  std::string url;
  std::optional<std::string> authorization;
  std::filesystem::path path;
  PartRange range;
  std::size_t index = 0;
  // Shared by all parts, the hasher and the record saves; a part writes only the counter at its
  // own index.
  std::shared_ptr<PartCounters> done;
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
  std::shared_ptr<TransferProgress> progress;
  std::chrono::milliseconds stall_timeout{0};
  bool web = false;
  // Told the bytes of every block once they are stored.
  std::function<void(std::uint64_t)> stored;
};

// A part's end, or, without a result, a request to save the resume record now.
struct PartEnded {
  std::size_t index = 0;
  // The outer optional separates a save request from an end; the expected inside separates a
  // finished part from a failed one.
  std::optional<PartResult> result;
};

// Counts the bytes stored since the record was last saved and asks the download for a save once
// they reach kSidecarEveryBytes. One request at a time: the channel keeps room for every part's
// end.
struct SaveTrigger {
  // Held through a pointer so that the callbacks of all parts add to one total, even though each
  // has its own copy of the trigger's state.
  std::shared_ptr<std::atomic<std::uint64_t>> unsaved =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> requested = std::make_shared<std::atomic<bool>>(false);

  std::function<void(std::uint64_t)> counter(util::Sender<PartEnded> ended,
                                             std::size_t index) const {
    return [unsaved = unsaved, requested = requested, ended = std::move(ended),
            index](std::uint64_t n) mutable {
      // fetch_add returns the total before the addition, hence the + n. With 250 MiB unsaved, a
      // block of 6 MiB reaches 256 MiB and asks for a save.
      if (unsaved->fetch_add(n, std::memory_order_relaxed) + n < kSidecarEveryBytes) return;
      // Of several parts crossing the limit together, the one that finds the flag clear sends; the
      // others return until received() clears it.
      if (requested->exchange(true, std::memory_order_acq_rel)) return;
      (void)ended.try_send(PartEnded{index, std::nullopt});
    };
  }
  // Before a save's snapshot of the counters: what arrives from now on counts towards the next.
  void saving() const { unsaved->store(0, std::memory_order_relaxed); }
  // The request was received: the next may be sent.
  void received() const { requested->store(false, std::memory_order_release); }
};

// Each round of the outer loop sends one request for what the part still lacks, and the inner loop
// stores its blocks. Progress lives in the shared counter alone, so a broken response or a resumed
// download continues from the same place.
util::Task<PartResult> run_part(PartJob job) {
  std::atomic<std::uint64_t>& counter = (*job.done)[job.index];
  const std::uint64_t length = job.range.end - job.range.start;
  RestartBackoff backoff;
  for (;;) {
    if (counter.load(std::memory_order_acquire) >= length) co_return PartResult{};
    if (job.progress->is_cancelled()) co_return std::unexpected(cancelled());
    // The counter is relative to the part's start. For the part [100, 200) with 40 bytes done, the
    // request covers 140 to 199; the part's end is exclusive and the request's last byte
    // inclusive, hence the - 1 below.
    const std::uint64_t from = job.range.start + counter.load(std::memory_order_acquire);

    auto sending = send_range_request(job.client, job.url, job.authorization, from,
                                      job.range.end - 1, job.stall_timeout, job.web);
    RangeOutcome outcome = co_await std::move(sending);
    // A part cannot continue a range the source ignores: the whole file falls back to one stream.
    if (outcome.kind == RangeOutcome::Kind::kRangeIgnored) {
      co_return std::unexpected(ChunkedError{ChunkedError::Kind::kRangeIgnored, {}});
    }
    if (outcome.kind != RangeOutcome::Kind::kResponse) {
      auto settling = retry_or_fail(outcome, backoff);
      std::optional<ChunkedError> failure = co_await std::move(settling);
      // Without an error here the loop sends the request again from the same offset.
      if (failure) co_return std::unexpected(std::move(*failure));
      continue;
    }
    util::HttpStream& stream = *outcome.response;

    // Opened without O_CREAT or O_TRUNC: the file must already exist at its full size, and the
    // other parts are writing to it.
    auto opening = open_partial_file(job.path, O_WRONLY | O_CLOEXEC, "open destination part");
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::shared_ptr<util::UniqueFd> fd = std::move(*opened);

    bool progressed = false;
    std::optional<std::string> body_error;
    for (;;) {
      auto reading = stream.next();
      auto next = co_await std::move(reading);
      if (!next) {
        // Not a failure yet. The bytes stored before the break stay counted, and the restart check
        // after the loop decides whether to go on.
        body_error = next.error().message;
        break;
      }
      if (!*next) break;
      util::HttpBlock block = std::move(**next);
      // Relaxed order is enough because this task is the only one that changes its counter while
      // the part runs.
      const std::uint64_t done = counter.load(std::memory_order_relaxed);
      // A source that sends more than the range asked for is cut off here: nothing past the
      // part's end is ever written.
      if (done >= length) break;
      // Cuts the block at the part's end: with a length of 100 and 90 done, 10 bytes of a 16-byte
      // block are kept.
      const std::uint64_t n = std::min<std::uint64_t>(block->size(), length - done);
      if (job.limiter) {
        // Waits before the write and for the clipped size, so bytes that are thrown away are not
        // charged to the limit.
        auto pacing = bandwidth::limit_bandwidth(*job.limiter, n);
        co_await std::move(pacing);
      }
      // The closure holds its own references to the descriptor and the block, because a write
      // already on the blocking pool can outlive an aborted task.
      auto writing = util::spawn_blocking([fd, block, n, offset = job.range.start + done] {
        static const std::string kStep = "write destination part";
        return write_received_block(fd->get(), std::string_view(*block).substr(0, n), offset, false,
                                    kStep);
      });
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(other(written.error().to_string()));
      // Raised only after the write has succeeded. Whoever reads the counter with acquire order
      // can rely on that many bytes of the part being in the file.
      counter.store(done + n, std::memory_order_release);
      job.progress->add_bytes(n);
      if (job.stored) job.stored(n);
      progressed = true;
      if (job.progress->is_cancelled()) co_return std::unexpected(cancelled());
    }
    fd.reset();

    // Complete is judged by the counter and not by how the stream ended, so an error after the
    // last needed byte does no harm.
    if (counter.load(std::memory_order_acquire) >= length) co_return PartResult{};
    if (!allow_restart(backoff, progressed)) {
      if (body_error) {
        co_return std::unexpected(other(fmt::format("response stream failed: {}", *body_error)));
      }
      co_return std::unexpected(other("source ended before the end of its byte range"));
    }
    // A response that delivered something is followed by the next request at once; an empty one
    // waits first.
    if (!progressed) {
      auto waiting = backoff_sleep(backoff);
      co_await std::move(waiting);
    }
  }
}

util::Task<void> run_part_and_report(PartJob job, util::Sender<PartEnded> ended) {
  // Copied first, since the job is moved into run_part and the index is needed for the report.
  const std::size_t index = job.index;
  PartResult result;
  try {
    auto running = run_part(std::move(job));
    result = co_await std::move(running);
  } catch (const boost::system::system_error&) {
    // Passed on instead of becoming a part error, so no end is sent for this part. The
    // coordinating loop then sees the channel close with parts still counted as running.
    throw;
  } catch (const std::exception& e) {
    result = std::unexpected(other(fmt::format("part {} failed: {}", index, e.what())));
  }
  // The job, and with it its sender of save requests, is gone before the end is sent: once every
  // part has ended, the channel closes.
  (void)ended.try_send(PartEnded{index, std::move(result)});
}

util::Task<void> save_sidecar(const std::filesystem::path& path, std::uint64_t size,
                              const std::vector<PartRange>& ranges, const PartCounters& done) {
  auto saving = save_part_sidecar(path, size, std::span<const PartRange>(ranges),
                                  std::span<const std::atomic<std::uint64_t>>(done));
  // A failed save keeps the previous record; the download goes on.
  (void)co_await std::move(saving);
}

// Splits the file into adjoining half-open ranges whose lengths differ by at most one byte; the
// first ones take the remainder. Size 10 in 3 parts gives [0, 4), [4, 7) and [7, 10). The count
// must not be zero.
std::vector<PartRange> split_ranges(std::uint64_t size, std::uint64_t count) {
  std::vector<PartRange> ranges;
  ranges.reserve(count);
  const std::uint64_t base = size / count;
  const std::uint64_t rem = size % count;
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t length = base + (i < rem ? 1 : 0);
    ranges.push_back(PartRange{start, start + length});
    start += length;
  }
  return ranges;
}

// Adopts what an earlier attempt left when its record fits this plan exactly, else starts the
// partial file afresh at its full size. Tells the progress what is already there.
util::Task<std::expected<void, ChunkedError>> prepare_partial(const ChunkedDownload& download,
                                                              const std::vector<PartRange>& ranges,
                                                              PartCounters& done) {
  const std::filesystem::path& path = download.part_path;
  auto measuring = util::spawn_blocking([path] { return existing_file_length(path); });
  const std::uint64_t length = co_await std::move(measuring);
  auto loading = load_part_sidecar(path, download.size);
  std::optional<std::vector<PartState>> saved = co_await std::move(loading);

  // The file is created at its full size, so another length means it does not belong to this plan.
  // The length says nothing about how much has arrived; that is known from the record alone.
  bool adopt = saved && saved->size() == ranges.size() && length == download.size;
  for (std::size_t i = 0; adopt && i < ranges.size(); ++i) {
    // Saved counts are relative to part starts, so with different boundaries they would mark the
    // wrong bytes as present.
    adopt = (*saved)[i].start == ranges[i].start && (*saved)[i].end == ranges[i].end;
  }
  if (adopt) {
    std::uint64_t resumed = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const std::uint64_t part_length = ranges[i].end - ranges[i].start;
      // Keeps a saved count above the part's length from being adopted; it is treated as a
      // finished part.
      std::uint64_t part_done = std::min((*saved)[i].done, part_length);
      // The tail of an unfinished part may not have reached the disk in the order it was
      // counted; it is fetched again.
      if (part_done < part_length) {
        const std::uint64_t rewind = download.config.resume_rewind;
        // With a rewind of 8, a count of 50 resumes at 42 and a count of 5 at 0; the test avoids
        // an unsigned underflow. Finished parts are not rewound.
        part_done = part_done > rewind ? part_done - rewind : 0;
      }
      done[i].store(part_done, std::memory_order_release);
      resumed += part_done;
    }
    download.progress->add_resumed_bytes(resumed);
    co_return std::expected<void, ChunkedError>{};
  }

  auto resetting = reset_partial_download(path);
  auto reset = co_await std::move(resetting);
  if (!reset) co_return std::unexpected(other(reset.error()));
  auto creating =
      util::spawn_blocking([path, size = download.size]() -> std::expected<void, std::string> {
        util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd)
          return std::unexpected(util::IoError::from_errno("create destination file").to_string());
        // Sets the full length up front, so parts can write at their offsets in any order and a
        // later attempt passes the length check.
        if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
          return std::unexpected(
              util::IoError::from_errno("preallocate destination file").to_string());
        }
        return {};
      });
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(other(created.error()));
  download.progress->add_resumed_bytes(0);
  co_return std::expected<void, ChunkedError>{};
}

// Prepares the file, starts the hasher and the parts, then coordinates them until all have ended.
// Success may come without a digest. An error leaves the record in place, so that a later attempt
// with the same plan can continue.
util::Task<DownloadResult> download_multi_part(const ChunkedDownload& download,
                                               std::uint64_t count) {
  const std::filesystem::path& path = download.part_path;
  const std::vector<PartRange> ranges = split_ranges(download.size, count);
  auto done = std::make_shared<PartCounters>(ranges.size());

  auto preparing = prepare_partial(download, ranges, *done);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  {
    // Saved before any part starts, so an attempt cut short early still leaves a record that
    // matches the file.
    auto saving = save_sidecar(path, download.size, ranges, *done);
    co_await std::move(saving);
  }

  TaskGuard tasks;
  PrefixHashFollower follower;
  follower.path = path;
  follower.parts = ranges;
  follower.done = done;
  follower.total = download.size;
  follower.progress = download.progress;
  // This pointer and the two flags below are copied out before the follower is moved into its
  // task; they are the only link to it afterwards.
  const auto hashed = follower.hashed;
  tasks.hasher_stop = follower.stop;
  tasks.hasher_finished = follower.finished;
  tasks.hasher = util::spawn(run_download_part(std::move(follower)), "download-prefix-hash");

  // Room for one end from each part plus one save request, so try_send does not fail for lack of
  // space. The local sender is dropped after the parts are spawned; otherwise the channel would
  // never close and recv could wait for ever.
  auto [ended_tx, ended_rx] = util::channel<PartEnded>(ranges.size() + 1);
  const SaveTrigger save_trigger;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    PartJob job{download.client,
                download.url,
                download.authorization,
                path,
                ranges[i],
                i,
                done,
                download.limiter,
                download.progress,
                download.stall_timeout,
                download.web,
                save_trigger.counter(ended_tx, i)};
    tasks.parts.push_back(
        util::spawn(run_part_and_report(std::move(job), ended_tx), "download-part"));
  }
  { auto drop = std::move(ended_tx); }

  std::optional<ChunkedError> first_error;
  std::size_t running = ranges.size();
  auto next_save = std::chrono::steady_clock::now() + download.record_interval;
  while (running > 0) {
    const auto now = std::chrono::steady_clock::now();
    // Checked before waiting, so a steady flow of messages cannot hold back a save that is due,
    // and the sleep below is given a positive time.
    if (now >= next_save) {
      save_trigger.saving();
      auto saving = save_sidecar(path, download.size, ranges, *done);
      co_await std::move(saving);
      next_save = std::chrono::steady_clock::now() + download.record_interval;
      continue;
    }
    auto receiving = ended_rx.recv();
    auto ticking = util::sleep_for(next_save - now);
    auto racing = util::race(std::move(receiving), std::move(ticking));
    auto raced = co_await std::move(racing);
    // The timer won the race; the next round finds the save due and makes it.
    if (raced.index() == 1) continue;
    std::optional<PartEnded> ended = std::move(std::get<0>(raced));
    if (!ended) break;  // every part task is gone
    // True for a save request and for a part that finished well; both lead to a save, but only the
    // latter lowers the number of running parts.
    if (!ended->result || *ended->result) {
      // A finished part is saved at once: its bytes are never fetched again, whereas an
      // unfinished part resumes some way back.
      if (ended->result) {
        --running;
      } else {
        save_trigger.received();
      }
      save_trigger.saving();
      auto saving = save_sidecar(path, download.size, ranges, *done);
      co_await std::move(saving);
      // Counted from the end of this save, so the periodic one moves back and two do not follow
      // each other closely.
      next_save = std::chrono::steady_clock::now() + download.record_interval;
      continue;
    }
    --running;
    const ChunkedError& error = ended->result->error();
    // One refusal ends the whole attempt, as the other parts read from the same source. They are
    // aborted and joined before returning, because the caller resets the partial file and streams
    // to the same path.
    if (error.kind == ChunkedError::Kind::kRangeIgnored) {
      tasks.stop_hasher();
      for (const auto& part : tasks.parts) part.abort();
      for (const auto& part : tasks.parts) {
        auto joining = part.join();
        co_await std::move(joining);
      }
      auto saving = save_sidecar(path, download.size, ranges, *done);
      co_await std::move(saving);
      co_return std::unexpected(error);
    }
    // The other parts run on to their own ends, so that their bytes are in the record for the next
    // attempt. The first error is the one reported.
    if (!first_error) first_error = error;
  }

  {
    // Covers the bytes stored by parts that failed, which the loop does not save when their end
    // arrives.
    auto saving = save_sidecar(path, download.size, ranges, *done);
    co_await std::move(saving);
  }
  // The channel closed while parts were still counted as running, so at least one task went away
  // without reporting.
  if (!first_error && running > 0) first_error = other("a part ended without a result");
  if (first_error) {
    tasks.stop_hasher();
    co_return std::unexpected(*first_error);
  }
  std::uint64_t total = 0;
  // A last check that the counts add up to the planned size before the record, which a resume
  // depends on, is removed.
  for (const auto& counter : *done) total += counter.load(std::memory_order_acquire);
  if (total != download.size) {
    tasks.stop_hasher();
    co_return std::unexpected(other("parts ended before the planned file size"));
  }
  {
    auto removing = remove_part_sidecar(path);
    co_await std::move(removing);
  }
  // All bytes are stored here, but the hash may still lag behind them. The progress is told before
  // the wait for the hasher begins.
  if (hashed->load(std::memory_order_acquire) < download.size) download.progress->mark_file_state();
  // Tells the hasher that no more bytes will come; it must be set before the join below, which
  // waits for its result.
  tasks.hasher_finished->store(true, std::memory_order_release);
  auto joining = tasks.hasher.join();
  auto joined = co_await std::move(joining);
  // A hasher that ended without a result does not fail the download: the file is complete and the
  // caller gets no digest.
  if (!joined) co_return DownloadResult(std::nullopt);
  switch (joined->kind) {
    case PrefixHashResult::Kind::kDigest:
      co_return DownloadResult(std::move(joined->digest));
    case PrefixHashResult::Kind::kCancelled:
      co_return std::unexpected(cancelled());
    case PrefixHashResult::Kind::kNone:
      break;
  }
  co_return DownloadResult(std::nullopt);
}

}  // namespace

// Three kinds have a fixed text and any text stored in the error is ignored; kOther alone shows
// its own.
std::string chunked_error_text(const ChunkedError& error) {
  switch (error.kind) {
    case ChunkedError::Kind::kGrantRejected:
      return "peer transfer grant rejected";
    case ChunkedError::Kind::kRangeIgnored:
      return "source ignored the requested byte range";
    case ChunkedError::Kind::kCancelled:
      return "Model transfer cancelled by the operator";
    case ChunkedError::Kind::kOther:
      break;
  }
  return error.text;
}

std::uint64_t plan_part_count(std::uint64_t size, std::uint64_t connections,
                              const ChunkPlanConfig& config) {
  // Too few connections or too small a file: one part, which the caller turns into a single
  // stream.
  if (connections < 2 || size < config.min_chunked_size) return 1;
  // The lower bound of 1 here and on the target keeps a configured zero from causing a division by
  // zero.
  const std::uint64_t min_part = std::max<std::uint64_t>(config.min_part_size, 1);
  const std::uint64_t target = std::max<std::uint64_t>(config.target_part_size, 1);
  // The most parts that still reach the minimum size, at least one: 100 MiB with a minimum of 16
  // MiB gives 6.
  const std::uint64_t most = std::max<std::uint64_t>(size / min_part, 1);
  // Rounded up, so 100 MiB at a target of 64 MiB gives 2. With 8 connections and at most 6 parts,
  // usable is 6, and the plan takes 6 to make use of the connections.
  const std::uint64_t at_target = size / target + (size % target != 0 ? 1 : 0);
  const std::uint64_t usable = std::min(most, connections);
  const std::uint64_t count = at_target < usable ? usable : std::min(at_target, most);
  return std::clamp<std::uint64_t>(count, 1, kMaxPlannedParts);
}

// Escapes each byte that is not an ASCII letter or digit, so "a b/c.bin" gives "a%20b" and
// "c%2Ebin". Slashes separate the segments and do not appear in them. An empty path gives one
// empty segment, and "a//b" has an empty one in the middle.
std::vector<std::string> encode_path_segments(std::string_view relative_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> segments;
  for (;;) {
    const std::size_t slash = relative_path.find('/');
    // Without a slash the length is npos, so the segment is the whole rest, and the loop ends
    // after storing it.
    const std::string_view segment = relative_path.substr(0, slash);
    std::string encoded;
    encoded.reserve(segment.size());
    for (const char c : segment) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
          (byte >= '0' && byte <= '9')) {
        encoded.push_back(c);
      } else {
        encoded.push_back('%');
        encoded.push_back(kHex[byte >> 4]);
        encoded.push_back(kHex[byte & 0xf]);
      }
    }
    segments.push_back(std::move(encoded));
    if (slash == std::string_view::npos) break;
    relative_path.remove_prefix(slash + 1);
  }
  return segments;
}

util::Task<std::expected<std::optional<std::string>, ChunkedError>> download_file_chunked(
    ChunkedDownload download) {
  // Replaced once here, so the code below can use the progress without checking for null.
  if (!download.progress) download.progress = no_transfer_progress();
  PermitGuard permits;
  std::uint64_t connections = 1;
  if (download.connections) {
    ConnectionBudget& budget = *download.connections;
    for (;;) {
      // The wakeup count is read before the attempt. Permits returned between a failed attempt and
      // the wait change the count, so the wait does not miss them.
      const std::uint64_t seen = budget.wakeups();
      if (budget.try_take(1)) break;
      auto waking = budget.woken(seen);
      co_await std::move(waking);
    }
    // Recorded right after the permit is taken, with no suspension in between, so an abort cannot
    // lose it.
    permits.budget = download.connections;
    permits.held = 1;
    // The + 1 is the permit already held, which no longer counts as free.
    const std::uint64_t planned =
        plan_part_count(download.size, budget.free_permits() + 1, download.config);
    // If the extra permits are refused, the download goes on with the single one it holds.
    if (planned >= 2 && budget.try_take(planned - 1)) permits.held = planned;
    connections = permits.held;
  }

  // Planned again from the permits really held. With one permit, or without a budget, this gives 1
  // and the file comes as a single stream.
  const std::uint64_t parts = plan_part_count(download.size, connections, download.config);
  if (parts < 2) {
    auto streaming = download_single_stream(download);
    co_return co_await std::move(streaming);
  }
  auto fetching = download_multi_part(download, parts);
  auto fetched = co_await std::move(fetching);
  // Only ignored ranges lead to the fallback; success and other errors go to the caller unchanged.
  if (fetched || fetched.error().kind != ChunkedError::Kind::kRangeIgnored) co_return fetched;

  // Without its query: an upstream URL may carry a signature there.
  const std::string_view url = std::string_view(download.url).substr(0, download.url.find('?'));
  log::warn(kDownloadLogTarget, "source does not honour byte ranges — falling back to one stream",
            {{"url", std::string(url)}});
  // The file left by the parts has its full length with possible gaps, so it is not a prefix that
  // a single stream could continue.
  auto resetting = reset_partial_download(download.part_path);
  auto reset = co_await std::move(resetting);
  if (!reset) co_return std::unexpected(other(reset.error()));
  download.progress->add_resumed_bytes(0);
  auto streaming = download_single_stream(download);
  co_return co_await std::move(streaming);
}

}  // namespace velmora::staging
