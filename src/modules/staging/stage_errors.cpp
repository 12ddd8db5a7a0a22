/*
 * Builds the failure values of model staging and turns them into the text and optional numeric
 * kind that get reported. A failing step makes a StageError through a factory;
 * describe_stage_error and transfer_failure_kind later switch on its kind to decide which fields
 * count. When several sources were tried, their errors nest inside one error and both functions
 * recurse into them. The remaining helpers serve the transfers themselves: a peer grant shared
 * under an awaited lock, digest classification, the count of bytes already downloaded and the
 * last-use stamp.
 */
#include "modules/staging/stage_errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "modules/staging/chunked/sidecar.hpp"
#include "util/arith.hpp"

namespace velmora::staging {
namespace {

constexpr std::uint8_t kLocalFailureKind = 10;
constexpr std::uint8_t kOriginCallKind = 9;
// Doubles as the answer for a failure of all sources whose entries disagree or carry no kind.
constexpr std::uint8_t kFurtherMessageKind = 8;
constexpr std::uint8_t kGrantKind = 11;
// Zero is a real kind, distinct from an empty optional, so callers must test for presence and not
// for a nonzero value.
constexpr std::uint8_t kTaskFailureKind = 0;

constexpr std::string_view kCancelledText = "Model transfer cancelled by the operator";

// A copy error keeps the kind it has when an origin seeding fails with it.
std::optional<std::uint8_t> copy_failure_kind(const cache::CopyError& error) {
  switch (error.kind) {
    case cache::CopyErrorKind::kMessage:
    case cache::CopyErrorKind::kSystem:
    case cache::CopyErrorKind::kStep:
      return kOriginCallKind;
    case cache::CopyErrorKind::kTaskFailure:
      return kTaskFailureKind;
    // These report no kind at all; a cancelled copy thus matches kCancelled in
    // transfer_failure_kind.
    case cache::CopyErrorKind::kConflict:
    case cache::CopyErrorKind::kOther:
    case cache::CopyErrorKind::kCancelled:
      return std::nullopt;
  }
  return std::nullopt;
}

using util::saturating_add;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The kind is not checked here. Passing kOriginFailure would leave origin_kind empty, and the
// failure would be reported without its kind.
StageError StageError::message(StageErrorKind kind, std::string text) {
  StageError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

StageError StageError::origin_failure(std::string text, std::optional<std::uint8_t> kind) {
  StageError error = message(StageErrorKind::kOriginFailure, std::move(text));
  error.origin_kind = kind;
  return error;
}

StageError StageError::peer_client(std::string http_error) {
  return message(StageErrorKind::kPeerClient, std::move(http_error));
}

// The text stays empty because both the description and the failure kind are derived from the
// embedded copy error.
StageError StageError::cache_copy(cache::CopyError copy_error) {
  StageError error;
  error.kind = StageErrorKind::kCacheCopy;
  error.copy = std::move(copy_error);
  return error;
}

StageError StageError::origin_unavailable() {
  return message(StageErrorKind::kOriginUnavailable, {});
}

StageError StageError::cancelled() { return message(StageErrorKind::kCancelled, {}); }

StageError StageError::hash_task(std::string failure) {
  return message(StageErrorKind::kHashTask, std::move(failure));
}

// The file travels in `text`, which describe_stage_error puts into its sentence rather than
// showing alone.
StageError StageError::all_sources_failed(std::string file, std::vector<SourceFailure> failures) {
  StageError error = message(StageErrorKind::kAllSourcesFailed, std::move(file));
  error.failures = std::move(failures);
  return error;
}

std::string describe_stage_error(const StageError& error) {
  switch (error.kind) {
    case StageErrorKind::kPeerClient:
      return "build peer transfer client: " + error.text;
    case StageErrorKind::kCacheCopy:
      return cache::describe_copy_error(error.copy);
    case StageErrorKind::kOriginUnavailable:
      return "shared origin is unavailable";
    case StageErrorKind::kCancelled:
      return std::string(kCancelledText);
    case StageErrorKind::kHashTask:
      return "hash task failed: " + error.text;
    case StageErrorKind::kAllSourcesFailed: {
      std::string list;
      for (const SourceFailure& failure : error.failures) {
        // The separator goes before every entry but the first. A finished text reads "all assigned
        // sources failed for a.bin (shared: shared origin is unavailable; upstream integrity
        // check: file size differs from the plan)".
        if (!list.empty()) list += "; ";
        list += failure.label;
        if (failure.integrity) list += " integrity check";
        list += ": ";
        list += describe_stage_error(failure.error);
      }
      return fmt::format("all assigned sources failed for {} ({})", error.text, list);
    }
    // The message kinds are listed instead of using a default label, so a compiler that checks
    // switches over enums can point out a newly added kind.
    case StageErrorKind::kUnusableSource:
    case StageErrorKind::kLocalFile:
    case StageErrorKind::kOriginFailure:
    case StageErrorKind::kDownload:
    case StageErrorKind::kIntegrity:
    case StageErrorKind::kGrantRejected:
    case StageErrorKind::kNotAdmitted:
      break;
  }
  return error.text;
}

std::optional<std::uint8_t> transfer_failure_kind(const StageError& error) {
  switch (error.kind) {
    case StageErrorKind::kUnusableSource:
    case StageErrorKind::kNotAdmitted:
    case StageErrorKind::kCancelled:
      return std::nullopt;
    case StageErrorKind::kLocalFile:
      return kLocalFailureKind;
    case StageErrorKind::kPeerClient:
    case StageErrorKind::kDownload:
    case StageErrorKind::kIntegrity:
      return kFurtherMessageKind;
    case StageErrorKind::kCacheCopy:
      return copy_failure_kind(error.copy);
    case StageErrorKind::kOriginFailure:
      return error.origin_kind;
    case StageErrorKind::kOriginUnavailable:
      return kOriginCallKind;
    case StageErrorKind::kGrantRejected:
      return kGrantKind;
    case StageErrorKind::kHashTask:
      return kTaskFailureKind;
    case StageErrorKind::kAllSourcesFailed: {
      std::optional<std::uint8_t> shared;
      // Kinds 10, none, 10 give 10; kinds 10 and 9 give 8 at the second entry. If no entry has a
      // kind, or the list is empty, the result is also 8.
      for (const SourceFailure& failure : error.failures) {
        const std::optional<std::uint8_t> kind = transfer_failure_kind(failure.error);
        if (!kind) continue;
        if (shared && *shared != *kind) return kFurtherMessageKind;
        shared = kind;
      }
      return shared ? shared : kFurtherMessageKind;
    }
  }
  return std::nullopt;
}

// Taking the shared_ptr by value keeps the cell and its lock alive while the coroutine is
// suspended. The grant is copied out while the guard is held, so a renewal cannot change the
// string a transfer is using.
util::Task<std::string> lookup_peer_grant(std::shared_ptr<PeerGrantState> state) {
  auto reading = state->lock_.read();
  auto guard = co_await std::move(reading);
  co_return state->grant_;
}

util::Task<void> store_peer_grant(std::shared_ptr<PeerGrantState> state, std::string grant) {
  auto writing = state->lock_.write();
  auto guard = co_await std::move(writing);
  state->grant_ = std::move(grant);
}

std::string expected_file_digest(const ModelSourcePlanFile& file) {
  // Works for every alternative of the integrity variant as long as each has a `digest` member of
  // the same type; a new alternative must provide one.
  return std::visit([](const auto& integrity) { return integrity.digest; }, file.integrity);
}

std::optional<FileDigestKind> file_digest_kind(std::string_view digest) {
  // Upper and lower case digits both pass. An empty digest gets through the loop but matches
  // neither length, so it yields no kind.
  for (char c : digest) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  if (digest.size() == 64) return FileDigestKind::kSha256;
  if (digest.size() == 40) return FileDigestKind::kGitBlobSha1;
  return std::nullopt;
}

std::uint64_t measure_resumed_download_bytes(const std::filesystem::path& partial,
                                             std::uint64_t planned_size) {
  // The part record takes precedence because the file's length cannot show gaps between unfinished
  // parts. Parts with 300 and 200 bytes done count as 500, however long the file is.
  if (auto parts = read_part_sidecar(partial, planned_size)) {
    std::uint64_t done = 0;
    for (const PartState& part : *parts) done = saturating_add(done, part.done);
    return done;
  }
  struct stat info {};
  // A missing file, a failed stat and anything but a regular file, such as a directory, count as
  // nothing downloaded.
  if (::stat(partial.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  // A partial file longer than planned counts only up to the plan: 700 bytes on disk for a planned
  // 500 give 500.
  return std::min(static_cast<std::uint64_t>(info.st_size), planned_size);
}

util::Task<std::uint64_t> resumed_download_bytes(std::filesystem::path partial,
                                                 std::uint64_t planned_size) {
  // The path is moved into the closure, so the blocking job owns its copy and does not depend on
  // the coroutine's parameter.
  auto measuring = util::spawn_blocking([partial = std::move(partial), planned_size] {
    return measure_resumed_download_bytes(partial, planned_size);
  });
  co_return co_await std::move(measuring);
}

std::expected<void, util::IoError> touch_last_used(const std::filesystem::path& path) {
  // c_str() ends at the first NUL for the system call, so without this check a shorter, different
  // path would be stamped.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(util::IoError::from_errno("path contains a NUL byte", EINVAL));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count; it is raised to 0.
  const auto seconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                    {static_cast<time_t>(seconds), 0}};
  // With flags 0 a symbolic link is followed to its target. A missing file is an error, as this
  // call does not create one.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return std::unexpected(util::IoError::from_errno({}));
  }
  return {};
}

StageFailure disk_reservation_failure(const model_import::DiskReservationError& error) {
  // Reservations come from the registry the host always provides, so no reservation failure
  // means the registry itself is unavailable: every one is a local failure.
  return StageFailure{model_import::describe_disk_reservation_error(error), kLocalFailureKind};
}

}  // namespace velmora::staging
