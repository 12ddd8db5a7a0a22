/*
 * Imports a model folder from disk as a private repository whose snapshot is named by a digest
 * over its files. hash_private_model walks the folder, sorts what it found, digests the files on
 * several threads and builds the manifest and metadata. import_private_model takes that result,
 * fills the job's staging folder by copying, linking or renaming the source, and hands staging to
 * the publication step. The stat status recorded for each file while hashing ties the two stages
 * together: later steps compare against it, so that what gets published is what was digested.
 * Failures travel up as text, and a cancellation during the import as StepEnd::kCancelled.
 */
#include "modules/model_import/private_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "modules/cache/layout.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/sha256.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;

// The phase texts serve twice: they restart the tracker's phase and label the byte reports that
// follow, so both places take the same constant.
constexpr std::string_view kPrivateHashingPhase = "hashing private model files";
constexpr std::string_view kPrivateCopyingPhase = "copying private model files";
constexpr std::string_view kPrivateLinkingPhase = "linking private model files";
constexpr std::string_view kPrivateMovingPhase = "moving private model folder";
// Compared with each single entry name, not with the whole path, so "weights/.vlmr.x" is refused
// just like ".vlmr.x" at the top.
constexpr std::string_view kPrivateReservedPrefix = ".vlmr.";
// Inclusive bound: 2147483647 is still accepted, 2147483648 is treated as if the config did not
// give the number.
constexpr std::int64_t kMaxPrivateArchitectureNumber = 2147483647;
// Files hashed or copied at once by one import.
constexpr std::size_t kPrivateFileThreads = 4;

// std::unexpected converts to an expected of any value type, so functions with different results
// can share this one way to fail.
std::unexpected<std::string> private_fail(std::string text) {
  return std::unexpected(std::move(text));
}

// The acquire load makes whatever a cancelling thread wrote before a release store of the flag
// visible here.
bool private_cancel_raised(const std::atomic<bool>& cancelled) {
  return cancelled.load(std::memory_order_acquire);
}

// Answers "present" unless the system clearly says the name does not exist. A dangling link
// counts, since lstat does not follow it, and so does a path that cannot be inspected (EACCES, for
// example). The undo of a move relies on this: in doubt it must not take a folder for gone.
bool private_entry_present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Meant for what is left after folders, regular files and links have been handled; one of those
// would come out as "of an unknown type".
std::string_view private_entry_kind(mode_t mode) {
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown type";
}

// Depth-first walk that appends one entry per file to `tree`. `relative_dir` is empty for the
// root, so names there stay bare ("config.json"), while deeper ones are joined with "/"
// ("sub/config.json"). After a failure or a cancellation `tree` holds a partial list, which the
// caller must drop.
StepResult walk_private_folder(const fs::path& root, const fs::path& folder,
                               const std::string& relative_dir, std::uint32_t depth,
                               const std::atomic<bool>& cancelled, PrivateTree& tree,
                               SourceReader& reader) {
  // Checked before the folder is read: a folder at exactly kMaxSourceDepth is still listed, one
  // level further down ends the walk. This also bounds the recursion of this function.
  if (depth > kMaxSourceDepth) {
    return private_fail(fmt::format("{}: {}", kSourceTooDeepText, util::utf8_lossy(relative_dir)));
  }
  // An unreadable folder fails the import instead of being skipped; otherwise the manifest would
  // describe a model with files missing.
  auto names = reader.entries(folder);
  if (!names) {
    return private_fail(fmt::format("read private model folder {}: {}",
                                    relative_dir.empty() ? "." : util::utf8_lossy(relative_dir),
                                    util::system_message(names.error().code)));
  }
  for (const std::string& name : *names) {
    // Looked at once per entry, so a cancellation takes effect within a large folder and not just
    // between folders.
    if (private_cancel_raised(cancelled)) return StepEnd::kCancelled;
    const std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
    // Has to come before the other checks: from here on `relative` goes into messages as it is,
    // and later into the metadata text.
    if (!util::is_utf8(relative)) {
      return private_fail("private model path is not valid UTF-8: " + util::utf8_lossy(relative));
    }
    // The relative path becomes both the manifest entry and the place below the snapshot directory
    // where the file is put, so it must be in canonical form before it is recorded.
    if (auto canonical = cache::check_canonical_relative_path(relative, "private model file path");
        !canonical) {
      return private_fail(fmt::format("{}: {}", canonical.error(), relative));
    }
    // The worker's own markers and staging folders carry this prefix; a model that brought one
    // along could pass for state the worker wrote.
    if (name.starts_with(kPrivateReservedPrefix)) {
      return private_fail("private model source contains reserved GPU Velmora entry " + relative);
    }
    const fs::path entry = folder / name;
    auto meta = reader.metadata(entry);
    if (!meta) {
      return private_fail(fmt::format("inspect private model entry {}: {}", relative,
                                      util::errno_message(meta.error())));
    }
    // Failure and cancellation from below are returned unchanged, which ends every level of the
    // walk at once.
    if (S_ISDIR(meta->st_mode)) {
      auto below = walk_private_folder(root, entry, relative, depth + 1, cancelled, tree, reader);
      if (!below || *below == StepEnd::kCancelled) return below;
    } else if (S_ISREG(meta->st_mode)) {
      // The digest stays empty until hash_private_files fills it in, and the status is replaced by
      // the one taken just before hashing.
      tree.files.push_back(PrivateFileEntry{.relative_path = relative,
                                            .source_path = root / relative,
                                            .size = static_cast<std::uint64_t>(meta->st_size),
                                            .status = *meta,
                                            .sha256 = {}});
    } else if (S_ISLNK(meta->st_mode)) {
      // A link is recorded under its own name but with the path, size and status of its target.
      // Hashing inspects and opens `source_path` without following links, so the link's own path
      // would be refused there. Two links to one file give two entries, and its size counts twice
      // in the total.
      auto target = reader.resolve(entry);
      if (!target) {
        return private_fail(fmt::format("resolve private model symlink {}: {}", relative,
                                        util::system_message(target.error())));
      }
      // Just noted here: copying and linking work from the resolved target, while move_private
      // refuses a folder with this flag set.
      if (target->text.starts_with('/')) tree.absolute_symlink = true;
      // The comparison is by path text alone, which is sound because hash_private_model resolves
      // the root before walking: a root reached through a link would not match the resolved
      // targets.
      if (!util::lexically_at_or_under(target->path, root)) {
        return private_fail(fmt::format("private model symlink {} escapes its source", relative));
      }
      // A link to a folder is refused rather than walked, so links cannot lead the recursion in a
      // circle.
      if (!S_ISREG(target->target.st_mode)) {
        return private_fail(
            fmt::format("private model symlink {} does not target a regular file", relative));
      }
      tree.files.push_back(
          PrivateFileEntry{.relative_path = relative,
                           .source_path = target->path,
                           .size = static_cast<std::uint64_t>(target->target.st_size),
                           .status = target->target,
                           .sha256 = {}});
    } else {
      return private_fail(fmt::format("unsupported private model entry {} ({})", relative,
                                      private_entry_kind(meta->st_mode)));
    }
  }
  return StepEnd::kDone;
}

// Decides whether a file is still the one seen before. The change time catches a rewrite whose
// modification time was set back afterwards. The access time is left out because reading the file
// may alter it. Renaming a parent folder changes none of these fields, which lets move_private
// compare files after the folder has moved.
bool same_private_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string private_changed_while_hashed(const PrivateFileEntry& file) {
  return fmt::format("{}: changed while it was being hashed; probe the folder again",
                     file.source_path.native());
}

// The digest of `file`, its status as found before reading stored in it. Cancelled or stopped:
// none.
std::expected<std::optional<std::string>, std::string> hash_private_file(
    PrivateFileEntry& file, const std::atomic<bool>& cancelled, const std::atomic<bool>& stopped,
    staging::ProgressTracker& tracker, std::uint64_t total, const PrivateHashHooks& hooks) {
  const std::string& shown = file.source_path.native();
  struct stat before {};
  // lstat, so that a link put in the file's place since the walk shows up as not regular instead
  // of being followed.
  if (::lstat(file.source_path.c_str(), &before) != 0) {
    return private_fail(fmt::format("inspect {} before hashing: {}", shown, util::errno_message()));
  }
  // Only type and size are held against the walk. A file rewritten with the same size since then
  // passes, which does no harm: the bytes read now are the ones recorded, together with the status
  // taken here.
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != file.size) {
    return private_fail(
        fmt::format("{} changed size before hashing; probe the folder again", shown));
  }
  // O_NONBLOCK: a FIFO put in the file's place cannot hold the open.
  auto opened = util::open_no_follow(file.source_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    return private_fail(
        fmt::format("open {} for hashing: {}", shown, util::system_message(opened.error())));
  }
  // Inspects the open descriptor, not the path. If the file was exchanged between the lstat and
  // the open, the two statuses differ and the digest is not started on the wrong file.
  struct stat held {};
  if (::fstat(opened->get(), &held) != 0) {
    return private_fail(fmt::format("inspect {} before hashing: {}", shown, util::errno_message()));
  }
  if (!same_private_status(before, held)) return private_fail(private_changed_while_hashed(file));

  std::uint64_t hashed = 0;
  // A call with 0 bytes is the question whether to go on; answering false ends the digest with
  // operation_canceled, which becomes "none" below. Calls with a byte count only report progress
  // and answer true. `stopped` can be read relaxed because no other data depends on it.
  auto digest = util::sha256_fd(opened->get(), shown, [&](std::uint64_t bytes) {
    if (bytes == 0) {
      return !private_cancel_raised(cancelled) && !stopped.load(std::memory_order_relaxed);
    }
    hashed += bytes;
    staging::add_progress_bytes(tracker, kPrivateHashingPhase, bytes, total);
    if (hooks.after_chunk) hooks.after_chunk(file, hashed);
    return true;
  });
  if (!digest) {
    if (digest.error().code == std::errc::operation_canceled) return std::nullopt;
    return private_fail(
        fmt::format("read {} for hashing: {}", shown, digest.error().system_message()));
  }
  // Asked by path again: this notices both a write into the file during the read and another file
  // put under its name.
  struct stat after {};
  if (::lstat(file.source_path.c_str(), &after) != 0) {
    return private_fail(fmt::format("inspect {} after hashing: {}", shown, util::errno_message()));
  }
  // The byte count matters in its own right: it must match the size from the walk, because that
  // size goes into the manifest next to this digest.
  if (hashed != file.size || !same_private_status(before, after))
    return private_fail(private_changed_while_hashed(file));
  // This status stands for the digested bytes from now on. read_private_config and move_private
  // compare against it in full, and staging by copy or link takes device and inode from it.
  file.status = before;
  return std::move(*digest);
}

// One file's share of a parallel run: done, stopped (cancelled, or told to stop), or a failure.
enum class FileEnd { kDone, kStopped };
using FileResult = std::expected<FileEnd, std::string>;
using FileJob = std::function<FileResult(std::size_t index, const std::atomic<bool>& stopped)>;

// What the threads of one parallel run share. Pool jobs hold it, so a helper that starts after
// the run has closed (or is dropped unrun when the pool shuts down) still finds it alive.
struct PrivateFileRun {
  // Builds the order in which files are handed out. For sizes {5, 9, 9} it is {1, 2, 0}: largest
  // first, equal sizes in file order. Only the address of `job` is kept, so the caller's function
  // must live until the run is closed and its helpers have left.
  PrivateFileRun(std::span<const std::uint64_t> sizes, const FileJob& job)
      : order(sizes.size()), failures(sizes.size()), job(&job) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, std::greater<>(),
                             [&](std::size_t index) { return sizes[index]; });
  }

  // Takes files until none is left or the run stops.
  void work() {
    // The atomic increment gives each position to exactly one thread. `next` may run past the end,
    // by one step for each thread that finds nothing left, hence the comparison on every turn. A
    // position taken after `stopped` was set is dropped, which is fine because the run no longer
    // counts as finished.
    for (std::size_t at = next++; at < order.size() && !stopped; at = next++) {
      const std::size_t index = order[at];
      // An exception must not leave work(): in a helper it would skip the decrement of `helping`,
      // and the calling thread would wait for that helper without end. It is turned into the
      // failure of the file at hand.
      try {
        FileResult result = (*job)(index, stopped);
        // Any other outcome falls through to `stopped`. A file that merely stopped leaves its
        // failure slot empty, which is how the caller tells a cancellation from an error.
        if (result && *result == FileEnd::kDone) continue;
        if (!result) failures[index] = std::move(result.error());
      } catch (const std::exception& e) {
        failures[index] = std::string("private model file task failed: ") + e.what();
      }
      stopped = true;
    }
  }

  // A helper's whole turn. Once the run is closed, `job` (the caller's) may be gone: a helper
  // that starts only then leaves without touching it.
  void help() {
    {
      // `closed` is read and `helping` raised under one lock. A helper is therefore either counted
      // before the run closes, and waited for, or finds it closed and returns.
      std::lock_guard lock(mu);
      if (closed) return;
      ++helping;
    }
    work();
    std::lock_guard lock(mu);
    --helping;
    helper_left.notify_all();
  }

  std::vector<std::size_t> order;
  // One slot per file, by file index. Only the thread that took the file writes its slot, so no
  // lock is needed, and the slots are read once the helpers have left.
  std::vector<std::optional<std::string>> failures;
  const FileJob* job;
  // A position in `order`, not a file index.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable helper_left;
  bool closed = false;      // mu
  std::size_t helping = 0;  // mu
};

// Runs `job` for the files 0..count-1 on up to kPrivateFileThreads threads of the blocking pool,
// the calling one among them, largest first (`sizes`) so that one big file does not start last
// and run alone. After a failure or a stop no file is started any more and `stopped` asks the
// running ones to end where they can. The calling thread, once it has no file left, closes the
// run to helpers not started yet (a busy pool may start them late, or never) and waits for the
// running ones, watching for an abort of its blocking job, which they cannot see. The first
// failure in file order wins; kStopped when any file did not finish.
FileResult run_private_file_jobs(std::span<const std::uint64_t> sizes, const FileJob& job) {
  auto run = std::make_shared<PrivateFileRun>(sizes, job);
  // The smallest of three limits: 10 files on 16 cores give 4 threads, 2 files give 2.
  // hardware_concurrency may return 0 when the number is unknown, which the inner max turns into
  // 1.
  const std::size_t threads =
      std::min<std::size_t>({kPrivateFileThreads, sizes.size(),
                             std::max<std::size_t>(1, std::thread::hardware_concurrency())});
  // Without a runtime there is no pool to ask, and the calling thread does the whole run by
  // itself.
  if (util::Runtime* runtime = util::Runtime::current()) {
    // Starts at 1 because the calling thread is one of the workers. If the pool refuses a job, the
    // run goes on with the helpers it has.
    for (std::size_t i = 1; i < threads; ++i) {
      if (!runtime->blocking_pool().post([run] { run->help(); })) break;
    }
  }
  run->work();
  {
    std::unique_lock lock(run->mu);
    run->closed = true;
    // The wait is timed because an abort of the blocking job notifies nobody: it is noticed within
    // about 5 ms and passed on through `stopped`. Waiting releases the mutex, which a leaving
    // helper needs in order to lower `helping`.
    while (run->helping > 0) {
      if (util::blocking_job_stop_requested()) run->stopped = true;
      run->helper_left.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  // Asked once more because the loop above may not have run at all, for example when no helper was
  // busy. An abort is then reported as a stop even if every file was done.
  if (util::blocking_job_stop_requested()) run->stopped = true;
  for (std::optional<std::string>& failure : run->failures) {
    if (failure) return private_fail(std::move(*failure));
  }
  return run->stopped ? FileEnd::kStopped : FileEnd::kDone;
}

// Same order as `files`, so that an index into the sizes is also an index into the files.
std::vector<std::uint64_t> private_file_sizes(std::span<const PrivateFileEntry> files) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const PrivateFileEntry& file : files) sizes.push_back(file.size);
  return sizes;
}

// Digests every file, several at once: one SHA-256 stream keeps a core busy at well below what
// the page cache or a fast disk delivers, and each file's digest is independent of the others'.
// A cancellation fails with kImportCancelledText.
std::expected<void, std::string> hash_private_files(std::vector<PrivateFileEntry>& files,
                                                    std::uint64_t total,
                                                    const std::atomic<bool>& cancelled,
                                                    staging::ProgressTracker& tracker,
                                                    const PrivateHashHooks& hooks) {
  // Each call changes just the element at its own index and the vector is not resized meanwhile,
  // so the files need no lock.
  const FileResult hashed = run_private_file_jobs(
      private_file_sizes(files),
      [&](std::size_t index, const std::atomic<bool>& stopped) -> FileResult {
        PrivateFileEntry& file = files[index];
        auto digest = hash_private_file(file, cancelled, stopped, tracker, total, hooks);
        if (!digest) return private_fail(std::move(digest.error()));
        if (!*digest) return FileEnd::kStopped;
        file.sha256 = std::move(**digest);
        return FileEnd::kDone;
      });
  // The failure is looked at before the stop: a failing file stops the others too, and its text
  // must not be hidden behind a cancellation.
  if (!hashed) return private_fail(hashed.error());
  if (*hashed == FileEnd::kStopped) return private_fail(std::string(kImportCancelledText));
  return {};
}

// The text of "config.json" when the walk found one small enough, read from the file that was
// hashed; none otherwise (its facts are then unknown, which is no reason to refuse the model).
std::optional<std::string> read_private_config(std::span<const PrivateFileEntry> files) {
  // Matches the whole relative path, so a "sub/config.json" is not taken. The size limit also
  // bounds the buffer allocated below.
  const auto found =
      std::ranges::find(files, std::string_view("config.json"), &PrivateFileEntry::relative_path);
  if (found == files.end() || found->size > kMaxPrivateConfigBytes) return std::nullopt;
  auto opened = util::open_no_follow(found->source_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return std::nullopt;
  struct stat st {};
  // The architecture facts must describe the same bytes as the digest, so a config file changed
  // since hashing is ignored.
  if (::fstat(opened->get(), &st) != 0 || !same_private_status(st, found->status))
    return std::nullopt;
  std::string text(found->size, '\0');
  std::size_t got = 0;
  // A read may deliver less than asked or be interrupted by a signal, hence the loop. Reaching the
  // end before `found->size` bytes means the file has shrunk, and no text is returned.
  while (got < text.size()) {
    const ssize_t n = ::read(opened->get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return text;
}

// Accepts an integer or a string holding one, in the range 1 to 2147483647. 32, "32" and "+32"
// give 32; 0, -4, 32.0, "32k" and "" give none.
std::optional<std::uint64_t> private_architecture_number(const json::OJson& value) {
  std::int64_t number = 0;
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    // Compared while still unsigned: a value above the signed 64-bit range would turn negative in
    // the conversion below.
    if (unsigned_value > static_cast<std::uint64_t>(kMaxPrivateArchitectureNumber))
      return std::nullopt;
    number = static_cast<std::int64_t>(unsigned_value);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    // from_chars does not take a leading "+", so one is removed here. A sign that is still in
    // front afterwards ("++3", "+-3", "-3") is refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Parsing has to consume the entire string, otherwise "32k" would pass as 32.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (number < 1 || number > kMaxPrivateArchitectureNumber) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// After a failed "move": the folder goes back to its own place first, and only a staging folder
// that no longer holds it is removed, its marker last.
std::string undo_private_move(const PrivateImportJob& job, const fs::path& snapshot,
                              std::string failure, const PublicationRename& seams) {
  // Goes by what is on disk, not by how far the move got. The folder is put back only if nothing
  // is at the source path, so something the owner has created there meanwhile is not replaced.
  if (private_entry_present(snapshot) && !private_entry_present(job.source)) {
    if (auto restored = durable_rename(snapshot, job.source,
                                       "restore private source after failed publication", seams);
        !restored) {
      failure += "; " + restored.error();
    }
  }
  // Looks again after the attempt to restore. If that failed, the snapshot is still present:
  // staging and its marker both stay, since they hold the owner's folder, and the returned text
  // carries both failures.
  if (!private_entry_present(snapshot) && private_entry_present(job.staging)) {
    if (auto removed = util::remove_tree(job.staging); !removed) {
      failure += "; remove failed private import staging: " + removed.error().to_string();
    }
  }
  if (!private_entry_present(job.staging)) {
    (void)remove_stale_import_entry(staging_identity_path(job.staging));
  }
  return failure;
}

// The common last step of the three modes. By now staging holds the metadata and the complete
// snapshot named by the root digest.
StepResult publish_private(const PrivateImportJob& job, const PrivateModelHash& hash,
                           const ImportOperation& operation, const PublicationRename& rename) {
  return publish_imported_repository(job.staging, job.destination, hash.root_sha256, job.marker,
                                     operation, job.mode != ImportMode::kMove, rename,
                                     &hash.metadata.manifest);
}

// The one mode that can resume: staging is prepared rather than cleared, and a cancelled or failed
// copy returns without removing what it has staged.
StepResult copy_private(const PrivateImportJob& job, const PrivateModelHash& hash,
                        const ImportOperation& operation, staging::ProgressTracker& tracker,
                        DiskReservationRegistry& reservations, const PublicationRename& rename) {
  staging::restart_progress_phase(tracker, kPrivateCopyingPhase);
  // Keyed by the content root: only an interrupted copy of the very same files is resumed.
  if (auto prepared = prepare_import_staging(job.staging, hash.root_sha256); !prepared) {
    return private_fail(std::move(prepared.error()));
  }
  if (auto written = write_private_metadata(job.staging, hash.metadata); !written) {
    return private_fail(std::move(written.error()));
  }
  const fs::path snapshot = snapshot_dir(job.staging, hash.root_sha256);
  std::uint64_t staged = 0;
  for (const PrivateFileEntry& file : hash.files) {
    // Capped at the file's own size, so that an oversized leftover cannot hide room another file
    // still needs. With files of 100 and 50 bytes and leftovers of 60 and 70, 60 + 50 = 110 bytes
    // count as staged.
    const std::uint64_t there =
        std::min(file.size, existing_staged_size(snapshot, file.relative_path).value_or(0));
    if (__builtin_add_overflow(staged, there, &staged)) {
      return private_fail("private copy progress overflow");
    }
  }
  // What remains to be written: in the example above 150 - 110 = 40 bytes. It is both the space
  // reserved and the total for progress. The comparison keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t needed = hash.total_size > staged ? hash.total_size - staged : 0;
  {
    // The reservation lives to the end of this block: it covers the copying and is gone before
    // publication starts.
    auto reservation = reserve_disk_space(reservations, job.staging, needed);
    if (!reservation) return private_fail(describe_disk_reservation_error(reservation.error()));
    const CopyAccount account{operation.cancelled_flag(), tracker, kPrivateCopyingPhase, needed,
                              *reservation};
    auto copied = materialise_private_files(hash.files, snapshot, ImportMode::kCopy, account);
    if (!copied || *copied == StepEnd::kCancelled) return copied;
    // Reached only when every file is in place. After a cancellation or a failure the identity
    // stays beside the partial copy.
    if (auto removed = remove_stale_import_entry(staging_identity_path(job.staging)); !removed) {
      return private_fail("remove import staging identity: " + removed.error());
    }
  }
  return publish_private(job, hash, operation, rename);
}

StepResult link_private(const PrivateImportJob& job, const PrivateModelHash& hash,
                        const ImportOperation& operation, staging::ProgressTracker& tracker,
                        DiskReservationRegistry& reservations, const PublicationRename& rename) {
  staging::restart_progress_phase(tracker, kPrivateLinkingPhase);
  // Links are not resumed: whatever an earlier attempt left in staging is cleared and every link
  // is made anew.
  if (auto cleared = clear_import_staging(job.staging); !cleared) {
    return private_fail(std::move(cleared.error()));
  }
  {
    // Links take no room, but an import does not start on a file system already below the floor.
    auto reservation = reserve_disk_space(reservations, job.staging, 0);
    if (!reservation) return private_fail(describe_disk_reservation_error(reservation.error()));
    if (auto written = write_private_metadata(job.staging, hash.metadata); !written) {
      return private_fail(std::move(written.error()));
    }
    // Progress counts the full size of the files although no content is written, so the phase
    // still ends at its total.
    const CopyAccount account{operation.cancelled_flag(), tracker, kPrivateLinkingPhase,
                              hash.total_size, *reservation};
    auto linked = materialise_private_files(hash.files, snapshot_dir(job.staging, hash.root_sha256),
                                            ImportMode::kLink, account);
    if (!linked || *linked == StepEnd::kCancelled) return linked;
  }
  return publish_private(job, hash, operation, rename);
}

// Renames the source folder itself into staging. Everything that can fail without touching the
// source comes first; after the rename, a failed check or a failed publication goes through
// undo_private_move to bring the folder back.
StepResult move_private(const PrivateImportJob& job, const PrivateModelHash& hash,
                        const ImportOperation& operation, staging::ProgressTracker& tracker,
                        DiskReservationRegistry& reservations, const PublicationRename& rename) {
  staging::restart_progress_phase(tracker, kPrivateMovingPhase);
  // Renamed into the hub, such a link would lead wherever its absolute target is, not to the
  // file that was hashed.
  if (hash.absolute_symlink) return private_fail(std::string(kPrivateAbsoluteSymlinkText));
  if (auto cleared = clear_import_staging(job.staging); !cleared) {
    return private_fail(std::move(cleared.error()));
  }
  const fs::path snapshot = snapshot_dir(job.staging, hash.root_sha256);
  {
    auto reservation = reserve_disk_space(reservations, job.staging, 0);
    if (!reservation) return private_fail(describe_disk_reservation_error(reservation.error()));
    if (auto written = write_private_metadata(job.staging, hash.metadata); !written) {
      return private_fail(std::move(written.error()));
    }
    // Shows the total with nothing done yet. A rename has no steps in between, so the full size is
    // added in one go once the files are checked.
    staging::emit_byte_progress(tracker, kPrivateMovingPhase,
                                staging::ByteCounts{0, hash.total_size}, std::nullopt);
    // The last point at which this function itself ends on a cancellation: the source has not been
    // touched and the marker is not yet written.
    if (operation.cancelled()) return StepEnd::kCancelled;
    // Written durably before the rename: from the rename on, the staging folder may hold the
    // only copy of the folder, and the marker keeps every writer from clearing it.
    util::WriteFileOptions options;
    options.mode = std::nullopt;
    if (auto written = util::write_file_atomic(staging_identity_path(job.staging),
                                               kMovedSourceIdentity, options);
        !written) {
      return private_fail("write import staging identity: " + written.error().system_message());
    }
    if (auto moved = durable_rename(job.source, snapshot, "move private model folder", rename);
        !moved) {
      // A reported failure does not prove that the folder stayed where it was, so the undo checks
      // both places instead of assuming it.
      return private_fail(undo_private_move(job, snapshot, moved.error(), rename));
    }
    // Unlike the failed checks below, a stop asked for here returns without an undo: the folder
    // stays in staging under its marker.
    if (rename.after_source_staged) {
      if (std::optional<std::string> stop = rename.after_source_staged()) {
        return private_fail(std::move(*stop));
      }
    }
    // Whatever the owner put at the source path since the hash was renamed: only a real
    // directory may become the snapshot.
    struct stat st {};
    if (::lstat(snapshot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return private_fail(undo_private_move(
          job, snapshot, fmt::format("move source {} is not a real directory", job.source.native()),
          rename));
    }
    // The rename took the folder as it was by then: each file must still be the one hashed, or
    // the verification marker would vouch for bytes nobody hashed. A link that resolved only
    // through the folder's old name no longer leads anywhere here, and is caught too.
    for (const PrivateFileEntry& file : hash.files) {
      const fs::path moved = snapshot / file.relative_path;
      struct stat now {};
      // stat and not lstat: for a link the recorded status is that of its target, so the link has
      // to be followed here as well to compare like with like.
      if (::stat(moved.c_str(), &now) != 0 || !same_private_status(file.status, now)) {
        return private_fail(
            undo_private_move(job, snapshot,
                              fmt::format("{} changed after it was hashed; probe the folder again",
                                          (job.source / file.relative_path).native()),
                              rename));
      }
    }
    staging::add_progress_bytes(tracker, kPrivateMovingPhase, hash.total_size, hash.total_size);
  }
  StepResult published = publish_private(job, hash, operation, rename);
  if (!published) {
    return private_fail(undo_private_move(job, snapshot, std::move(published.error()), rename));
  }
  (void)remove_stale_import_entry(staging_identity_path(job.staging));
  return published;
}

}  // namespace

// Works out the relative prefix for `folder`, so a walk can begin below the root: with root "/m"
// and folder "/m/a", files are listed as "a/...". `depth` is the level of `folder` itself, 0 for
// the root.
StepResult walk_private_tree(const fs::path& root, const fs::path& folder, std::uint32_t depth,
                             const std::atomic<bool>& cancelled, PrivateTree& tree,
                             SourceReader& reader) {
  if (!util::lexically_at_or_under(folder, root)) {
    return private_fail(std::string("private model path escaped its source"));
  }
  const fs::path relative = folder.lexically_relative(root);
  // lexically_relative gives "." for the root itself. It has to become empty, or the names would
  // start with "./".
  const std::string relative_dir = relative == "." ? std::string() : relative.generic_string();
  return walk_private_folder(root, folder, relative_dir, depth, cancelled, tree, reader);
}

// Tries every alias in the nested config before looking at the top level. With "n_head": 8 nested
// and "num_attention_heads": 12 at the top the result is 8. An alias whose value is not a usable
// number is passed over and the search goes on.
std::optional<std::uint64_t> read_config_number(const json::OJson& nested, const json::OJson& top,
                                                std::span<const std::string_view> aliases) {
  for (const json::OJson* config : {&nested, &top}) {
    // Also covers a config without a nested section: `nested` is then null and is skipped.
    if (!config->is_object()) continue;
    for (const std::string_view alias : aliases) {
      const auto found = config->find(std::string(alias));
      if (found == config->end()) continue;
      if (auto number = private_architecture_number(*found)) return number;
    }
  }
  return std::nullopt;
}

// Collects what it can and does not fail on bad text: the parser is told not to throw, so
// malformed JSON gives a value that is no object, and all facts stay unknown.
cache::PrivateModelArchitecture parse_private_architecture(std::string_view config_text) {
  const json::OJson top = json::OJson::parse(config_text, nullptr, false);
  cache::PrivateModelArchitecture facts;
  if (!top.is_object()) return facts;
  json::OJson nested;
  // The first of these keys that holds an object wins. A key with any other value does not end the
  // search.
  for (const char* key : {"text_config", "llm_config", "language_config"}) {
    const auto found = top.find(key);
    if (found != top.end() && found->is_object()) {
      nested = *found;
      break;
    }
  }
  using Aliases = std::initializer_list<std::string_view>;
  auto fact = [&](Aliases aliases) {
    // The span points into the caller's braced list, which lives until the end of the full call
    // expression and so outlasts the lookup.
    return read_config_number(nested, top, std::span(aliases.begin(), aliases.size()));
  };
  facts.num_attention_heads = fact({"num_attention_heads", "n_head", "num_heads"});
  facts.num_key_value_heads = fact({"num_key_value_heads", "num_kv_heads", "n_head_kv"});
  // Without grouped key and value heads, each attention head has its own, so the missing number
  // equals the other one: 32 attention heads alone give 32 here too. If both are missing, both
  // stay unknown.
  if (!facts.num_key_value_heads) facts.num_key_value_heads = facts.num_attention_heads;
  facts.max_position_embeddings = fact(
      {"max_position_embeddings", "n_positions", "max_sequence_length", "seq_length", "n_ctx"});
  facts.hidden_size = fact({"hidden_size", "n_embd", "d_model"});
  facts.num_hidden_layers = fact({"num_hidden_layers", "n_layer", "num_layers"});
  return facts;
}

// Produces everything the import needs without writing to the source. The order matters: sizes are
// summed before hashing to give progress its total, and the config is read after hashing because
// it is checked against the recorded status.
std::expected<PrivateModelHash, std::string> hash_private_model(const fs::path& source,
                                                                std::string_view slug,
                                                                const std::atomic<bool>& cancelled,
                                                                staging::ProgressTracker& tracker,
                                                                const PrivateHashHooks& hooks) {
  staging::restart_progress_phase(tracker, kPrivateHashingPhase);
  // The walk compares link targets with this path by text, so it must be the resolved one.
  auto root = real_path(source);
  if (!root) {
    return private_fail(fmt::format("resolve private model source {}: {}", source.native(),
                                    util::system_message(root.error())));
  }
  PrivateTree tree;
  SourceReader reader;
  auto walked = walk_private_tree(*root, *root, 0, cancelled, tree, reader);
  if (!walked) return private_fail(std::move(walked.error()));
  if (*walked == StepEnd::kCancelled) return private_fail(std::string(kImportCancelledText));
  // A tree of empty folders ends here too, since folders themselves are not recorded.
  if (tree.files.empty()) return private_fail("raw model folder contains no files to import");

  PrivateModelHash hash;
  hash.files = std::move(tree.files);
  hash.absolute_symlink = tree.absolute_symlink;
  // Directory order differs between file systems. Sorting by path makes the manifest, and with it
  // the root digest that names the snapshot, depend on the files alone.
  std::ranges::sort(hash.files, {}, &PrivateFileEntry::relative_path);
  for (const PrivateFileEntry& file : hash.files) {
    // The sum is checked for wrapping before the limit is compared; a wrapped total could
    // otherwise look small enough.
    if (__builtin_add_overflow(hash.total_size, file.size, &hash.total_size) ||
        hash.total_size > kMaxPrivateModelBytes) {
      return private_fail("private model size exceeds the protocol limit");
    }
  }
  if (auto hashed = hash_private_files(hash.files, hash.total_size, cancelled, tracker, hooks);
      !hashed) {
    return private_fail(std::move(hashed.error()));
  }

  cache::WeightsManifest& manifest = hash.metadata.manifest;
  manifest.version = 1;
  for (const PrivateFileEntry& file : hash.files) {
    manifest.files.push_back(cache::ManifestFile{file.relative_path, file.sha256, file.size});
  }
  manifest.total_size = hash.total_size;
  // Computed from the finished list of paths, digests and sizes, so it must follow the loop above.
  // The result names the snapshot directory, goes into "refs/main" and decides whether a copy can
  // be resumed.
  manifest.root_sha256 = cache::compute_root_sha256(manifest.files);
  hash.root_sha256 = manifest.root_sha256;
  // A model without a readable config is still imported, with its architecture facts left unknown.
  if (const std::optional<std::string> config = read_private_config(hash.files)) {
    hash.metadata.architecture = parse_private_architecture(*config);
  }
  if (slug.empty()) return private_fail("private import lost its slug");
  hash.metadata.version = 1;
  hash.metadata.handle = std::string(kPrivateRepoPrefix) + std::string(slug);
  // A record its readers refuse would leave a published model that every later look at the hub
  // takes for incomplete.
  if (!cache::manifest_is_sound(manifest)) {
    return private_fail(fmt::format(
        "private model manifest of {} files cannot be recorded: it may list at most 100000",
        manifest.files.size()));
  }
  if (!cache::validate_private_metadata(hash.metadata, hash.metadata.handle, hash.root_sha256)) {
    return private_fail(fmt::format("private model handle {} cannot be recorded: not a valid slug",
                                    hash.metadata.handle));
  }
  return hash;
}

// Only puts the path together; creating the directory is left to the callers' later steps.
fs::path snapshot_dir(const fs::path& repo_dir, std::string_view revision) {
  return repo_dir / "snapshots" / revision;
}

// Writes the metadata file and the ref into a staging repository. Each mode calls it before its
// files go in, and link_private relies on it to create the folder that clearing may have removed.
std::expected<void, std::string> write_private_metadata(
    const fs::path& repo_dir, const cache::PrivateModelMetadata& metadata) {
  if (!private_entry_present(repo_dir)) {
    if (auto made = util::create_directories(repo_dir); !made) {
      return private_fail("create private repository staging: " + made.error().system_message());
    }
  }
  // Parents come before children. A failure on any of them ends the step before a file is written.
  for (const fs::path& dir : {repo_dir, repo_dir / "refs", repo_dir / "snapshots"}) {
    if (auto made = ensure_safe_directory(dir); !made) return made;
  }
  std::string text;
  try {
    text = json::dump_pretty(cache::private_metadata_value(metadata), 2);
  } catch (const std::exception& e) {
    return private_fail(std::string("serialize private model metadata: ") + e.what());
  }
  if (auto written = util::write_file_atomic(repo_dir / cache::kPrivateMetadataFile, text);
      !written) {
    return private_fail("write private model metadata: " + written.error().to_string());
  }
  // Holds just the root digest, without a newline. It has to equal the name passed to
  // snapshot_dir, because that is the directory the ref points to.
  if (auto written =
          util::write_file_atomic(repo_dir / "refs" / "main", metadata.manifest.root_sha256);
      !written) {
    return private_fail("write private model revision: " + written.error().to_string());
  }
  return {};
}

// Puts the hashed files below `snapshot`, copying several at a time or linking one after the
// other. move_private does not come through here, as its rename brings the files along.
StepResult materialise_private_files(std::span<const PrivateFileEntry> files,
                                     const fs::path& snapshot, ImportMode mode,
                                     const CopyAccount& account) {
  if (auto made = ensure_safe_directory(snapshot); !made) {
    return private_fail(std::move(made.error()));
  }
  // What was hashed, by device and inode: a file swapped in since is refused, not imported.
  auto source_of = [](const PrivateFileEntry& file) {
    return StagedFile{file.relative_path, file.source_path, file.size, file.status.st_dev,
                      file.status.st_ino};
  };
  if (mode == ImportMode::kCopy) {
    // Folders first, one thread: the copies below then never race to create the same one.
    for (const PrivateFileEntry& file : files) {
      // Reporting 0 bytes adds no progress and serves as a check for cancellation.
      if (progress_and_check_cancel(account, 0) == StepEnd::kCancelled) {
        return StepEnd::kCancelled;
      }
      if (auto made = create_safe_import_directory(snapshot, file.relative_path); !made) {
        return private_fail(std::move(made.error()));
      }
    }
    // Several files at once: each copy is hashed as it goes, which alone keeps a core busy. A
    // copy under way when another fails runs to its end; what it wrote is resumed next time.
    const FileResult copied = run_private_file_jobs(
        private_file_sizes(files), [&](std::size_t index, const std::atomic<bool>&) -> FileResult {
          const PrivateFileEntry& file = files[index];
          // The expected digest goes along with the copy, so the bytes are held against those
          // hashed earlier and not just against the file's identity.
          auto one = copy_file_resumable(source_of(file), snapshot / file.relative_path, account,
                                         file.sha256);
          if (!one) return private_fail(std::move(one.error()));
          return *one == StepEnd::kDone ? FileEnd::kDone : FileEnd::kStopped;
        });
    if (!copied) return private_fail(copied.error());
    // A stop without a failure, whether from a cancelled copy or an aborted job, is handed on as a
    // cancellation.
    return *copied == FileEnd::kDone ? StepEnd::kDone : StepEnd::kCancelled;
  }
  for (const PrivateFileEntry& file : files) {
    if (progress_and_check_cancel(account, 0) == StepEnd::kCancelled) return StepEnd::kCancelled;
    if (auto made = create_safe_import_directory(snapshot, file.relative_path); !made) {
      return private_fail(std::move(made.error()));
    }
    const fs::path destination = snapshot / file.relative_path;
    // A link cannot be created over an existing name, so whatever is at the destination goes
    // first.
    if (auto removed = remove_stale_import_entry(destination); !removed) {
      return private_fail(std::move(removed.error()));
    }
    if (auto linked = link_probed_source(source_of(file), destination); !linked) {
      return private_fail(std::move(linked.error()));
    }
    // Counts the whole file at once and looks at cancellation again, so a request made during the
    // last link still stops the import before publication.
    if (progress_and_check_cancel(account, file.size) == StepEnd::kCancelled) {
      return StepEnd::kCancelled;
    }
  }
  return StepEnd::kDone;
}

// Copy and link read the paths recorded in `hash`, while move renames `job.source`. The two must
// therefore describe the same folder.
StepResult import_private_model(const PrivateImportJob& job, const PrivateModelHash& hash,
                                const ImportOperation& operation, staging::ProgressTracker& tracker,
                                DiskReservationRegistry& reservations,
                                const PublicationRename& rename) {
  switch (job.mode) {
    case ImportMode::kMove:
      return move_private(job, hash, operation, tracker, reservations, rename);
    case ImportMode::kLink:
      return link_private(job, hash, operation, tracker, reservations, rename);
    // Leaves the switch instead of returning, so the function ends in a return for every value of
    // the mode.
    case ImportMode::kCopy:
      break;
  }
  return copy_private(job, hash, operation, tracker, reservations, rename);
}

}  // namespace velmora::model_import
