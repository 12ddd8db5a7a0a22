// Weights manifests (every model file's path, size and SHA-256 plus one root hash over them) and
// the verification marker that lets an unchanged model skip its next full hash.
//
// The marker of a repository directory lies beside it in the hub: models--org--name gets
// models--org--name.vlmr.manifest.ok. It records the manifest it vouches for and the size and
// modification time of each file; it is trusted only while all of them still match, and a
// marker that is not trusted is ignored (never removed) and rewritten by the next verification.
//
// Everything here is reentrant. The functions that touch files block on disk I/O: call them on
// the blocking pool (verify_weights_manifest goes there itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/binder.hpp"
#include "util/task.hpp"

namespace velmora::staging {
struct ProgressTracker;
}  // namespace velmora::staging

namespace velmora::cache {

struct ManifestFile {
  // Canonical relative path below the model's snapshot directory.
  std::string path;
  // 64 lower-case hexadecimal digits.
  std::string sha256;
  std::uint64_t size = 0;

  bool operator==(const ManifestFile&) const = default;
};

struct WeightsManifest {
  // 1 is the only version verification accepts.
  std::uint32_t version = 0;
  // In the producer's order; the root hash does not depend on it.
  std::vector<ManifestFile> files;
  std::uint64_t total_size = 0;
  std::string root_sha256;

  bool operator==(const WeightsManifest&) const = default;
};

struct MarkerFile {
  std::string path;
  // Found on disk when the marker was written.
  std::uint64_t size = 0;
  // Nanoseconds since the Unix epoch; 0 when unknown or before the epoch, 2^63-1 when too late.
  std::uint64_t mtime_ns = 0;

  bool operator==(const MarkerFile&) const = default;
};

struct VerificationMarker {
  // Always kVerificationMarkerVersion when written; no other version is trusted.
  std::uint32_t version = 0;
  WeightsManifest manifest;
  // Seconds since the Unix epoch.
  std::uint64_t verified_at = 0;
  std::string node_id;
  // One per manifest file, in manifest order.
  std::vector<MarkerFile> files;

  bool operator==(const VerificationMarker&) const = default;
};

inline constexpr std::uint32_t kVerificationMarkerVersion = 2;
// Appended to the repository directory's name.
inline constexpr std::string_view kVerificationMarkerSuffix = ".vlmr.manifest.ok";

inline constexpr std::string_view kManifestInconsistent =
    "the weights manifest is inconsistent (root hash mismatch) — re-import the model through "
    "Models -> Import";
inline constexpr std::string_view kTransferCancelled = "Model transfer cancelled by the operator";

enum class WeightsErrorKind : std::uint8_t {
  kInvalidManifest,  // a bad path, an inconsistent manifest, no file or too many
  kFileMismatch,     // a file missing, of another size or with another digest
  kSystem,           // an operating-system error, with what was being done
  kCancelled,        // the operation's cancellation flag
  kTaskFailure,      // the blocking task itself failed
};

struct WeightsVerifyError {
  WeightsErrorKind kind = WeightsErrorKind::kInvalidManifest;
  // The whole text shown to the operator.
  std::string text;
};

std::string describe_weights_error(const WeightsVerifyError& error);

// Size and modification time of a regular file.
struct FileStat {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
};

// Exactly 64 lower-case hexadecimal digits: the only form a file digest or root hash is taken in.
bool is_sha256_hex(std::string_view text);

// Path, digest and size of every file, ordered by path (bytewise), one line each, hashed.
std::string compute_root_sha256(std::span<const ManifestFile> files);

// The sizes add up to total_size without overflowing and the recomputed root hash is
// root_sha256, compared exactly.
bool manifest_is_consistent(const WeightsManifest& manifest);

// What a manifest must be before a marker can vouch for it: version 1, 1 to 100000 files,
// total_size below 2^53, canonical paths, consistent, every size below 2^53, every digest 64
// lower-case hexadecimal digits, no path twice.
bool manifest_is_sound(const WeightsManifest& manifest);

// The error text of the first path, in manifest order, that is not a canonical relative path.
std::optional<std::string> first_invalid_manifest_path(std::span<const ManifestFile> files);

// `dir` joined with `relative` once the path check passes (kInvalidManifest otherwise).
std::expected<std::filesystem::path, WeightsVerifyError> resolve_manifest_file(
    const std::filesystem::path& dir, std::string_view relative);

// Follows symbolic links; none for anything but a regular file.
std::optional<FileStat> file_stat(const std::filesystem::path& path);

// What tells one state of a file from another without reading it: a rename keeps all four, and
// a write or a replacement changes at least one of them, within the file system's timestamp
// granularity (the same bound the verification marker lives with).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Follows symbolic links; none for anything but a regular file.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// Of an open file.
std::optional<FileIdentity> file_identity(int fd);

// SHA-256 digests that this process computed over exactly the bytes a file held (while they
// arrived, or read back from the file), each with the file's identity at that moment. A digest
// stands in for hashing the file again only while the file keeps that identity; a file written,
// truncated or replaced since then is hashed from disk. Shared by one staging's fetches and its
// weights check; safe to use from several threads.
class TrustedDigests {
 public:
  // `sha256`: 64 hexadecimal digits (either case) of the whole file as `identity` describes it.
  void record(const FileIdentity& identity, std::string_view sha256);
  // The digest recorded for this very state of the file, lower-case; none otherwise.
  std::optional<std::string> find(const FileIdentity& identity) const;

 private:
  struct Entry {
    FileIdentity identity;
    std::string sha256;
  };
  mutable std::mutex mu_;
  // By device and inode: a later record of the same file replaces the earlier one.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> digests_;
};

// Called with 0 before the file is opened and before each read (a cancellation check), and with
// each chunk's size once it is digested; an error ends the hash with that error.
using HashHook = std::function<std::expected<void, WeightsVerifyError>(std::uint64_t bytes)>;

// The file streamed through one 1 MiB buffer. System errors name "open <path>" or
// "read <path>"; the hook's errors pass through.
std::expected<std::string, WeightsVerifyError> hash_file_sha256(const std::filesystem::path& path,
                                                                const HashHook& hook);

// What the operation that runs a verification gives it. Both are shared so that a hash still
// running on the blocking pool after its caller went away keeps them alive.
struct VerifyControl {
  // Read on every hook call; null means never cancelled.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // The operation's progress: bytes hashed are counted there under kVerifyingWeightsLabel; null:
  // not reported.
  std::shared_ptr<staging::ProgressTracker> progress;
  // Digests the files' own transfer computed; a file that still has the identity recorded with
  // its digest is not read again. Null: every file is hashed.
  std::shared_ptr<const TrustedDigests> trusted;
};

inline constexpr std::string_view kVerifyingWeightsLabel = "verifying weights";

// The hook verification hashes with: a set cancellation flag fails with kCancelled and
// kTransferCancelled (so a cancellation ends the hash within one buffer); otherwise the bytes
// go to the progress tracker, out of `total_bytes`.
HashHook verification_hook(const VerifyControl& control, std::uint64_t total_bytes);

// Checks the files of `content_dir` (the snapshot directory) against the manifest, on the
// calling thread. A bad path, an inconsistent manifest or one that lists no file or more than
// 100000 fails before any file is opened; unless
// `force`, a trusted marker of `marker_dir` (the repository directory) ends the check without
// reading any file. Otherwise every file is stat'ed and hashed in manifest order (a file whose
// digest `control.trusted` holds for its current identity counts as hashed with it), the first
// difference failing with its text ("missing file \"x\"", "file \"x\" has 5 bytes, the manifest
// declares 6", "file \"x\" content does not match its sha256"); after success the marker is
// (re)written, and a failure to write it is only logged. A failure writes nothing.
std::expected<void, WeightsVerifyError> verify_weights_files(
    const std::filesystem::path& marker_dir, const std::filesystem::path& content_dir,
    const WeightsManifest& manifest, std::string_view node_id, bool force,
    const VerifyControl& control);

// verify_weights_files on the runtime's blocking pool. An exception inside it becomes
// kTaskFailure ("verification task panicked: <what>").
util::Task<std::expected<void, WeightsVerifyError>> verify_weights_manifest(
    std::filesystem::path marker_dir, std::filesystem::path content_dir, WeightsManifest manifest,
    std::string node_id, bool force, VerifyControl control);

// The marker beside `marker_dir`: its final name (invalid UTF-8 replaced) followed by
// kVerificationMarkerSuffix; a path without a final name gives the suffix alone as the name.
std::filesystem::path verification_marker_path(const std::filesystem::path& marker_dir);

// Deletes the marker beside `marker_dir`, ignoring any failure: callers remove it before they
// change the repository's files, and a marker left behind is not trusted once they have.
void remove_verification_marker(const std::filesystem::path& marker_dir);

// read_verification_marker and verification_marker_matches.
bool check_verification_marker(const std::filesystem::path& marker_dir,
                               const std::filesystem::path& content_dir,
                               const WeightsManifest& manifest);

// None when the marker is absent, unreadable, larger than 256 MiB or does not parse.
std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& marker_dir);

// The marker is of the current version, vouches for exactly this manifest, the manifest is
// sound, and every file still has the recorded size and modification time.
bool verification_marker_matches(const VerificationMarker& marker, const WeightsManifest& manifest,
                                 const std::filesystem::path& content_dir);

// Records every file's size and time, then writes the marker to "<marker>.tmp" and renames it
// over the marker (the hub watcher knows that name). Errors: "cannot stat verified file \"x\"",
// "verified file \"x\" has N bytes, expected M", "write manifest verification marker: …",
// "publish manifest verification marker: …". Concurrent writers: the last rename wins.
std::expected<void, WeightsVerifyError> write_verification_marker(
    const std::filesystem::path& marker_dir, const WeightsManifest& manifest,
    const std::filesystem::path& content_dir, std::string_view node_id);

// write_verification_marker, a failure logged as a warning.
void try_write_verification_marker(const std::filesystem::path& marker_dir,
                                   const WeightsManifest& manifest,
                                   const std::filesystem::path& content_dir,
                                   std::string_view node_id);

// The manifest's JSON, keys in the order version, files, total_size, root_sha256.
json::OJson serialize_weights_manifest(const WeightsManifest& manifest);

}  // namespace velmora::cache

// Reading rules, wherever these records are read: "files", "root_sha256", "path" and "sha256"
// are required, "version", "total_size" and "size" are 0 when absent, a key given twice is an
// error and other keys are ignored.
template <>
struct velmora::json::Record<velmora::cache::ManifestFile> {
  using T = velmora::cache::ManifestFile;
  static constexpr std::string_view kName = "ManifestFile";
  static constexpr auto kFields = std::make_tuple(
      field("path", &T::path), field("sha256", &T::sha256), field("size", &T::size, kDefault));
};

template <>
struct velmora::json::Record<velmora::cache::WeightsManifest> {
  using T = velmora::cache::WeightsManifest;
  static constexpr std::string_view kName = "WeightsManifest";
  static constexpr auto kFields = std::make_tuple(
      field("version", &T::version, kDefault), field("files", &T::files),
      field("total_size", &T::total_size, kDefault), field("root_sha256", &T::root_sha256));
};

template <>
struct velmora::json::Record<velmora::cache::MarkerFile> {
  using T = velmora::cache::MarkerFile;
  static constexpr std::string_view kName = "MarkerFile";
  static constexpr auto kFields = std::make_tuple(field("path", &T::path), field("size", &T::size),
                                                  field("mtime_ns", &T::mtime_ns));
};

template <>
struct velmora::json::Record<velmora::cache::VerificationMarker> {
  using T = velmora::cache::VerificationMarker;
  static constexpr std::string_view kName = "VerificationMarker";
  static constexpr auto kFields =
      std::make_tuple(field("version", &T::version), field("manifest", &T::manifest),
                      field("verified_at", &T::verified_at), field("node_id", &T::node_id),
                      field("files", &T::files));
};
