// File data and repository metadata read from an open NFS origin, in the task that owns the
// handle. File data moves with several READs in flight on the handle's connection: one READ at a
// time leaves the connection idle for a round trip per request.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/cache/origin/file_copy.hpp"
#include "modules/cache/origin/mod.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/cache/private_metadata.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::bandwidth {
class BandwidthLimiter;
}  // namespace velmora::bandwidth

namespace velmora::cache {

// READs kept in flight on one connection by a reader of file data.
inline constexpr std::size_t kNfsReadsInFlight = 4;

// Ranges of one file read on the caller's handle, with up to kNfsReadsInFlight READs of at most
// origin.read_size in flight across them, each range handed back whole in the order it was
// queued. Every range is checked as a lone read_nfs_file of it would be, with the same texts: the
// first READ that fails, in file order, fails the range. A READ answered short (without end of
// file) is followed by one for the rest. The call limit counts from when a READ went out or from
// when its range was first waited for, whichever is later, so time spent away from the queue
// (writing, pacing) is not held against the server. Belongs to the task that owns the handle;
// after a failure, or when dropped, everything in flight is given up.
class NfsReadQueue {
 public:
  NfsReadQueue(NfsOrigin& origin, NfsFileHandle file);
  ~NfsReadQueue();
  NfsReadQueue(const NfsReadQueue&) = delete;
  NfsReadQueue& operator=(const NfsReadQueue&) = delete;

  // Queues [offset, offset + length); its READs go out as the ones before them are answered.
  // The range is read into `buffer` (its contents are dropped): a buffer handed back by an
  // earlier range keeps memory that is already mapped, where a fresh one pays a page fault per
  // page. Fails (queuing nothing) when no buffer of `length` bytes can be had or the range passes
  // the largest offset.
  std::expected<void, std::string> queue(std::uint64_t offset, std::uint64_t length,
                                         std::string buffer = {});
  // Ranges queued and not yet handed back.
  std::size_t queued() const;
  // The oldest queued range, whole; nothing partial. There must be one.
  util::Task<std::expected<std::string, std::string>> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Exactly `length` bytes from `offset`, in READs of at most origin.read_size with several in
// flight; a file that ends first fails with "origin file ended before the planned size". Nothing
// partial is returned.
util::Task<std::expected<std::string, std::string>> read_nfs_file(NfsOrigin& origin,
                                                                  const NfsFileHandle& file,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t length);

// One READ at offset 0 of at most `count` bytes; whatever the server returned.
util::Task<std::expected<std::string, std::string>> read_nfs_once(NfsOrigin& origin,
                                                                  const NfsFileHandle& file,
                                                                  std::uint32_t count);

// The revision refs/ of the repository directory names ("main", else the first ref by name), when
// its trimmed text is 40 or 64 hexadecimal digits.
util::Task<std::expected<std::optional<std::string>, std::string>> read_nfs_main_revision(
    NfsOrigin& origin, const NfsFileHandle& repository);

// The ".vlmr-private.json" entry of a listing.
const NfsDirEntry* find_private_metadata_entry(const std::vector<NfsDirEntry>& listing);

// The bytes of the listing's ".vlmr-private.json": none when it is absent, not a regular file,
// larger than 64 MiB or sent without a handle; the READ's error when reading it fails.
util::Task<std::expected<std::optional<std::string>, std::string>> read_nfs_private_metadata_bytes(
    NfsOrigin& origin, const std::vector<NfsDirEntry>& repository_listing);

// The private metadata of a repository on the origin: none when the listing has no regular
// ".vlmr-private.json" with a handle of at most 64 MiB; its reader's error when it does not parse.
util::Task<std::expected<std::optional<PrivateModelMetadata>, std::string>>
read_nfs_private_metadata(NfsOrigin& origin, const std::vector<NfsDirEntry>& repository_listing);

// The models of the origin's hub, at most `limit` of them, in byte order of their repository
// directory names; no "hub" gives an empty list. The limit is checked before each hub entry, so
// no repository beyond it is read. Listed is only what staging can fetch: a repository whose
// folder name reads as a hub id (staging::is_hub_repo_id), whose refs/main names a revision and
// whose snapshot of that revision holds at least one file, with acceptable metadata when it is
// private; every other is skipped. Its size is that snapshot's (links count their targets).
// A failing call fails the whole listing.
// Opens its own handle and closes it on every path.
util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> list_nfs_origin_models(
    core::NfsOrigin settings, std::size_t limit, NfsLimits limits = {});

// The record is valid for this repository and revision, and the snapshot holds every file of its
// manifest with exactly the listed size (files it does not list may be there too).
bool private_model_matches(const PrivateModelMetadata& record, std::string_view repo_id,
                           std::string_view revision, const std::vector<NfsSnapshotFile>& files);

// One byte range of an origin file bound for a local partial file, as the per-file copy and the
// whole-repository fetch both move it.
struct NfsRangeCopy {
  NfsFileHandle file;
  // Bytes of the file already in the partial file; the range is [start, end).
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter;  // none: no pacing
  // (kReceived, n) after each chunk is written; may be empty.
  CopyProgressSink progress;
  // True once the copy is to stop: looked at before each chunk of a sequential copy and every
  // 50 ms of a striped one. Empty: never. Each blocking write holds a copy of it until the write
  // ends, and with it whatever it holds (a counted-in transfer).
  std::function<bool()> cancelled;
};

// The range through the caller's handle, in chunks of at most 1 MiB (fewer bytes when the
// handle's read size is smaller), a few chunks read ahead: each chunk charged to the limiter,
// written at its own offset of `part`, reported; then `part` is flushed (fdatasync). Fails with the
// read's own text, "Model transfer cancelled by the operator", "<write_step>: {}" or "<flush_step>:
// {}".
util::Task<std::expected<void, std::string>> copy_nfs_range(
    NfsOrigin& origin, const NfsRangeCopy& copy, std::shared_ptr<const util::UniqueFd> part,
    std::string write_step, std::string flush_step);

// striped_nfs_read of the range into `partial`, raced against copy.cancelled: once it is raised the
// read and its readers are abandoned and the copy fails with "Model transfer cancelled by the
// operator"; the partial file keeps a prefix of the range.
util::Task<std::expected<StripedReadStats, std::string>> striped_nfs_read_cancellable(
    core::NfsOrigin settings, NfsRangeCopy copy, std::filesystem::path partial,
    StripedReadTuning tuning);

// Copies one planned file of the repository's snapshot on the origin into the partial file: "hub",
// the repository directory and then "snapshots", the revision and the path's components resolved
// with the repository walk's link rules; the object must be a regular file of exactly copy.size
// bytes. With at least 8 MiB left it goes through the striped reader, else one READ stream into
// the partial file opened as open_origin_part_file does. copy.cancelled is looked at before the
// copy starts and then as copy_nfs_range and striped_nfs_read_cancellable do. Opens its own
// handle and closes it on every path; every failure is of kind kOriginFailureCall.
util::Task<std::expected<OriginCopyStats, OriginCopyError>> copy_nfs_origin_file(
    core::NfsOrigin settings, OriginFileCopy copy);

}  // namespace velmora::cache
