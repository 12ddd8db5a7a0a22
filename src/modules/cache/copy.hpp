// Whole repositories copied into a cache, and what abandoned copies leave behind removed.
//
// A repository directory is never written in place. copy_repo_into_cache fills
// "<dest>.staging-tmp-<revision>" (resumable: a later copy of the same revision continues it)
// and renames it over the destination; staged_copy_task rebuilds "<dest>.staging-tmp" from
// nothing with hard links where the file system allows and renames it likewise. purge_repo
// clears both forms and the hub's ".staging-tmp/<name>".
//
// Nothing here follows a symbolic link inside the trees it copies or removes: links are copied
// as links, and removals unlink them. Callers keep two copies of one repository apart (the
// model target lock) and register their hub write; these functions do neither, except
// purge_repo, which registers its own.
//
// Every transfer of a stage operation first counts itself in with check_transfer_cancelled and
// holds the TransferHandle until its last byte has moved, blocking-pool jobs included.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::bandwidth {
class BandwidthLimiter;
}  // namespace velmora::bandwidth

namespace velmora::cache {

class HubWriteRegistry;

// Appended to the destination repository path: the link copy's staging directory, and with
// "-<revision>" the resumable copy's. As a directory of the hub, the staging area.
inline constexpr std::string_view kStagingSuffix = ".staging-tmp";
// Inside a resumable staging directory: the revision it is being filled with.
inline constexpr std::string_view kStagingIdentityName = ".vlmr-staging-revision";
// Directory levels below the source repository that copy_repo_into_cache descends.
inline constexpr unsigned kMaxCopyDepth = 16;

enum class CopyErrorKind : std::uint8_t {
  kMessage,      // "copy failed: <message>"
  kSystem,       // "copy failed: <io>"
  kStep,         // "<io>", the io's context naming the step
  kConflict,     // "publish conflict: destination already holds revision <message>"
  kOther,        // "<message>"
  kCancelled,    // "copy failed: Model transfer cancelled by the operator"
  kTaskFailure,  // "copy task panicked: <message>"
};

struct CopyError {
  CopyErrorKind kind = CopyErrorKind::kOther;
  std::string message;
  util::IoError io;
};

std::string describe_copy_error(const CopyError& error);

// ---- cancellation of a stage operation's transfers ------------------------------------------

class TransferHandle;

// The transfer side of one stage operation, shared by the operation and every transfer it
// counted in. All members are callable from any thread. Once cancelled it stays cancelled and
// admits nothing.
class TransferCancelState {
 public:
  // Stops admitting transfers, then raises the flag that running ones test.
  void cancel();
  // The flag alone: a transfer already counted in reads it between chunks.
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The flag as a pointer that shares ownership of `state`, for work that only reads it (a
  // weights verification on the blocking pool). Null for a null state.
  static std::shared_ptr<const std::atomic<bool>> cancel_flag(
      const std::shared_ptr<const TransferCancelState>& state) {
    if (!state) return nullptr;
    return {state, &state->cancelled_};
  }
  std::uint64_t in_flight() const;
  // Ready once no transfer is counted in (at once when none is). Cancelling the waiter only
  // ends the wait. The caller keeps the state alive until the wait ends.
  util::Task<void> wait_idle() const;

 private:
  friend class TransferHandle;
  friend std::expected<TransferHandle, std::string> check_transfer_cancelled(
      const std::shared_ptr<TransferCancelState>& state);

  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  bool accepting_ = true;        // guarded by mu_
  std::uint64_t in_flight_ = 0;  // guarded by mu_
  // Bumped each time the count returns to 0.
  util::Watch<std::uint64_t> idle_;
};

// One transfer counted in. Copies share the count: the transfer is counted out when the last
// copy is destroyed, so a copy captured by a blocking job keeps it in until that job ends.
class TransferHandle {
 public:
  bool cancelled() const;
  const std::shared_ptr<TransferCancelState>& state() const;

 private:
  friend std::expected<TransferHandle, std::string> check_transfer_cancelled(
      const std::shared_ptr<TransferCancelState>& state);
  struct Count;
  explicit TransferHandle(std::shared_ptr<Count> count) : count_(std::move(count)) {}
  std::shared_ptr<Count> count_;
};

// Counts one transfer in while the state still admits transfers; otherwise "Model transfer
// cancelled by the operator".
std::expected<TransferHandle, std::string> check_transfer_cancelled(
    const std::shared_ptr<TransferCancelState>& state);

// ---- resumable copy --------------------------------------------------------------------------

// What copy_repo_into_cache reports of its bytes (the values are the transfer accounting's).
enum class CopyProgress : std::uint8_t {
  kResumePoint = 0,  // bytes already staged before this run
  kReceived = 1,     // bytes just written
  kTakenBack = 2,    // a staged file longer than its source, discarded
  kReset = 3,        // the staging directory of another revision, discarded
};

// Called on the copying task's strand, never concurrently with itself.
using CopyProgressSink = std::function<void(CopyProgress kind, std::uint64_t bytes)>;

// Copies the repository `source` (its refs/main names the revision) into `dest` through the
// resumable staging directory, one file at a time in 1 MiB chunks (moved inside the kernel where
// the file systems allow, else through one buffer), each chunk charged to `limiter` as it is
// written when there is one, so the limiter holds back the next. Already staged files are kept
// (complete ones skipped, partial ones continued at their length). When `dest` already holds the
// same revision the copy succeeds without a rename; another revision is a conflict; a destination
// without a main snapshot is replaced. The destination changes only by the final rename (and the
// removal of an incomplete destination just before it).
//
// Runs as an asynchronous task; the file work goes to the blocking pool up to 32 chunks at a time
// (fewer when a charge has to wait for the limiter), so an abort takes effect within that much. The
// sink and the limiter are kept alive until the last of those jobs has ended, even when the task is
// aborted: bind the transfer's TransferHandle into the sink. An exception inside a job is
// kTaskFailure.
util::Task<std::expected<void, CopyError>> copy_repo_into_cache(
    std::filesystem::path source, std::filesystem::path dest, CopyProgressSink progress,
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter);

// ---- link copy --------------------------------------------------------------------------------

// Called with 0 before every directory and entry (a cancellation check) and with the bytes of
// each linked file or copied chunk; an error ends the copy with that error. Called on the thread
// that copies.
using LinkCopyHook = std::function<std::expected<void, CopyError>(std::uint64_t bytes)>;

// The hook of a stage operation's link copy: kCancelled once `transfer` is cancelled, otherwise
// the bytes go to `add_bytes` when there is one. The hook holds `transfer`.
LinkCopyHook link_copy_hook(TransferHandle transfer, std::function<void(std::uint64_t)> add_bytes);

// Copies the tree `source` into `target` (created with its parents): directories recreated,
// symbolic links recreated with the same target, every other entry hard-linked, or copied in
// 1 MiB chunks (with the source's permission bits) where linking fails, as across file systems.
// Blocks; every failure is kSystem naming the path.
std::expected<void, CopyError> copy_tree_linking(const std::filesystem::path& source,
                                                 const std::filesystem::path& target,
                                                 const LinkCopyHook& hook);

// Rebuilds "<dest>.staging-tmp" from nothing with copy_tree_linking, then replaces `dest` by it
// with one rename. Runs on the blocking pool, which holds `hook` until the job ends; a failure
// of the job itself is kTaskFailure.
util::Task<std::expected<void, CopyError>> staged_copy_task(std::filesystem::path source,
                                                            std::filesystem::path dest,
                                                            LinkCopyHook hook);

// ---- durability --------------------------------------------------------------------------------

// fsyncs every regular file and directory at and below `root` (each directory after what it
// holds), never following a link, so that a rename that publishes the tree names only bytes on
// stable storage. Blocks; the error names the entry ("sync <path>").
std::expected<void, util::IoError> sync_tree(const std::filesystem::path& root);

// ---- removal -----------------------------------------------------------------------------------

// Deletes a repository directory (util::remove_tree) and then its ownership and verification
// markers: left behind, they would vouch for a later copy that they never saw. Blocks.
std::expected<void, util::IoError> remove_repository(const std::filesystem::path& repo_dir);

// When `path` is a directory, adds its size to `freed_bytes`, removes it and then its ownership
// marker, and reports true. Anything else stays and reports false: a missing path, a file, and a
// symbolic link even to a directory (the worker never made one there). The error is the system
// error's text.
std::expected<bool, std::string> remove_tree_counted(const std::filesystem::path& path,
                                                     std::uint64_t& freed_bytes);

struct PurgeOutcome {
  // The repository directory itself was removed (it had no main snapshot).
  bool removed = false;
  // At least one staging leftover was removed.
  bool staging_removed = false;
  // Bytes removed / 2^30, rounded to two decimals, halves away from zero.
  double freed_gb = 0;
};

// Removes the staging leftovers of the repository `repo_id` in the hub of the cache root `root`
// and the repository directory itself unless it is complete, under a hub write registration of
// `writes`. Blocks (run it on the blocking pool). Errors: "purge_repo_required: a repo id is
// required", or the text of the first removal that failed.
std::expected<PurgeOutcome, std::string> purge_repo(HubWriteRegistry& writes,
                                                    const std::filesystem::path& root,
                                                    std::string_view repo_id);

}  // namespace velmora::cache
