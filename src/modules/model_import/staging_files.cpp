/*
 * Fills a staging folder with the selected files by hard link or by copy, and manages the identity
 * file that tells whether such a folder may be resumed. import_selected_files adds up the sizes
 * and hands over to copy_selected or link_selected; both prepare the folder, reserve room, then
 * take the files one by one. Each source passes through open_probed_source, and the link or copy
 * is made from that open descriptor. Failures travel as texts in std::expected, while a
 * cancellation is a normal result, StepEnd::kCancelled, that callers must pass on. The order
 * around the identity file matters: it is removed before its folder and written only after the
 * folder exists.
 */
#include "modules/model_import/staging_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/chunk_copy.hpp"
#include "util/error.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;

// The in-kernel copy cannot say which side failed; these can only be the destination's.
bool is_destination_full(const std::error_code& code) {
  // EDQUOT is compared by raw value because std::errc has no name for an exceeded disk quota.
  return code == std::errc::no_space_on_device || code == std::errc::file_too_large ||
         code.value() == EDQUOT;
}

// Each label names a phase to the tracker: it restarts the phase and then goes with every byte
// count through CopyAccount.
constexpr std::string_view kCopyLabel = "copying selected model files";
constexpr std::string_view kLinkLabel = "linking selected model files";
// An identity file holds one short tag; anything larger is not one.
constexpr std::size_t kMaxIdentityBytes = 4096;

// std::unexpected converts to any std::expected with a string error, so functions returning
// StepResult, a descriptor or nothing can all fail through this one helper.
std::unexpected<std::string> staging_fail(std::string text) {
  return std::unexpected(std::move(text));
}

// The default argument is evaluated at the call, so errno is captured before any formatting here
// can change it. Callers holding a code from lstat_path pass it explicitly, since that code comes
// in the result.
std::unexpected<std::string> fail_errno(std::string_view what, int err = errno) {
  return staging_fail(fmt::format("{}: {}", what, util::errno_message(err)));
}

// The same capture of errno, for messages that name the path. An int as second argument selects
// the overload above, since a path cannot be made from one.
std::unexpected<std::string> fail_errno(std::string_view what, const fs::path& path,
                                        int err = errno) {
  return staging_fail(fmt::format("{} {}: {}", what, path.native(), util::errno_message(err)));
}

// One text for every way a source can differ from the probe: a link on its path, another file,
// another size, or growth during the copy.
std::string changed_since_probe(const fs::path& source) {
  return fmt::format("copy source {} changed since the probe; probe the folder again",
                     source.native());
}

// The acquire load pairs with a release store of the flag, making what the setter wrote before it
// visible here.
bool raised(const std::atomic<bool>& cancelled) {
  return cancelled.load(std::memory_order_acquire);
}

// Missing, irregular and unreadable files all give an empty optional, which compares unequal to
// every identity. Callers therefore treat a failed read as "not ours" and need no error path.
std::optional<std::string> read_identity(const fs::path& path) {
  const auto st = util::lstat_path(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  // The path may change between the lstat and this open: O_NOFOLLOW then refuses a link, and
  // O_NONBLOCK keeps a FIFO from holding the open.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // One byte more than the limit, so an oversized file yields 4097 bytes and cannot pass for a tag
  // that fits. The comparison is exact: "selected-files-v1" is 17 bytes, and the same tag followed
  // by a newline is 18 and does not match.
  std::string text(kMaxIdentityBytes + 1, '\0');
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until end of file or a full buffer; an
  // interrupted read is simply tried again.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes the buffer was filled with; left in place, they would make every
  // comparison fail.
  text.resize(got);
  return text;
}

// Links `destination` to the file open at `fd`, never to whatever its path names now.
int link_open_file(int fd, const fs::path& destination) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // The /proc entry is itself a symbolic link to the open file. AT_SYMLINK_FOLLOW makes linkat go
  // through it to the file; without the flag it would try to link the /proc entry.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  // Saved at once because the access call below may overwrite errno. ENOENT alone does not prove
  // that /proc is missing: the destination's parent may be absent, which is why the folder is
  // checked as well.
  int err = errno;
  // Without /proc the descriptor itself can be linked (this takes CAP_DAC_READ_SEARCH).
  if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (::linkat(fd, "", AT_FDCWD, destination.c_str(), AT_EMPTY_PATH) == 0) return 0;
    err = errno;
  }
  return err;
}

// Feeds the first `length` bytes of the resumed destination into `hash`.
StepResult hash_resumed_prefix(const fs::path& destination, std::uint64_t length,
                               util::Sha256Stream& hash, const CopyAccount& account) {
  // Works on its own read-only descriptor, so the position used later for writing is not affected.
  util::UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno("open resumed copy", destination);
  std::vector<char> buffer(std::min<std::uint64_t>(length, util::kCopyChunkBytes));
  for (std::uint64_t done = 0; done < length;) {
    // Counts zero bytes: resumed data is not new progress, but hashing a large prefix must still
    // react to a cancellation.
    if (progress_and_check_cancel(account, 0) == StepEnd::kCancelled) return StepEnd::kCancelled;
    // Never reads past `length`, because the copy continues from there and feeds the later bytes
    // itself. With a 1 MiB buffer, a prefix of 2.5 MiB is asked for as 1, 1 and 0.5 MiB.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno("read resumed copy", destination);
    // End of file before `length` means the file shrank after it was measured; without this exit
    // the loop would never advance.
    if (n == 0) {
      return staging_fail(
          fmt::format("resumed copy {} ended before its recorded size", destination.native()));
    }
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return StepEnd::kDone;
}

// Where the copy starts: the size of a resumable destination, else none once whatever was there
// is gone.
std::expected<std::optional<std::uint64_t>, std::string> resume_offset(const fs::path& destination,
                                                                       std::uint64_t planned) {
  // An empty optional and a size of 0 mean different things: no file there, or an empty file
  // there. copy_file_resumable relies on this for sources of zero bytes.
  const auto st = util::lstat_path(destination);
  if (!st) {
    if (st.error() == ENOENT) return std::nullopt;
    return fail_errno("inspect copy destination", destination, st.error());
  }
  // Judged by type and size, not content. With 100 bytes planned, a file of 40 resumes at 40, one
  // of 100 is already complete, and one of 120 cannot be a prefix, so it is removed and the copy
  // starts afresh.
  if (S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) <= planned) {
    return static_cast<std::uint64_t>(st->st_size);
  }
  if (auto removed = remove_stale_import_entry(destination); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return std::nullopt;
}

StepResult copy_selected(const std::vector<StagedFile>& files, const fs::path& staging,
                         std::uint64_t total, const std::atomic<bool>& cancelled,
                         staging::ProgressTracker& tracker, DiskReservationRegistry& reservations) {
  staging::restart_progress_phase(tracker, kCopyLabel);
  // Must come before the sizes are measured: it may clear the folder, and bytes removed here must
  // not count as staged.
  if (auto prepared = prepare_import_staging(staging, kSelectedFilesIdentity); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  // Sums what earlier attempts left, a file not yet there counting as zero. For files of 60 and 40
  // bytes with 60 and 10 present, `staged` is 70 and `needed` is 30.
  std::uint64_t staged = 0;
  for (const StagedFile& file : files) {
    const std::uint64_t there =
        std::min(file.size, existing_staged_size(staging, file.relative_path).value_or(0));
    if (__builtin_add_overflow(staged, there, &staged)) {
      return staging_fail("selected copy progress overflow");
    }
  }
  const std::uint64_t needed = total > staged ? total - staged : 0;
  auto reservation = reserve_disk_space(reservations, staging, needed);
  if (!reservation) return staging_fail(describe_disk_reservation_error(reservation.error()));
  // The progress total is `needed`, not `total`, since only bytes moved in this attempt are
  // counted. The account refers to the reservation, which must therefore live until the loop ends.
  const CopyAccount account{cancelled, tracker, kCopyLabel, needed, *reservation};
  for (const StagedFile& file : files) {
    if (raised(cancelled)) return StepEnd::kCancelled;
    if (auto made = create_safe_import_directory(staging, file.relative_path); !made) {
      return std::unexpected(std::move(made.error()));
    }
    // A file already at full size returns without moving a byte, so the loop can run over the
    // whole list on every attempt. Failure and cancellation leave the folder and its identity in
    // place for the next one.
    auto copied = copy_file_resumable(file, staging / file.relative_path, account);
    if (!copied || *copied == StepEnd::kCancelled) return copied;
  }
  return StepEnd::kDone;
}

StepResult link_selected(const std::vector<StagedFile>& files, const fs::path& staging,
                         std::uint64_t total, const std::atomic<bool>& cancelled,
                         staging::ProgressTracker& tracker, DiskReservationRegistry& reservations) {
  staging::restart_progress_phase(tracker, kLinkLabel);
  // Links are not resumed: every attempt starts from an empty folder. No identity is written
  // either, so a later copy finds none that matches and clears this folder instead of resuming it.
  if (auto cleared = clear_import_staging(staging); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  if (auto made = util::create_directories(staging); !made) {
    return staging_fail("create selected import staging: " + made.error().system_message());
  }
  // Links take no room, but an import does not start on a file system already below the floor.
  auto reservation = reserve_disk_space(reservations, staging, 0);
  if (!reservation) return staging_fail(describe_disk_reservation_error(reservation.error()));
  // Here progress counts file sizes although no data moves: files of 60 and 40 bytes report 60,
  // then 40, out of 100.
  const CopyAccount account{cancelled, tracker, kLinkLabel, total, *reservation};
  for (const StagedFile& file : files) {
    if (raised(cancelled)) return StepEnd::kCancelled;
    if (auto made = create_safe_import_directory(staging, file.relative_path); !made) {
      return std::unexpected(std::move(made.error()));
    }
    const fs::path destination = staging / file.relative_path;
    // linkat fails when the destination name exists, so the name has to be free. If the list
    // repeats a relative path, the later entry replaces the earlier one.
    if (auto removed = remove_stale_import_entry(destination); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    if (auto linked = link_probed_source(file, destination); !linked) {
      return std::unexpected(std::move(linked.error()));
    }
    // The flag is read after the link is made, so a cancellation during the last file still ends
    // as cancelled, with all links in place.
    if (progress_and_check_cancel(account, file.size) == StepEnd::kCancelled) {
      return StepEnd::kCancelled;
    }
  }
  return StepEnd::kDone;
}

}  // namespace

// Beside the folder, not in it: "/x/stage" gives "/x/stage.identity". `staging` must not end in a
// slash, or the identity would land inside the folder as ".identity".
fs::path staging_identity_path(const fs::path& staging) {
  return fs::path(staging.native() + ".identity");
}

StepResult import_selected_files(const std::vector<StagedFile>& files, const fs::path& staging,
                                 ImportMode mode, const std::atomic<bool>& cancelled,
                                 staging::ProgressTracker& tracker,
                                 DiskReservationRegistry& reservations) {
  std::uint64_t total = 0;
  for (const StagedFile& file : files) {
    // The sum is checked before anything on disk is touched, so an impossible total leaves an
    // earlier staging folder as it was.
    if (__builtin_add_overflow(total, file.size, &total)) {
      return staging_fail("selected import size overflow");
    }
  }
  switch (mode) {
    case ImportMode::kMove:
      return staging_fail("partial move cannot stage selected files");
    case ImportMode::kCopy:
      return copy_selected(files, staging, total, cancelled, tracker, reservations);
    case ImportMode::kLink:
      return link_selected(files, staging, total, cancelled, tracker, reservations);
  }
  // Reached only for a value outside the enumerators; it is refused like a move.
  return staging_fail("partial move cannot stage selected files");
}

bool staging_identity_is(const fs::path& staging, std::string_view identity) {
  // An empty optional never equals a string, so a missing or unreadable identity file gives false.
  return read_identity(staging_identity_path(staging)) == identity;
}

bool holds_moved_source(const fs::path& staging) {
  if (!staging_identity_is(staging, kMovedSourceIdentity)) return false;
  const auto st = util::lstat_path(staging);
  // Any error but ENOENT counts as present: when the folder cannot be inspected, the answer leans
  // towards keeping what may be the only copy. An identity without a folder gives false, so
  // clearing can then remove it.
  return st || st.error() != ENOENT;
}

std::expected<void, std::string> clear_import_staging(const fs::path& staging) {
  // This check has to precede both removals, since deleting the identity would erase the only sign
  // that the folder holds a moved source.
  if (holds_moved_source(staging)) {
    return staging_fail(fmt::format(
        "import staging {} holds a moved source that was never published", staging.native()));
  }
  // The identity goes first: a folder left half-removed is then never taken for a valid one.
  if (auto removed = remove_stale_import_entry(staging_identity_path(staging)); !removed) {
    return removed;
  }
  return remove_stale_import_entry(staging);
}

std::expected<void, std::string> remove_stale_import_entry(const fs::path& path) {
  // lstat looks at the entry itself, so a link to a directory takes the unlink branch below and
  // its target stays untouched.
  const auto st = util::lstat_path(path);
  if (!st) {
    if (st.error() == ENOENT) return {};
    return fail_errno("inspect stale import entry", st.error());
  }
  if (S_ISDIR(st->st_mode)) {
    if (auto removed = util::remove_tree(path); !removed) {
      return staging_fail("remove stale directory: " + removed.error().system_message());
    }
    return {};
  }
  // An entry that vanished since the lstat is as good as removed, so ENOENT is no failure.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno("remove stale file");
  return {};
}

std::expected<void, std::string> prepare_import_staging(const fs::path& staging,
                                                        std::string_view identity) {
  const fs::path identity_path = staging_identity_path(staging);
  const auto st = util::lstat_path(staging);
  // Both conditions are needed: a link to a directory is not kept even when the identity matches,
  // because lstat reports the link. A missing folder with a leftover identity is cleared too.
  const bool keep = st && S_ISDIR(st->st_mode) && read_identity(identity_path) == identity;
  if (!keep) {
    if (auto cleared = clear_import_staging(staging); !cleared) return cleared;
  }
  if (auto made = util::create_directories(staging); !made) {
    return staging_fail("create import staging: " + made.error().system_message());
  }
  util::WriteFileOptions options;
  options.mode = std::nullopt;
  // Written last, and also for a folder that was kept. If the work stops before this point on a
  // new folder, it has no identity and the next attempt clears it.
  if (auto written = util::write_file_atomic(identity_path, identity, options); !written) {
    return staging_fail("write import staging identity: " + written.error().system_message());
  }
  return {};
}

std::expected<void, std::string> ensure_safe_directory(const fs::path& path) {
  const auto st = util::lstat_path(path);
  // The common case changes nothing, which lets create_safe_import_directory run for each file and
  // pass again through directories made for earlier ones.
  if (st && S_ISDIR(st->st_mode)) return {};
  if (!st && st.error() != ENOENT) return fail_errno("inspect import directory", st.error());
  if (st) {
    if (auto removed = remove_stale_import_entry(path); !removed) return removed;
  }
  // Makes one level only, so the parent must exist. A name that appears after the check above
  // makes mkdir fail instead of being accepted unseen.
  if (::mkdir(path.c_str(), 0777) != 0) return fail_errno("create safe import directory");
  return {};
}

std::expected<void, std::string> create_safe_import_directory(const fs::path& root,
                                                              const std::string& relative_file) {
  if (auto made = ensure_safe_directory(root); !made) return made;
  // The file's own name is checked too: a destination of ".." would be a directory above it.
  const fs::path relative(relative_file);
  // The whole path is checked before any directory below `root` is made. "a/../b" fails on "..",
  // "/a" on its root, and "a/" on the empty last part that path iteration yields.
  for (const fs::path& part : relative) {
    const bool plain = !part.empty() && part != "." && part != ".." && !part.has_root_path();
    if (!plain) return staging_fail("private import path is no longer canonical");
  }
  fs::path dir = root;
  // Goes from the top down: for "a/b/c.bin" it secures root/a, then root/a/b. lstat does not
  // follow only the last component, so checking the deepest path alone would miss a link higher
  // up.
  for (const fs::path& part : relative.parent_path()) {
    dir /= part;
    if (auto made = ensure_safe_directory(dir); !made) return made;
  }
  return {};
}

std::optional<std::uint64_t> existing_staged_size(const fs::path& root,
                                                  const std::string& relative) {
  std::error_code ec;
  // The root is made canonical first, so that the containment test below compares two paths with
  // their links resolved. A missing root ends here with no size.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path joined = canonical_root / relative;
  struct stat st {};
  if (::stat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Joining an absolute `relative` would replace the root, and a link could lead elsewhere;
  // resolving the result and testing it against the root turns both into "no size".
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec || !util::lexically_at_or_under(resolved, canonical_root)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<util::UniqueFd, std::string> open_probed_source(const StagedFile& source) {
  // O_NONBLOCK: a FIFO put in the file's place cannot hold the open.
  auto opened = util::open_no_follow(source.source_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    // A link on the way: the path no longer leads where the probe went.
    if (opened.error() == std::errc::too_many_symbolic_link_levels ||
        opened.error() == std::errc::not_a_directory) {
      return staging_fail(changed_since_probe(source.source_path));
    }
    return staging_fail(fmt::format("open copy source {}: {}", source.source_path.native(),
                                    util::system_message(opened.error())));
  }
  struct stat st {};
  // Inspects the open descriptor, not the path, so the file that is checked is the very one later
  // read or linked.
  if (::fstat(opened->get(), &st) != 0) return fail_errno("open copy source", source.source_path);
  // Device and inode together name one file; the size shows that it grew or shrank since the
  // probe.
  if (!S_ISREG(st.st_mode) || st.st_dev != source.device || st.st_ino != source.inode ||
      static_cast<std::uint64_t>(st.st_size) != source.size) {
    return staging_fail(changed_since_probe(source.source_path));
  }
  return std::move(*opened);
}

std::expected<void, std::string> link_probed_source(const StagedFile& source,
                                                    const fs::path& destination) {
  // The descriptor stays open until the link is made, because link_open_file reaches the file
  // through it.
  auto opened = open_probed_source(source);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (const int err = link_open_file(opened->get(), destination); err != 0) {
    return staging_fail(fmt::format("hardlink {} without fallback: {}", source.source_path.native(),
                                    util::errno_message(err)));
  }
  return {};
}

StepEnd progress_and_check_cancel(const CopyAccount& account, std::uint64_t bytes) {
  // Bytes are counted before the flag is read, so a chunk already written shows in the progress
  // even when the copy stops right after. Calls with zero bytes serve as plain cancellation
  // checks.
  staging::add_progress_bytes(account.tracker, account.label, bytes, account.progress_total);
  return raised(account.cancelled) ? StepEnd::kCancelled : StepEnd::kDone;
}

StepResult copy_file_resumable(const StagedFile& source, const fs::path& destination,
                               const CopyAccount& account,
                               const std::optional<std::string>& expected_sha256) {
  const fs::path& from = source.source_path;
  const std::uint64_t planned = source.size;
  // Before the destination is touched: a changed source must not cost the bytes staged so far.
  auto in = open_probed_source(source);
  if (!in) return std::unexpected(std::move(in.error()));
  auto start = resume_offset(destination, planned);
  if (!start) return std::unexpected(std::move(start.error()));
  // Keeps `*start` as well as the number. For a source of zero bytes `offset` equals `planned`
  // whether or not the file exists; only the empty optional makes the block below run and create
  // it.
  std::uint64_t offset = start->value_or(0);

  util::Sha256Stream hash;
  // SHA-256 depends on byte order, so the resumed bytes go in before any new ones. With 40 of 100
  // bytes present, the hash takes 40 from the destination here and 60 from the copier later.
  if (expected_sha256 && offset > 0) {
    auto hashed = hash_resumed_prefix(destination, offset, hash, account);
    if (!hashed || *hashed == StepEnd::kCancelled) return hashed;
  }
  // An empty file is complete only once it is there.
  if (offset < planned || !*start) {
    if (::lseek(in->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return fail_errno("seek copy source", from);
    }
    // Truncates only when starting from zero; on a resume it would wipe the prefix that `offset`
    // stands for.
    const int truncate = offset == 0 ? O_TRUNC : 0;
    util::UniqueFd out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | truncate, 0666));
    if (!out) return fail_errno("open copy destination", destination);
    // Both descriptors must stand at `offset`, since a fresh open starts at 0 and would overwrite
    // the resumed bytes.
    if (::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return fail_errno("seek copy destination", destination);
    }
    // A hash must see every byte, so it takes the buffer; otherwise the kernel moves them.
    util::ChunkCopier chunks(offset, expected_sha256 ? util::ChunkCopier::Route::kBuffer
                                                     : util::ChunkCopier::Route::kKernelFirst);
    while (offset < planned) {
      if (progress_and_check_cancel(account, 0) == StepEnd::kCancelled) {
        return StepEnd::kCancelled;
      }
      // Checked before every chunk, because free space can shrink during a long copy in spite of
      // the reservation.
      if (auto room = check_reserve_headroom(account.reservation); !room) {
        return staging_fail(describe_disk_reservation_error(room.error()));
      }
      auto moved = chunks.next(in->get(), out.get(), planned - offset);
      if (!moved) {
        const std::string cause = util::system_message(moved.error().code);
        // A kernel-side error is blamed on the destination only for the codes that mean it is
        // full; the rest are reported as read failures of the source.
        if (moved.error().side == util::ChunkCopyError::Side::kWrite ||
            (moved.error().side == util::ChunkCopyError::Side::kKernel &&
             is_destination_full(moved.error().code))) {
          return staging_fail("write copy destination: " + cause);
        }
        return staging_fail(fmt::format("read copy source {}: {}", from.native(), cause));
      }
      // Nothing moved while bytes are still due means the source ended; the loop would otherwise
      // spin without advancing.
      if (*moved == 0) {
        return staging_fail(
            fmt::format("copy source {} ended before its planned size", from.native()));
      }
      if (expected_sha256) hash.update(chunks.last_chunk());
      // Booked by the bytes really moved, which may be fewer than asked; `offset` and the progress
      // advance by the same number.
      consume_reservation(account.reservation, *moved);
      offset += *moved;
      if (progress_and_check_cancel(account, *moved) == StepEnd::kCancelled) {
        return StepEnd::kCancelled;
      }
    }
    // Growth shows only in the size: the bytes past the planned size were never read.
    struct stat st {};
    if (::fstat(in->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != planned) {
      return staging_fail(changed_since_probe(from));
    }
    // A cancellation here leaves a complete destination; the next attempt finds its size equal to
    // the plan and skips the copy.
    if (progress_and_check_cancel(account, 0) == StepEnd::kCancelled) return StepEnd::kCancelled;
  }
  // Also runs when the block above was skipped, so a file completed by an earlier attempt is still
  // verified when a hash is given.
  if (auto verified = verify_copied_sha256(destination, expected_sha256, hash); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return StepEnd::kDone;
}

std::expected<void, std::string> verify_copied_sha256(const fs::path& destination,
                                                      const std::optional<std::string>& expected,
                                                      util::Sha256Stream& hash) {
  if (!expected) return {};
  // An exact text comparison, so upper-case hex would count as a mismatch. The file is deleted on
  // failure because its full size would make the next attempt take it as complete and fail on the
  // same bytes again.
  if (hash.finish() == *expected) return {};
  (void)::unlink(destination.c_str());
  return staging_fail(
      fmt::format("copied file {} does not match its planned sha256", destination.native()));
}

}  // namespace velmora::model_import
