// One ranged GET of a model file and what its answer means for the download, the rule that
// decides whether a broken stream may start again (five failed attempts in a row, and never after
// 300 s without a byte), the jittered back-off between attempts, and the one-stream download of a
// whole file into its partial file (small files, busy connection budgets, sources that ignore
// byte ranges).
//
// Everything a source sends is untrusted: its status, its Retry-After in any form, a body longer
// or shorter than asked, a stall. None of it can make the download write past the planned size.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "modules/staging/chunked/download.hpp"
#include "util/curl.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// The classified answer of one request.
struct RangeOutcome {
  enum class Kind : std::uint8_t {
    kResponse,       // `response` is open, its body still to be read
    kGrantRejected,  // 401
    kThrottled,      // 429; wait `retry_after`
    kRangeIgnored,   // 416, or a whole-file answer to a ranged request
    kStatus,         // any other status outside 2xx, in `status`
    kTransport,      // the request failed before an answer; `error`
  };
  Kind kind = Kind::kTransport;
  std::optional<util::HttpStream> response;
  std::chrono::milliseconds retry_after{0};
  std::uint16_t status = 0;  // also 416 for a kRangeIgnored that was one
  // A 416's Content-Range "bytes */N": the length the source has.
  std::optional<std::uint64_t> complete_length;
  std::string error;
};

// How long a 429 asks to wait: a whole number of seconds, at most 5 s; anything else (missing,
// an HTTP date, a fraction, garbage) 100 ms.
std::chrono::milliseconds retry_after_delay(std::optional<std::string_view> header);

// The Range header for [start, end] (end inclusive): none when the whole file is asked for.
std::optional<std::string> range_header(std::uint64_t start, std::optional<std::uint64_t> end);

// The class of an answer with `status` to a request that was (or was not) ranged, Retry-After
// already read; kResponse for the answers whose body is wanted.
RangeOutcome::Kind classify_range_status(long status, bool ranged);

// Whether a 206 answer's Content-Range starts where the request asked: an answer that names
// another first byte would put its bytes at the wrong offset of the file, so it counts as a range
// the source did not honour. An answer without the header is taken at its word.
bool content_range_starts_at(std::optional<std::string_view> content_range, std::uint64_t start);

// A GET of `url` from `start` to `end` (inclusive; none: to the end of the file), classified.
// `web`: an upstream source on the open web (redirects and proxies, util::HttpRequest::web).
util::Task<RangeOutcome> send_range_request(std::shared_ptr<util::HttpClient> client,
                                            std::string url,
                                            std::optional<std::string> authorization,
                                            std::uint64_t start, std::optional<std::uint64_t> end,
                                            std::chrono::milliseconds stall_timeout,
                                            bool web = false);

using RestartClock = std::function<std::chrono::steady_clock::time_point()>;
using JitterFn = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;

// The restart bookkeeping of one stream.
struct RestartBackoff {
  explicit RestartBackoff(RestartClock clock = &std::chrono::steady_clock::now,
                          JitterFn jitter = {});

  RestartClock now;
  std::chrono::steady_clock::time_point since;  // last progress, or the stream's start
  std::uint32_t attempts = 0;                   // failed attempts in a row without progress
  JitterFn jitter;
};

inline constexpr std::uint32_t kMaxRestartAttempts = 6;  // the sixth failure in a row ends it
inline constexpr std::chrono::seconds kRestartWindow{300};

// Progress resets the count and always allows; otherwise the failure is counted and a restart is
// allowed while fewer than six failed in a row and less than 300 s passed since the last byte.
bool allow_restart(RestartBackoff& backoff, bool progressed);

// The pause before the next attempt: jittered 100 ms × 2^min(attempts, 3).
std::chrono::milliseconds backoff_delay(const RestartBackoff& backoff);
util::Task<void> backoff_sleep(const RestartBackoff& backoff);

// What a stream does with an answer that is neither its body nor an ignored range (each stream
// treats that one its own way): none once it has waited as a retry asks (Retry-After, or the
// back-off after a failed send) and may try again; else the error that ends it (a rejected grant
// or another status at once, the throttling or the send failures once restarts are used up).
util::Task<std::optional<ChunkedError>> retry_or_fail(const RangeOutcome& outcome,
                                                      RestartBackoff& backoff);

// `d` spread over [0.75 d, 1.25 d] so that streams that failed together do not retry together.
std::chrono::milliseconds jitter_delay(std::chrono::milliseconds d);

// The partial file's length; 0 when it does not exist or cannot be measured. Blocking.
std::uint64_t existing_file_length(const std::filesystem::path& path);

// Writes a received block into the partial file, at `offset` or, with `append`, at its end
// (which must be `offset`), then starts the write-back of those bytes. Blocking.
std::expected<void, util::IoError> write_received_block(int fd, std::string_view data,
                                                        std::uint64_t offset, bool append,
                                                        const std::string& step);

// Opens the partial file on the blocking pool (mode 0644 when `flags` create it), shared so that
// the writes of each block can hold it; a failure is "<step>: <error>".
util::Task<std::expected<std::shared_ptr<util::UniqueFd>, ChunkedError>> open_partial_file(
    std::filesystem::path path, int flags, std::string step);

// The whole file over one stream into download.part_path, continuing a shorter partial file. The
// digest comes only with an attempt that received the file from byte 0.
util::Task<std::expected<std::optional<std::string>, ChunkedError>> download_single_stream(
    const ChunkedDownload& download);

}  // namespace velmora::staging
