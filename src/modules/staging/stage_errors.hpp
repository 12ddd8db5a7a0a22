// The error of staging a model file and the small operations model staging leans on: the peer
// transfer grant of an operation, the digest a planned file must match, how much of a partial
// download is already on disk, a model's last-use stamp and disk-reservation failures.
//
// Errors are plain values (any thread). The grant cell is shared by every transfer from one peer
// within an operation and by the grant refresh; its lock is awaited, never blocked on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/copy.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/staging/source_plan.hpp"
#include "modules/staging/stage_commands.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// The cases of a staging failure, each with its own failure kind (transfer_failure_kind). The
// message kinds carry a text built by the step that failed and show it unchanged.
enum class StageErrorKind : std::uint8_t {
  kUnusableSource,  // message: a planned source that cannot be used ("peer model source URL is
                    // invalid", "... must use plain HTTP")
  kLocalFile,       // message: local file work ("create staging subdirectory: ...", hashing reads)
  kPeerClient,      // "build peer transfer client: <HTTP client error>"
  kCacheCopy,       // the embedded cache copy or publication error
  // Message: a failure of the shared origin, which reports its errors as a text and a failure kind
  // of their own; both are kept (`origin_kind`).
  kOriginFailure,
  kOriginUnavailable,  // "shared origin is unavailable"
  kDownload,           // message: a failed download from a peer or upstream
  kIntegrity,          // message: wrong size or digest ("file size differs from the plan", ...)
  kGrantRejected,      // message: "peer grant remained unauthorized after renewal"
  kNotAdmitted,        // message: the operation admits no more transfers (before hashing)
  kCancelled,          // "Model transfer cancelled by the operator"
  kHashTask,           // "hash task failed: <task failure>"
  kAllSourcesFailed,   // "all assigned sources failed for <file> (<failures>)"
};

struct SourceFailure;

struct StageError {
  StageErrorKind kind = StageErrorKind::kDownload;
  // The message kinds' text; the HTTP client error, the task failure, or the file of
  // kAllSourcesFailed.
  std::string text;
  std::optional<std::uint8_t> origin_kind;  // kOriginFailure
  cache::CopyError copy;                    // kCacheCopy
  std::vector<SourceFailure> failures;      // kAllSourcesFailed, in the order tried

  // `kind` must be one of the message kinds; kOriginFailure takes origin_failure instead.
  static StageError message(StageErrorKind kind, std::string text);
  static StageError origin_failure(std::string text, std::optional<std::uint8_t> kind);
  static StageError peer_client(std::string http_error);
  static StageError cache_copy(cache::CopyError error);
  static StageError origin_unavailable();
  static StageError cancelled();
  static StageError hash_task(std::string failure);
  static StageError all_sources_failed(std::string file, std::vector<SourceFailure> failures);
};

// One source tried for a file: its label ("shared", a peer's node id or "LAN peer",
// "upstream"), whether it failed the integrity check, and its error.
struct SourceFailure {
  std::string label;
  bool integrity = false;
  StageError error;
};

// The text that reaches the controller.
std::string describe_stage_error(const StageError& error);

// The failure kind reported with the error, none when it has none. The failure of all sources
// combines the kinds of its entries: the one kind they share (entries without one skipped), else
// 8.
std::optional<std::uint8_t> transfer_failure_kind(const StageError& error);

// ---- peer transfer grant ----------------------------------------------------------------------

// The transfer grant currently issued for fetching from one LAN peer; shared (std::shared_ptr)
// by the transfers from that peer and the refresh that renews the grant.
class PeerGrantState {
 public:
  explicit PeerGrantState(std::string grant) : grant_(std::move(grant)) {}

  friend util::Task<std::string> lookup_peer_grant(std::shared_ptr<PeerGrantState> state);
  friend util::Task<void> store_peer_grant(std::shared_ptr<PeerGrantState> state,
                                           std::string grant);

 private:
  util::AsyncRwLock lock_;
  std::string grant_;  // guarded by lock_
};

// A copy of the current grant, read under the shared lock.
util::Task<std::string> lookup_peer_grant(std::shared_ptr<PeerGrantState> state);
// Replaces the grant under the exclusive lock; every later lookup sees the new one.
util::Task<void> store_peer_grant(std::shared_ptr<PeerGrantState> state, std::string grant);

// ---- planned files ----------------------------------------------------------------------------

// The digest a planned file must match. The plan always carries an integrity record, so there
// always is one.
std::string expected_file_digest(const ModelSourcePlanFile& file);

enum class FileDigestKind : std::uint8_t { kSha256, kGitBlobSha1 };

// Told by the text alone: 64 hexadecimal digits are a SHA-256, 40 a git blob SHA-1; anything else
// is neither.
std::optional<FileDigestKind> file_digest_kind(std::string_view digest);

// The bytes a partial download already holds: the done counts of its resume record when that is
// usable for `planned_size`, else the partial file's length up to `planned_size`, else 0. Reads on
// the blocking pool.
util::Task<std::uint64_t> resumed_download_bytes(std::filesystem::path partial,
                                                 std::uint64_t planned_size);
// The same on the calling thread, for work that is already on the blocking pool.
std::uint64_t measure_resumed_download_bytes(const std::filesystem::path& partial,
                                             std::uint64_t planned_size);

// Stamps `path` (links followed) as used now: access and modification times set to the current
// whole second. A path holding a NUL byte fails with EINVAL; other failures carry the system
// error. Blocks on the file system.
std::expected<void, util::IoError> touch_last_used(const std::filesystem::path& path);

// A failed disk reservation as a staging failure: its text with failure kind 10.
StageFailure disk_reservation_failure(const model_import::DiskReservationError& error);

}  // namespace velmora::staging
