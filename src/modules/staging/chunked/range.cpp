/*
 * Sends HTTP range requests, sorts the answers by what can be done next, and runs the
 * one-connection download on top of them. download_single_stream measures the partial file, asks
 * for the rest with send_range_request, and writes and hashes each block while the next one
 * arrives. Unusable answers go through retry_or_fail or start the file over, and broken bodies
 * lead to another pass from the new length. All passes share one RestartBackoff, which limits
 * restarts that bring no new bytes. Blocking file work runs in spawned jobs, and a write must be
 * settled before the next begins.
 */
#include "modules/staging/chunked/range.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/peer/progress.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;

// Upper limit on what a source can make one throttled retry wait, whatever its Retry-After says.
constexpr std::chrono::milliseconds kRetryAfterCap = 5s;
constexpr std::chrono::milliseconds kRetryAfterFallback = 100ms;
constexpr std::chrono::milliseconds kBackoffBase = 100ms;
// A block goes to the page cache in pieces of this size. One write of a whole block makes the
// kernel take large folios for it, and on a host that reclaims free guest memory those are
// faulted in page by page: 1 MiB writes cost ten times the system time of 64 KiB ones there.
constexpr std::size_t kWritePiece = 64 << 10;

// Shared by all calls in the process, so that delays computed at the same instant still differ.
std::atomic<std::uint64_t> g_jitter_counter{0};

ChunkedError range_other(std::string text) {
  return ChunkedError{ChunkedError::Kind::kOther, std::move(text)};
}

// The result is a view into the argument and lives no longer than the text behind it.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The stat runs in a blocking job, so a slow disk does not hold up the coroutine's thread.
util::Task<std::uint64_t> file_length(std::filesystem::path path) {
  auto measuring =
      util::spawn_blocking([path = std::move(path)] { return existing_file_length(path); });
  co_return co_await std::move(measuring);
}

// Takes references, so the path and the progress must outlive the task; callers here await it at
// once. The progress is told only after the reset succeeded.
util::Task<std::expected<void, ChunkedError>> reset_partial(const std::filesystem::path& path,
                                                            TransferProgress& progress) {
  auto resetting = reset_partial_download(path);
  auto reset = co_await std::move(resetting);
  if (!reset) co_return std::unexpected(range_other(reset.error()));
  progress.add_resumed_bytes(0);
  co_return std::expected<void, ChunkedError>{};
}

// The job owns the block and a share of the digest, so both stay alive while it runs. The caller
// must join one such job before starting the next, or blocks would enter the digest out of order.
util::Task<void> hash_block(std::shared_ptr<util::Sha256Stream> hash, util::HttpBlock block) {
  auto hashing = util::spawn_blocking(
      [hash = std::move(hash), block = std::move(block)] { hash->update(*block); });
  co_await std::move(hashing);
}

util::Task<std::expected<void, util::IoError>> write_block(std::shared_ptr<util::UniqueFd> fd,
                                                           util::HttpBlock block,
                                                           std::uint64_t offset) {
  auto writing = util::spawn_blocking([fd = std::move(fd), block = std::move(block), offset] {
    static const std::string kStep = "write partial file";
    // In append mode the descriptor's own position decides where the bytes land; the offset only
    // tells which range to start writing back, so it has to match that position.
    return write_received_block(fd->get(), *block, offset, true, kStep);
  });
  co_return co_await std::move(writing);
}

// Waits for the write in flight, if any, and books its bytes; the error text when it failed.
util::Task<std::optional<std::string>> settle_write(
    util::TaskHandle<std::expected<void, util::IoError>>& writing, std::uint64_t bytes,
    TransferProgress& progress) {
  // An empty handle means nothing is in flight, so the first block and a repeated call pass
  // straight through.
  if (!writing.valid()) co_return std::nullopt;
  auto joining = writing.join();
  auto joined = co_await std::move(joining);
  // Clearing the handle keeps a later call from joining the same write and booking its bytes
  // twice.
  writing = {};
  if (!joined) co_return "write partial file: " + joined.error().to_string();
  if (!*joined) co_return joined->error().to_string();
  // Booked only once the write has succeeded, so the progress does not count bytes that were
  // merely received.
  progress.add_bytes(bytes);
  co_return std::nullopt;
}

// Waits for the hash in flight, if any; false when it did not complete.
util::Task<bool> join_hash(util::TaskHandle<void>& hashing) {
  // No hash in flight counts as success. On false the caller drops the digest, since a block may
  // be missing from it, and the download goes on without one.
  if (!hashing.valid()) co_return true;
  auto joining = hashing.join();
  auto joined = co_await std::move(joining);
  hashing = {};
  co_return joined.has_value();
}

}  // namespace

// Only a whole number of seconds is understood: "3" gives 3 s, "0" no wait, "7" the 5 s cap. A
// missing or empty header, a date or a negative number gives the 100 ms fallback.
std::chrono::milliseconds retry_after_delay(std::optional<std::string_view> header) {
  if (!header) return kRetryAfterFallback;
  const std::string_view text = trim_ows(*header);
  if (text.empty()) return kRetryAfterFallback;
  // Checked before parsing, so that an overflow reported below can only come from a text made of
  // digits alone.
  for (const char c : text) {
    if (c < '0' || c > '9') return kRetryAfterFallback;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // All digits but too large for 64 bits is still a whole number of seconds: the cap applies.
  if (ec == std::errc::result_out_of_range) return kRetryAfterCap;
  if (ec != std::errc() || end != text.data() + text.size()) return kRetryAfterFallback;
  // Compared as a plain number first, so a huge value is never turned into a duration that could
  // overflow.
  if (seconds >= static_cast<std::uint64_t>(kRetryAfterCap.count() / 1000)) return kRetryAfterCap;
  return std::chrono::seconds(seconds);
}

// Both ends are inclusive, as HTTP counts them: 0 and 99 ask for 100 bytes as "bytes=0-99". Start
// 0 without an end needs no header, because that is the whole file.
std::optional<std::string> range_header(std::uint64_t start, std::optional<std::uint64_t> end) {
  if (end) return fmt::format("bytes={}-{}", start, *end);
  if (start > 0) return fmt::format("bytes={}-", start);
  return std::nullopt;
}

// The order matters: 401, 416 and 429 have to be picked out before the general test for statuses
// outside 200 to 299.
RangeOutcome::Kind classify_range_status(long status, bool ranged) {
  using Kind = RangeOutcome::Kind;
  if (status == 401) return Kind::kGrantRejected;
  if (status == 416) return Kind::kRangeIgnored;
  if (status == 429) return Kind::kThrottled;
  if (status < 200 || status > 299) return Kind::kStatus;
  if (status == 206) return Kind::kResponse;
  // A plain 200 to a ranged request carries the file from byte 0; written at the asked offset, it
  // would corrupt the partial file. Without a range it is just the expected answer.
  return ranged ? Kind::kRangeIgnored : Kind::kResponse;
}

// For start 100, "bytes 100-199/500" passes and "bytes 0-199/500" does not. A missing header is
// accepted, a malformed one is not. Only the first byte is compared; the end and the total are not
// looked at.
bool content_range_starts_at(std::optional<std::string_view> content_range, std::uint64_t start) {
  if (!content_range) return true;
  std::string_view text = trim_ows(*content_range);
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() < kUnit.size() || !util::iequals_ascii(text.substr(0, kUnit.size()), kUnit)) {
    return false;
  }
  text = trim_ows(text.substr(kUnit.size()));
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  return ec == std::errc() && end != text.data() + text.size() && *end == '-' && first == start;
}

namespace {

// "bytes */N" of a 416 answer.
std::optional<std::uint64_t> unsatisfied_range_length(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view text = trim_ows(*header);
  constexpr std::string_view kUnit = "bytes */";
  // The <= also turns away a header with nothing after the slash.
  if (text.size() <= kUnit.size() || !util::iequals_ascii(text.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  text.remove_prefix(kUnit.size());
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// A source whose file is shorter than the plan cannot deliver it however often it is asked.
ChunkedError shorter_than_planned(std::optional<std::uint64_t> served, std::uint64_t at_most,
                                  std::uint64_t planned) {
  if (served)
    return range_other(fmt::format("source serves {} bytes, {} planned", *served, planned));
  return range_other(fmt::format("source serves at most {} bytes, {} planned", at_most, planned));
}

}  // namespace

// Does not retry by itself: each call sends one request and the outcome's kind says what the
// caller may do. The response is filled in for kResponse alone.
util::Task<RangeOutcome> send_range_request(std::shared_ptr<util::HttpClient> client,
                                            std::string url,
                                            std::optional<std::string> authorization,
                                            std::uint64_t start, std::optional<std::uint64_t> end,
                                            std::chrono::milliseconds stall_timeout, bool web) {
  util::HttpRequest request;
  request.url = std::move(url);
  request.web = web;
  request.stall_timeout = stall_timeout;
  if (authorization) util::set_request_header(request, "Authorization", *authorization);
  const std::optional<std::string> range = range_header(start, end);
  if (range) util::set_request_header(request, "Range", *range);

  auto opening = util::open_http_stream(std::move(client), std::move(request));
  auto opened = co_await std::move(opening);
  RangeOutcome outcome;
  // No HTTP answer came at all, so there is no status to sort and only the error text is kept.
  if (!opened) {
    outcome.kind = RangeOutcome::Kind::kTransport;
    outcome.error = opened.error().message;
    co_return outcome;
  }
  const long status = opened->status();
  outcome.kind = classify_range_status(status, range.has_value());
  // A 206 that begins at another byte is as useless as an ignored range, so it is reclassified
  // before the response is handed out.
  if (outcome.kind == RangeOutcome::Kind::kResponse && status == 206 &&
      !content_range_starts_at(opened->header("Content-Range"), start)) {
    outcome.kind = RangeOutcome::Kind::kRangeIgnored;
  }
  switch (outcome.kind) {
    case RangeOutcome::Kind::kResponse:
      outcome.response.emplace(std::move(*opened));
      break;
    case RangeOutcome::Kind::kThrottled:
      outcome.retry_after = retry_after_delay(opened->header("Retry-After"));
      break;
    case RangeOutcome::Kind::kStatus:
      // The field has 16 bits; a status that does not fit is stored as 0 instead of being cut to a
      // misleading number.
      outcome.status = static_cast<std::uint16_t>(status < 0 || status > 0xffff ? 0 : status);
      break;
    case RangeOutcome::Kind::kRangeIgnored:
      // The kind is shared with sources that ignore ranges, so the stored 416 is what lets the
      // caller tell a file that is too short from a range that was disregarded.
      if (status == 416) {
        outcome.status = 416;
        outcome.complete_length = unsatisfied_range_length(opened->header("Content-Range"));
      }
      break;
    default:
      break;
  }
  co_return outcome;
}

// The window starts at construction. `since` is read through the clock just stored, so `now` must
// stay declared before it in the class. An empty jitter function is replaced by jitter_delay.
RestartBackoff::RestartBackoff(RestartClock clock, JitterFn jitter_fn)
    : now(std::move(clock)), since(now()), jitter(std::move(jitter_fn)) {
  if (!jitter) jitter = &jitter_delay;
}

// Progress clears the attempts and reopens the time window. Without it, a restart needs both an
// attempt left and time left in the window since the last progress. The call changes the state, so
// it belongs once to each restart.
bool allow_restart(RestartBackoff& backoff, bool progressed) {
  const auto now = backoff.now();
  if (progressed) {
    backoff.attempts = 0;
    backoff.since = now;
    return true;
  }
  // The counter stops at the maximum, so asking again after a refusal is refused again and cannot
  // wrap around.
  if (backoff.attempts < kMaxRestartAttempts) ++backoff.attempts;
  if (backoff.attempts >= kMaxRestartAttempts) return false;
  return now - backoff.since < kRestartWindow;
}

// The base doubles with each attempt and stops growing at the third: 200, 400, then 800 ms, before
// jitter. With no attempts counted it is 100 ms.
std::chrono::milliseconds backoff_delay(const RestartBackoff& backoff) {
  const std::uint32_t shift = backoff.attempts < 3 ? backoff.attempts : 3;
  return backoff.jitter(kBackoffBase * (1u << shift));
}

util::Task<void> backoff_sleep(const RestartBackoff& backoff) {
  auto waiting = util::sleep_for(backoff_delay(backoff));
  co_await std::move(waiting);
}

// Returns none after waiting, meaning the caller should send the request again, or the error to
// end with. Callers must handle kResponse and kRangeIgnored before, because those would come out
// as a rejected grant.
util::Task<std::optional<ChunkedError>> retry_or_fail(const RangeOutcome& outcome,
                                                      RestartBackoff& backoff) {
  switch (outcome.kind) {
    case RangeOutcome::Kind::kThrottled: {
      if (!allow_restart(backoff, false))
        co_return range_other("source remained throttled after retries");
      // The source's own delay is used here in place of the back-off, but the attempt counts
      // against the same limit.
      auto waiting = util::sleep_for(outcome.retry_after);
      co_await std::move(waiting);
      co_return std::nullopt;
    }
    case RangeOutcome::Kind::kTransport: {
      if (!allow_restart(backoff, false)) {
        co_return range_other(fmt::format("request failed: {}", outcome.error));
      }
      auto waiting = backoff_sleep(backoff);
      co_await std::move(waiting);
      co_return std::nullopt;
    }
    // Other statuses end the download at once, without using up attempts.
    case RangeOutcome::Kind::kStatus:
      co_return range_other(fmt::format("source returned HTTP {}", outcome.status));
    case RangeOutcome::Kind::kGrantRejected:
    case RangeOutcome::Kind::kRangeIgnored:
    case RangeOutcome::Kind::kResponse:
      break;
  }
  co_return ChunkedError{ChunkedError::Kind::kGrantRejected, {}};
}

// Spreads a delay over about a quarter to either side: 200 ms becomes 150 + x % 101, so 150 to 250
// ms. Zero or a negative delay gives 0.
std::chrono::milliseconds jitter_delay(std::chrono::milliseconds d) {
  const std::uint64_t m = d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t x = g_jitter_counter.fetch_add(0x9e3779b97f4a7c15ull, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() > 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    const auto s = static_cast<std::uint64_t>(secs.count());
    // The clock is mixed in so that separate processes, whose counters all start at 0, do not wait
    // in step.
    x ^= static_cast<std::uint64_t>(nanos.count()) ^ ((s << 32) | (s >> 32));
  }
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  // The | 1 keeps the divisor from being 0 for delays below 2 ms.
  const std::uint64_t ms = m - m / 4 + x % ((m / 2) | 1);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::uint64_t existing_file_length(const std::filesystem::path& path) {
  struct stat st {};
  // A missing file reads as length 0, like an empty one, so the download begins at the first byte.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
}

// A 1 MiB block goes out as 16 pieces. With `append` the offset does not steer the writes; without
// it each piece is placed at its own offset. An error returns at once and may leave earlier pieces
// in the file.
std::expected<void, util::IoError> write_received_block(int fd, std::string_view data,
                                                        std::uint64_t offset, bool append,
                                                        const std::string& step) {
  const std::uint64_t start = offset;
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kWritePiece);
    auto written =
        append ? util::write_all(fd, piece, step) : util::pwrite_all(fd, piece, offset, step);
    if (!written) return written;
    offset += piece.size();
    data.remove_prefix(piece.size());
  }
  // Write-back starts behind the transfer, so that the flush before publication finds little
  // left to write. Waiting for it here as well (to bound what is left) slowed the transfer down
  // more than it saved. A failure only leaves the work to that flush.
  if (offset > start) {
    (void)::sync_file_range(fd, static_cast<off_t>(start), static_cast<off_t>(offset - start),
                            SYNC_FILE_RANGE_WRITE);
  }
  return {};
}

// The descriptor is shared because write jobs hold it too; it closes when the last holder lets go.
// The mode matters only when the flags create the file.
util::Task<std::expected<std::shared_ptr<util::UniqueFd>, ChunkedError>> open_partial_file(
    std::filesystem::path path, int flags, std::string step) {
  auto opening = util::spawn_blocking(
      [path = std::move(path), flags,
       step = std::move(step)]() -> std::expected<std::shared_ptr<util::UniqueFd>, ChunkedError> {
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0)
          return std::unexpected(range_other(util::IoError::from_errno(step).to_string()));
        return std::make_shared<util::UniqueFd>(fd);
      });
  co_return co_await std::move(opening);
}

// Takes a reference, so the download must outlive the task. Each pass measures the file, requests
// what is missing and appends it. A digest comes back only if one pass received the whole file
// from byte 0.
util::Task<std::expected<std::optional<std::string>, ChunkedError>> download_single_stream(
    const ChunkedDownload& download) {
  using Result = std::expected<std::optional<std::string>, ChunkedError>;
  const std::filesystem::path& path = download.part_path;
  const std::uint64_t size = download.size;
  TransferProgress& progress = *download.progress;

  // A multi-part layout cannot be continued from its length, and a longer file is not this one.
  // Record and length come in one trip to the pool; the length also starts the first pass.
  auto looking = util::spawn_blocking([path, size] {
    return std::pair(read_part_sidecar(path, size).has_value(), existing_file_length(path));
  });
  const auto [has_record, found_length] = co_await std::move(looking);
  std::optional<std::uint64_t> known_length = found_length;
  if (has_record || found_length > size) {
    known_length.reset();
    auto resetting = reset_partial(path, progress);
    auto done = co_await std::move(resetting);
    if (!done) co_return std::unexpected(done.error());
  }

  RestartBackoff backoff;
  std::optional<std::uint64_t> best_reached;  // the furthest length the file had
  for (;;) {
    std::uint64_t offset = 0;
    if (known_length) {
      // Used up by the first pass; later passes measure the file again, because it has changed
      // since.
      offset = *std::exchange(known_length, std::nullopt);
    } else {
      auto measuring = file_length(path);
      offset = co_await std::move(measuring);
    }
    if (!best_reached) best_reached = offset;
    if (offset == size && size == 0) {
      // An empty file needs no request, but it must exist for whoever reads it next.
      auto creating = open_partial_file(path, O_WRONLY | O_CREAT | O_CLOEXEC, "create empty file");
      auto created = co_await std::move(creating);
      if (!created) co_return std::unexpected(std::move(created.error()));
      co_return Result(std::nullopt);
    }
    // The file was complete before this pass, so its bytes were never seen here and there is no
    // digest to return.
    if (offset == size) co_return Result(std::nullopt);
    if (offset > size) {
      // Something else grew the file since the last look; start it over.
      auto resetting = reset_partial(path, progress);
      auto done = co_await std::move(resetting);
      if (!done) co_return std::unexpected(done.error());
      if (!allow_restart(backoff, false))
        co_return std::unexpected(range_other("source keeps restarting the file"));
      continue;
    }
    std::shared_ptr<util::Sha256Stream> hash;
    // A resumed pass would miss the bytes before the offset, so it runs without a digest.
    if (offset == 0) hash = std::make_shared<util::Sha256Stream>();

    auto sending = send_range_request(download.client, download.url, download.authorization, offset,
                                      std::nullopt, download.stall_timeout, download.web);
    RangeOutcome outcome = co_await std::move(sending);
    if (outcome.kind == RangeOutcome::Kind::kRangeIgnored && outcome.status == 416) {
      // A range inside the planned size that the source cannot satisfy: its file is shorter.
      co_return std::unexpected(shorter_than_planned(outcome.complete_length, offset, size));
    }
    // Once the file measures 0, the next request carries no Range header, and a source without
    // range support can then serve it. The attempt limit stops one that keeps answering with the
    // wrong range.
    if (outcome.kind == RangeOutcome::Kind::kRangeIgnored) {
      auto resetting = reset_partial(path, progress);
      auto done = co_await std::move(resetting);
      if (!done) co_return std::unexpected(done.error());
      if (!allow_restart(backoff, false)) {
        co_return std::unexpected(range_other("source keeps restarting the file"));
      }
      continue;
    }
    if (outcome.kind != RangeOutcome::Kind::kResponse) {
      auto settling = retry_or_fail(outcome, backoff);
      std::optional<ChunkedError> failure = co_await std::move(settling);
      if (failure) co_return std::unexpected(std::move(*failure));
      continue;
    }
    util::HttpStream& stream = *outcome.response;

    // A fresh pass cuts off old content, while a resumed one appends, so that the writes land
    // behind the bytes already there.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC);
    auto opening = open_partial_file(path, flags, "open partial file");
    auto fd_result = co_await std::move(opening);
    if (!fd_result) co_return std::unexpected(std::move(fd_result.error()));
    std::shared_ptr<util::UniqueFd> fd = std::move(*fd_result);

    // Receiving, writing and hashing overlap: while block k is written and hashed, block k+1
    // arrives. Writes and hashes each stay in order, one of each in flight.
    std::uint64_t received = 0;  // handed to writes
    std::uint64_t written = 0;
    std::optional<std::string> body_error;
    util::TaskHandle<void> hashing;
    util::TaskHandle<std::expected<void, util::IoError>> writing;
    std::uint64_t writing_bytes = 0;
    std::optional<std::string> write_error;
    for (;;) {
      auto reading = stream.next();
      auto next = co_await std::move(reading);
      if (!next) {
        body_error = next.error().message;
        break;
      }
      // An empty result without an error is the clean end of the body; the difference decides
      // further down whether another pass makes sense.
      if (!*next) break;
      util::HttpBlock block = std::move(**next);
      const std::uint64_t n = block->size();
      // The previous write is settled first, so at most one is in flight and the appended blocks
      // keep their order.
      auto settling = settle_write(writing, writing_bytes, progress);
      write_error = co_await std::move(settling);
      written += writing_bytes;
      writing_bytes = 0;
      if (write_error) break;
      // Tested before the block is written. With size 1000, offset 600 and 300 received, 100 bytes
      // are left, so a block of 150 is refused. The subtraction cannot wrap, because this test
      // keeps `received` within the rest.
      if (n > size - offset - received) {
        // The last write is already settled; the descriptor is released and the hash joined before
        // the file is reset, so no work on it is left behind.
        fd.reset();
        auto joining = join_hash(hashing);
        co_await std::move(joining);
        auto resetting = reset_partial(path, progress);
        auto done = co_await std::move(resetting);
        if (!done) co_return std::unexpected(done.error());
        co_return std::unexpected(range_other("source sent more bytes than planned"));
      }
      // The wait sits between two reads, so a tight limit also slows down how fast the source is
      // drained.
      if (download.limiter) {
        auto pacing = bandwidth::limit_bandwidth(*download.limiter, n);
        co_await std::move(pacing);
      }
      if (hash) {
        auto joining = join_hash(hashing);
        const bool hashed = co_await std::move(joining);
        if (!hashed) hash.reset();
      }
      if (hash) hashing = util::spawn(hash_block(hash, block), "single-stream-hash");
      // The offset is taken before `received` grows, so it names the first byte of this block.
      writing = util::spawn(write_block(fd, block, offset + received), "single-stream-write");
      writing_bytes = n;
      received += n;
    }
    // A broken body can still leave a write in flight; settling it here saves those bytes for the
    // next pass.
    if (!write_error) {
      auto settling = settle_write(writing, writing_bytes, progress);
      write_error = co_await std::move(settling);
      written += writing_bytes;
    }
    if (write_error) co_return std::unexpected(range_other(*write_error));
    {
      // The last block has to be in the digest before finish() is called.
      auto joining = join_hash(hashing);
      const bool hashed = co_await std::move(joining);
      if (!hashed) hash.reset();
    }
    fd.reset();

    // The length of the file on disk decides, not the counters. It is looked at before body_error,
    // so a connection that breaks after the last byte still counts as complete.
    auto remeasuring = file_length(path);
    const std::uint64_t length = co_await std::move(remeasuring);
    if (length == size) {
      if (hash) co_return Result(hash->finish());
      co_return Result(std::nullopt);
    }
    if (!body_error && length < size) {
      // The answer ended cleanly: the source has no more bytes to give.
      co_return std::unexpected(shorter_than_planned(length, length, size));
    }
    // Only bytes beyond the furthest point reached before count: a source that starts the file
    // over and ends short again makes no progress, however much it sent.
    const std::uint64_t reached = offset + written;
    // With 600 bytes reached before, a source that starts over and breaks off at 400 has made no
    // progress, while one that gets to 700 has.
    const bool progressed = reached > *best_reached;
    best_reached = std::max(*best_reached, reached);
    if (!allow_restart(backoff, progressed)) {
      if (body_error) {
        co_return std::unexpected(
            range_other(fmt::format("response stream failed: {}", *body_error)));
      }
      co_return std::unexpected(range_other("source ended before the planned file size"));
    }
    // After progress the next request goes out at once; only fruitless passes wait.
    if (!progressed) {
      auto waiting = backoff_sleep(backoff);
      co_await std::move(waiting);
    }
  }
}

}  // namespace velmora::staging
