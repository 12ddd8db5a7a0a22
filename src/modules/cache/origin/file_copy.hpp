// One planned model file copied from the shared origin into its partial file: the origin's side
// of a per-file source plan. The mounted-path copy lives in origin/local, the NFS copy in
// origin/nfs/read.
//
// The caller owns the partial file's resume rule: it hands over the length already present
// (below the planned size), and the copy continues from there (or truncates when it is 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "modules/cache/copy.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/stripe.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace velmora::bandwidth {
class BandwidthLimiter;
}

namespace velmora::cache {

// Failure kinds of an origin copy, as staging reports them.
inline constexpr std::uint8_t kOriginFailureMismatch =
    8;                                                   // the origin's file does not fit the plan
inline constexpr std::uint8_t kOriginFailureCall = 9;    // reading the origin failed
inline constexpr std::uint8_t kOriginFailureLocal = 10;  // the local partial file failed

struct OriginCopyError {
  std::string text;
  std::uint8_t kind = kOriginFailureCall;
};

struct OriginFileCopy {
  std::string repo_id;
  std::string revision;    // the snapshot on the origin
  std::string rel_path;    // canonical, checked by the caller
  std::uint64_t size = 0;  // planned
  std::filesystem::path part_path;
  // Bytes already in the partial file, below `size`; 0 truncates it.
  std::uint64_t resume_from = 0;
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter;  // none: no pacing
  // Read between blocks; a raised flag ends the copy with "Model transfer cancelled by the
  // operator". None: never cancelled.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // (kReceived, n) after each block is written; may be empty.
  CopyProgressSink progress;
  // NFS only.
  NfsLimits limits{};
  StripedReadTuning stripe{};
};

struct OriginCopyStats {
  std::uint64_t bytes = 0;  // copied by this call
  bool striped = false;     // through the striped reader
};

// The partial file of an origin copy, opened for writing: created with 0666 before the umask,
// truncated when `truncate`, and refused (ELOOP) when a link stands in its place, so nothing
// planted in the staging directory is written through. The copies write each block at its own
// offset rather than appending: a block whose blocking job outlives an abandoned copy then lands
// where the copy that resumes the file puts the same bytes. Blocks. Error context: "open partial
// file".
std::expected<util::UniqueFd, util::IoError> open_origin_part_file(
    const std::filesystem::path& path, bool truncate);

}  // namespace velmora::cache
