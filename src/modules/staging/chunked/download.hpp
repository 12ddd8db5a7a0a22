// The download of one model file of known size from an HTTP source (a LAN peer or an upstream
// URL) into its partial file: split into byte ranges fetched over several connections when the
// stage operation's connection budget has permits for every part at once, else one stream;
// resumed from what an earlier attempt left (the partial file and its resume record); broken
// streams restarted with back-off; every byte charged to the operation's rate limiter before it
// is written; and the SHA-256 of the file computed while it arrives, so that the caller need not
// read the file again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/curl.hpp"
#include "util/task.hpp"

namespace velmora::bandwidth {
class BandwidthLimiter;
}

namespace velmora::staging {

class ConnectionBudget;
class TransferProgress;

struct ChunkPlanConfig {
  std::uint64_t min_chunked_size = 64ull << 20;  // smaller files are one stream
  std::uint64_t min_part_size = 16ull << 20;
  std::uint64_t target_part_size = 64ull << 20;
  std::uint64_t resume_rewind = 8ull << 20;  // an unfinished part resumes this far back
};

struct ChunkedError {
  enum class Kind : std::uint8_t { kGrantRejected, kRangeIgnored, kCancelled, kOther };
  Kind kind = Kind::kOther;
  std::string text;  // kOther only
};

// "peer transfer grant rejected", "source ignored the requested byte range", "Model transfer
// cancelled by the operator", or the carried text.
std::string chunked_error_text(const ChunkedError& error);

struct ChunkedDownload {
  std::shared_ptr<util::HttpClient> client;
  std::string url;
  std::optional<std::string> authorization;  // the Authorization header, sent unchanged
  std::filesystem::path part_path;
  std::uint64_t size = 0;                                // planned
  std::shared_ptr<ConnectionBudget> connections;         // the operation's; none: one connection
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter;  // none: no pacing
  std::shared_ptr<TransferProgress> progress;            // never null
  ChunkPlanConfig config{};
  // A source that sends nothing for this long breaks the stream, which then restarts.
  std::chrono::milliseconds stall_timeout{30000};
  // The period of the multi-part download's resume record; it is also saved whenever a part
  // finishes and after every 256 MiB that arrive.
  std::chrono::milliseconds record_interval{2000};
  // An upstream source on the open web: redirects followed, the environment's proxy used. Peers
  // on the LAN are asked directly.
  bool web = false;
};

inline constexpr std::uint64_t kMaxPlannedParts = 4096;

// How many parts a file of `size` bytes is split into with `connections` permits: 1 below the
// chunked size or with fewer than 2 connections; otherwise parts of at least min_part_size,
// aiming at target_part_size and at using every connection, between 1 and 4096. A large file
// can plan more parts than connections, and then runs as one stream because the permits for
// all its parts cannot be taken at once.
std::uint64_t plan_part_count(std::uint64_t size, std::uint64_t connections,
                              const ChunkPlanConfig& config = {});

// Each '/'-separated segment of a relative file path, percent-encoded: every byte but the ASCII
// letters and digits. Joined with '/', they make the file's URL path on a peer.
std::vector<std::string> encode_path_segments(std::string_view relative_path);

// The file's SHA-256 (64 lower-case hexadecimal digits) when it could be computed while the
// bytes arrived, else none; or the error. On failure the partial file (and, for a multi-part
// download, its resume record) stays for the next attempt.
util::Task<std::expected<std::optional<std::string>, ChunkedError>> download_file_chunked(
    ChunkedDownload download);

}  // namespace velmora::staging
