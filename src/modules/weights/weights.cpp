/*
 * Checks model files against a manifest and remembers success in a marker file, so that the next
 * check can compare sizes and modification times instead of reading every byte. A verification
 * first tests the manifest itself, then tries the marker, then goes file by file, taking each
 * digest from the transfer's records or from a hash of the file, and finally writes a new marker.
 * One hook runs through all the hashing and carries both cancellation and progress. Expected
 * failures travel as WeightsVerifyError values; the task wrapper turns exceptions into the same
 * type.
 */
#include "modules/weights/weights.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "modules/cache/layout.hpp"
#include "modules/staging/peer/progress.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

constexpr std::string_view kLogTarget = "gpu_velmora_worker::modules::weights";
constexpr std::string_view kPathLabel = "weights manifest file path";
// An exclusive limit: 2^53 - 1 passes, 2^53 is refused.
constexpr std::uint64_t kMaxExactSize = std::uint64_t{1} << 53;
constexpr std::size_t kMaxManifestFiles = 100000;
// A marker of the largest manifest (100000 files, each listed twice) stays well below this.
constexpr std::size_t kMaxMarkerBytes = std::size_t{256} << 20;

WeightsVerifyError error(WeightsErrorKind kind, std::string text) {
  return WeightsVerifyError{kind, std::move(text)};
}

WeightsVerifyError system_error(const util::IoError& io) {
  return error(WeightsErrorKind::kSystem, io.to_string());
}

// A clock set before the epoch gives 0; a plain cast of the negative count would give a huge time.
std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint64_t mtime_ns_of(const struct stat& st) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) return 0;
  // Tests the range before multiplying, since signed overflow is undefined. With nsec 0 the last
  // second that fits is 9223372036; a later one gives the maximum. In range, 1 s and 5 ns give
  // 1000000005.
  if (sec > (kMax - nsec) / 1'000'000'000) return static_cast<std::uint64_t>(kMax);
  return static_cast<std::uint64_t>(sec * 1'000'000'000 + nsec);
}

// Shares mtime_ns_of with file_stat, and serves both file_identity overloads, so an identity taken
// from a path and one taken from a descriptor compare equal for the same state of a file.
FileIdentity stat_identity(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st)};
}

// The shared crash-safe writer: each writer has its own temporary file, so two verifications
// of one repository at once cannot mix their texts, and the new name is synced with its folder.
std::expected<void, WeightsVerifyError> publish_marker(const std::filesystem::path& marker,
                                                       std::string_view bytes) {
  auto written = util::write_file_atomic(marker, bytes);
  if (written) return {};
  // The writer reports the step that failed. These two concern putting the finished file under its
  // final name, and the other steps are reported as a write failure.
  const bool publishing = written.error().step == util::WriteStep::kPublish ||
                          written.error().step == util::WriteStep::kSyncDirectory;
  return std::unexpected(system_error(
      util::IoError{written.error().code, publishing ? "publish manifest verification marker"
                                                     : "write manifest verification marker"}));
}

}  // namespace

std::string describe_weights_error(const WeightsVerifyError& error) { return error.text; }

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Sorts pointers, so the manifest keeps its own order and no entry is copied. The stable sort
// makes the result definite even when a path occurs twice. Files b (size 2) and a (size 1) hash as
// "a\n<sha256>\n1\nb\n<sha256>\n2\n"; changing the order, a separator or the number format would
// change every root hash.
std::string compute_root_sha256(std::span<const ManifestFile> files) {
  std::vector<const ManifestFile*> sorted;
  sorted.reserve(files.size());
  for (const ManifestFile& file : files) sorted.push_back(&file);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
  std::string text;
  for (const ManifestFile* file : sorted) {
    text += file->path;
    text += '\n';
    text += file->sha256;
    text += '\n';
    text += std::to_string(file->size);
    text += '\n';
  }
  return util::sha256_hex(text);
}

bool manifest_is_consistent(const WeightsManifest& manifest) {
  std::uint64_t sum = 0;
  for (const ManifestFile& file : manifest.files) {
    // Without the overflow test two sizes of 2^63 would wrap to 0 and agree with a total_size of
    // 0.
    if (__builtin_add_overflow(sum, file.size, &sum)) return false;
  }
  // The sum is compared first, so a wrong total costs no sorting or hashing.
  return sum == manifest.total_size && compute_root_sha256(manifest.files) == manifest.root_sha256;
}

bool manifest_is_sound(const WeightsManifest& manifest) {
  // These tests need no pass over the files, and they bound the list before the hashing and the
  // set below.
  if (manifest.version != 1 || manifest.files.empty() ||
      manifest.files.size() > kMaxManifestFiles || manifest.total_size >= kMaxExactSize) {
    return false;
  }
  if (first_invalid_manifest_path(manifest.files) || !manifest_is_consistent(manifest)) {
    return false;
  }
  // The views borrow the manifest's own strings, which outlive this set. A second insert of the
  // same path reports false, which rejects the manifest.
  std::unordered_set<std::string_view> paths;
  for (const ManifestFile& file : manifest.files) {
    if (file.size >= kMaxExactSize || !is_sha256_hex(file.sha256)) return false;
    if (!paths.insert(file.path).second) return false;
  }
  return true;
}

std::optional<std::string> first_invalid_manifest_path(std::span<const ManifestFile> files) {
  for (const ManifestFile& file : files) {
    if (auto checked = check_canonical_relative_path(file.path, kPathLabel); !checked) {
      return std::move(checked.error());
    }
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, WeightsVerifyError> resolve_manifest_file(
    const std::filesystem::path& dir, std::string_view relative) {
  // The check must come before the join: with an absolute right-hand side, operator/ drops `dir`
  // and the result would lie outside it.
  if (auto checked = check_canonical_relative_path(relative, kPathLabel); !checked) {
    return std::unexpected(error(WeightsErrorKind::kInvalidManifest, std::move(checked.error())));
  }
  return dir / relative;
}

std::optional<FileStat> file_stat(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat and a directory or device give the same answer, so callers cannot tell "missing"
  // from "not a regular file".
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStat{static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st)};
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stat_identity(st);
}

std::optional<FileIdentity> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stat_identity(st);
}

void TrustedDigests::record(const FileIdentity& identity, std::string_view sha256) {
  // Lower-cased before the lock is taken, which keeps the critical section short. Verification
  // compares digests by exact text, so the case matters.
  std::string digest = util::to_lower_ascii(sha256);
  std::lock_guard lock(mu_);
  digests_.insert_or_assign({identity.device, identity.inode}, Entry{identity, std::move(digest)});
}

std::optional<std::string> TrustedDigests::find(const FileIdentity& identity) const {
  std::lock_guard lock(mu_);
  const auto found = digests_.find({identity.device, identity.inode});
  // Device and inode only locate the entry; the whole identity must match. If the file was
  // recorded with 100 bytes and now has 120, nothing is returned and the old entry stays until the
  // next record of that file.
  if (found == digests_.end() || found->second.identity != identity) return std::nullopt;
  return found->second.sha256;
}

// The reader's callback can only say go on or stop, so the hook's own error is kept in `stopped`.
// An empty hook lets the hash run to its end.
std::expected<std::string, WeightsVerifyError> hash_file_sha256(const std::filesystem::path& path,
                                                                const HashHook& hook) {
  std::optional<WeightsVerifyError> stopped;
  auto digest = util::sha256_file(path, [&](std::uint64_t bytes) {
    if (!hook) return true;
    auto outcome = hook(bytes);
    if (outcome) return true;
    stopped = std::move(outcome.error());
    return false;
  });
  // Tested before `digest`, so that a cancellation reaches the caller as itself and not as
  // whatever the interrupted read returned.
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!digest) return std::unexpected(system_error(digest.error()));
  return std::move(*digest);
}

// Captures copies of the shared pointers and not `control` itself, so the hook may outlive the
// VerifyControl it was made from. The relaxed load is enough because the flag guards no other
// data.
HashHook verification_hook(const VerifyControl& control, std::uint64_t total_bytes) {
  return [cancelled = control.cancelled, progress = control.progress,
          total_bytes](std::uint64_t bytes) -> std::expected<void, WeightsVerifyError> {
    if (cancelled && cancelled->load(std::memory_order_relaxed)) {
      return std::unexpected(error(WeightsErrorKind::kCancelled, std::string(kTransferCancelled)));
    }
    if (progress) {
      staging::add_progress_bytes(*progress, kVerifyingWeightsLabel, bytes, total_bytes);
    }
    return {};
  };
}

std::expected<void, WeightsVerifyError> verify_weights_files(
    const std::filesystem::path& marker_dir, const std::filesystem::path& content_dir,
    const WeightsManifest& manifest, std::string_view node_id, bool force,
    const VerifyControl& control) {
  // The manifest is tested before the marker and before any file, so `force` makes no difference
  // to a manifest that is refused.
  if (auto bad = first_invalid_manifest_path(manifest.files)) {
    return std::unexpected(error(WeightsErrorKind::kInvalidManifest, std::move(*bad)));
  }
  if (!manifest_is_consistent(manifest)) {
    return std::unexpected(
        error(WeightsErrorKind::kInvalidManifest, std::string(kManifestInconsistent)));
  }
  // An empty list would vouch for any directory without a byte read.
  if (manifest.files.empty() || manifest.files.size() > kMaxManifestFiles) {
    return std::unexpected(
        error(WeightsErrorKind::kInvalidManifest,
              fmt::format("the weights manifest lists {} files; it must list 1 to {}",
                          manifest.files.size(), kMaxManifestFiles)));
  }
  // On this early return the hook is not called: no progress is counted and the cancellation flag
  // is not read.
  if (!force && check_verification_marker(marker_dir, content_dir, manifest)) return {};

  const auto started = std::chrono::steady_clock::now();
  const HashHook hook = verification_hook(control, manifest.total_size);
  for (const ManifestFile& file : manifest.files) {
    auto path = resolve_manifest_file(content_dir, file.path);
    if (!path) return std::unexpected(std::move(path.error()));
    // Taken before the digest lookup, which needs the file's current identity.
    const auto found = file_identity(*path);
    if (!found) {
      return std::unexpected(
          error(WeightsErrorKind::kFileMismatch, fmt::format("missing file \"{}\"", file.path)));
    }
    // A file of the wrong size fails here without being read, which for a large truncated file
    // saves the whole hash.
    if (found->size != file.size) {
      return std::unexpected(error(WeightsErrorKind::kFileMismatch,
                                   fmt::format("file \"{}\" has {} bytes, the manifest declares {}",
                                               file.path, found->size, file.size)));
    }
    std::optional<std::string> digest;
    if (control.trusted) digest = control.trusted->find(*found);
    if (digest) {
      // Counted as hashed, and a cancellation still ends the check here.
      if (auto hooked = hook(file.size); !hooked) return std::unexpected(std::move(hooked.error()));
    } else {
      auto hashed = hash_file_sha256(*path, hook);
      if (!hashed) return std::unexpected(std::move(hashed.error()));
      digest = std::move(*hashed);
    }
    if (*digest != file.sha256) {
      return std::unexpected(
          error(WeightsErrorKind::kFileMismatch,
                fmt::format("file \"{}\" content does not match its sha256", file.path)));
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log::info(kLogTarget, "verified files against manifest",
            {{"files", manifest.files.size()},
             {"bytes", manifest.total_size},
             {"manifest", manifest.root_sha256.substr(0, 12)},
             {"elapsed_ms", elapsed.count()}});
  // The files have passed by now, so a marker that cannot be written does not change the result;
  // the next check then finds no matching marker and hashes again.
  try_write_verification_marker(marker_dir, manifest, content_dir, node_id);
  return {};
}

// Parameters are taken by value because the coroutine may be suspended while the caller's own
// objects go away; they are then moved into the job, which owns everything it reads.
util::Task<std::expected<void, WeightsVerifyError>> verify_weights_manifest(
    std::filesystem::path marker_dir, std::filesystem::path content_dir, WeightsManifest manifest,
    std::string node_id, bool force, VerifyControl control) {
  // A named job: GCC 12 destroys a capturing temporary inside a co_await expression twice.
  auto job = [marker_dir = std::move(marker_dir), content_dir = std::move(content_dir),
              manifest = std::move(manifest), node_id = std::move(node_id), force,
              control = std::move(control)]() -> std::expected<void, WeightsVerifyError> {
    // Caught inside the job, so that an exception from the check, such as a failed allocation,
    // ends as an error value for the awaiting task.
    try {
      return verify_weights_files(marker_dir, content_dir, manifest, node_id, force, control);
    } catch (const std::exception& e) {
      return std::unexpected(error(WeightsErrorKind::kTaskFailure,
                                   fmt::format("verification task panicked: {}", e.what())));
    }
  };
  auto verifying = util::spawn_blocking(std::move(job));
  std::expected<void, WeightsVerifyError> outcome = co_await std::move(verifying);
  co_return outcome;
}

// Reading, writing and removal all take the path from here, so they agree on the file.
// "/hub/models--a--b/" gives "/hub/models--a--b.vlmr.manifest.ok".
std::filesystem::path verification_marker_path(const std::filesystem::path& marker_dir) {
  std::string text = marker_dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The slashes had to go first: the filename of a path that ends in one is empty, and the marker
  // would land inside the directory instead of beside it.
  const std::filesystem::path trimmed(text);
  const std::string name = trimmed.filename().string();
  // Such a path has no name to extend, so the marker goes inside it: "/" gives
  // "/.vlmr.manifest.ok".
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return marker_dir / std::string(kVerificationMarkerSuffix);
  }
  return trimmed.parent_path() / (util::utf8_lossy(name) + std::string(kVerificationMarkerSuffix));
}

void remove_verification_marker(const std::filesystem::path& marker_dir) {
  ::unlink(verification_marker_path(marker_dir).c_str());
}

bool check_verification_marker(const std::filesystem::path& marker_dir,
                               const std::filesystem::path& content_dir,
                               const WeightsManifest& manifest) {
  const auto marker = read_verification_marker(marker_dir);
  // A missing marker ends the check before the manifest is hashed or any file is stat'ed.
  return marker && verification_marker_matches(*marker, manifest, content_dir);
}

// The reason for a failure is dropped on purpose of the return type: to the caller each one means
// "not verified yet", which leads to a full check and not to an error.
std::optional<VerificationMarker> read_verification_marker(
    const std::filesystem::path& marker_dir) {
  auto text = util::read_file(verification_marker_path(marker_dir), kMaxMarkerBytes);
  if (!text) return std::nullopt;
  auto marker = json::from_text<VerificationMarker>(*text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

bool verification_marker_matches(const VerificationMarker& marker, const WeightsManifest& manifest,
                                 const std::filesystem::path& content_dir) {
  // Compares the full manifest, file order included, so the same files listed in another order do
  // not match.
  if (marker.version != kVerificationMarkerVersion || marker.manifest != manifest) return false;
  if (!manifest_is_sound(manifest) || marker.files.size() != manifest.files.size()) return false;
  std::unordered_map<std::string_view, const MarkerFile*> recorded;
  // Keys and pointers borrow from `marker`. For a repeated path emplace keeps the first entry.
  // Equal counts and unique manifest paths then make the match one to one: a marker listing a, a
  // for a manifest of a, b fails at b.
  for (const MarkerFile& entry : marker.files) recorded.emplace(entry.path, &entry);
  for (const ManifestFile& file : manifest.files) {
    const auto entry = recorded.find(file.path);
    if (entry == recorded.end() || entry->second->size != file.size) return false;
    // Joined without resolve_manifest_file because manifest_is_sound has already checked every
    // path.
    const auto found = file_stat(content_dir / file.path);
    // The modification time must be equal, not merely no newer, so a file restored with an older
    // time also forces a full check.
    if (!found || found->size != file.size || found->mtime_ns != entry->second->mtime_ns) {
      return false;
    }
  }
  return true;
}

std::expected<void, WeightsVerifyError> write_verification_marker(
    const std::filesystem::path& marker_dir, const WeightsManifest& manifest,
    const std::filesystem::path& content_dir, std::string_view node_id) {
  VerificationMarker marker{.version = kVerificationMarkerVersion,
                            .manifest = manifest,
                            .verified_at = 0,
                            .node_id = std::string(node_id),
                            .files = {}};
  marker.files.reserve(manifest.files.size());
  // Entries follow manifest order. Nothing is published until every file has passed, so an early
  // return leaves an existing marker as it was.
  for (const ManifestFile& file : manifest.files) {
    auto path = resolve_manifest_file(content_dir, file.path);
    if (!path) return std::unexpected(std::move(path.error()));
    const auto found = file_stat(*path);
    if (!found) {
      return std::unexpected(error(WeightsErrorKind::kFileMismatch,
                                   fmt::format("cannot stat verified file \"{}\"", file.path)));
    }
    // Each file is stat'ed anew here, so one whose size has changed since it was checked gets no
    // marker.
    if (found->size != file.size) {
      return std::unexpected(error(WeightsErrorKind::kFileMismatch,
                                   fmt::format("verified file \"{}\" has {} bytes, expected {}",
                                               file.path, found->size, file.size)));
    }
    marker.files.push_back(MarkerFile{file.path, found->size, found->mtime_ns});
  }
  // Stamped after the last stat. The time is informative only: verification_marker_matches does
  // not look at it, nor at node_id.
  marker.verified_at = now_secs();
  return publish_marker(verification_marker_path(marker_dir),
                        json::dump_compact(json::to_json(marker)));
}

// Returns nothing, so callers cannot mistake a marker problem for a failed verification.
void try_write_verification_marker(const std::filesystem::path& marker_dir,
                                   const WeightsManifest& manifest,
                                   const std::filesystem::path& content_dir,
                                   std::string_view node_id) {
  if (auto written = write_verification_marker(marker_dir, manifest, content_dir, node_id);
      !written) {
    log::warn(kLogTarget, "could not write the manifest verification marker",
              {{"error", written.error().text}});
  }
}

// Uses the same field table as the manifest inside a marker, so a change to that table alters
// both.
json::OJson serialize_weights_manifest(const WeightsManifest& manifest) {
  return json::to_json(manifest);
}

}  // namespace velmora::cache
