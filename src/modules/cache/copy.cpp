/*
 * Fills a hub repository by building it in a staging folder beside the destination, flushing it to
 * disk and renaming it into place. The resumable route prepares or reuses the staging folder,
 * copies in short blocking jobs and then publishes; between jobs the task waits for the bandwidth
 * limiter and reports progress. The linking route is one blocking job that hard-links files,
 * copies bytes where linking fails, and asks a hook whether to go on. Transfer handles share a
 * mutex-guarded count, so a cancel can be followed by waiting until it reaches zero. The remaining
 * functions flush, remove and purge trees.
 */
#include "modules/cache/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/watch.hpp"
#include "modules/weights/weights.hpp"
#include "util/arith.hpp"
#include "util/chunk_copy.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

// Chunks one blocking job moves at most before it reports back (and before an abort of the
// copying task can take effect).
constexpr unsigned kJobChunks = 32;
// An identity file holds one revision; anything much larger is not one.
constexpr std::size_t kMaxIdentityBytes = 4096;

using util::saturating_add;

// The default `err` is evaluated at each call, so this must follow the failing system call
// directly. Where something else runs in between, save errno first and pass it, as list_dir does
// around closedir.
util::IoError io_error(std::string context, int err = errno) {
  return util::IoError::from_errno(std::move(context), err);
}

CopyError system_error(std::string context, int err = errno) {
  return CopyError{
      .kind = CopyErrorKind::kSystem, .message = {}, .io = io_error(std::move(context), err)};
}

// Only the code of `cause` survives; its context is replaced by `step`. describe_copy_error prints
// this kind without the "copy failed: " prefix, so `step` has to read as a full message.
CopyError step_error(std::string_view step, const util::IoError& cause) {
  return CopyError{.kind = CopyErrorKind::kStep,
                   .message = {},
                   .io = util::IoError{cause.code, std::string(step)}};
}

CopyError message_error(std::string message) {
  return CopyError{.kind = CopyErrorKind::kMessage, .message = std::move(message), .io = {}};
}

CopyError too_deep() { return message_error("source tree too deep"); }

// `repo` with `suffix` appended to its last component: the staging names lie beside the
// repository directory in the same hub.
fs::path beside(const fs::path& repo, std::string_view suffix) {
  fs::path base = repo;
  // A path with a trailing slash has an empty last component: "hub/repo/" is first cut to
  // "hub/repo". Otherwise the suffix would name an entry inside the repository instead of one next
  // to it.
  if (!base.has_filename()) base = base.parent_path();
  return fs::path(base.native() + std::string(suffix));
}

// True only when both paths resolve. A destination that does not exist yet makes canonical fail,
// which counts as different.
bool same_canonical(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path ca = fs::canonical(a, ec_a);
  const fs::path cb = fs::canonical(b, ec_b);
  return !ec_a && !ec_b && ca == cb;
}

// Describes the entry itself, never what a link leads to. Nothing returned means lstat failed for
// whatever reason, with the cause in `err`; most callers here treat that as absent.
std::optional<struct stat> lstat_of(const fs::path& path, int& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return st;
}

enum class EntryType : std::uint8_t { kDirectory, kSymlink, kRegular, kOther };

// `size` is the st_size of the entry itself, so for a link it is the length of the link's text,
// not the size of the file it leads to.
struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  std::uint64_t size = 0;
};

EntryType type_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  if (S_ISREG(mode)) return EntryType::kRegular;
  return EntryType::kOther;
}

// The entries of `dir` in name order, their types read without following links.
std::expected<std::vector<DirEntry>, CopyError> list_dir(const fs::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error("read directory " + dir.string()));
  // The stream works on a duplicate, so closedir below leaves `fd` open for the fstatat calls,
  // which inspect names relative to this very directory even if its path is renamed meanwhile.
  DIR* stream = util::duplicate_dir_stream(fd.get());
  if (stream == nullptr) return std::unexpected(system_error("read directory " + dir.string()));
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* d = ::readdir(stream)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{.name = std::string(name)});
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again here because building the entry may have changed it.
    errno = 0;
  }
  const int read_err = errno;
  ::closedir(stream);
  if (read_err != 0)
    return std::unexpected(system_error("read directory " + dir.string(), read_err));
  // One entry that vanishes between the listing and this pass fails the whole listing; callers
  // never get a partial one.
  for (DirEntry& entry : entries) {
    struct stat st {};
    if (::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(system_error("inspect " + (dir / entry.name).string()));
    }
    entry.type = type_of(st.st_mode);
    entry.size = static_cast<std::uint64_t>(st.st_size);
  }
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

// Creates a small file (or truncates it) with `text`, never through a link at `path`.
std::expected<void, util::IoError> write_small_file(const fs::path& path, std::string_view text) {
  util::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(io_error("open " + path.string()));
  // write may take fewer bytes than asked, so the rest is offered again until nothing is left. An
  // interrupted call is repeated with the same text.
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("write " + path.string()));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The copier's failure as the copy reports it, naming the side that failed.
CopyError chunk_failure(const util::ChunkCopyError& error, const fs::path& source,
                        const fs::path& target) {
  std::string context;
  switch (error.side) {
    case util::ChunkCopyError::Side::kRead:
      context = "read " + source.string();
      break;
    case util::ChunkCopyError::Side::kWrite:
      context = "write " + target.string();
      break;
    case util::ChunkCopyError::Side::kKernel:
      context = "copy " + source.string() + " to " + target.string();
      break;
  }
  return CopyError{CopyErrorKind::kSystem, {}, util::IoError{error.code, std::move(context)}};
}

// Makes `path` a real directory: whatever else is there (a file, a link) goes first, so nothing
// written below it can land outside the tree.
std::expected<void, util::IoError> ensure_directory(const fs::path& path) {
  int err = 0;
  const auto st = lstat_of(path, err);
  // Only a real directory is kept, with its content, which is what lets a resumed copy find its
  // files. A link to a directory fails this test because lstat_of does not follow it.
  if (st && S_ISDIR(st->st_mode)) return {};
  if (st) {
    if (auto removed = util::remove_tree(path); !removed) return removed;
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(util::IoError{ec, "create directory " + path.string()});
  return {};
}

// A link at `at` with the target of the link `from`; whatever was at `at` is removed first.
std::expected<void, CopyError> recreate_symlink(const fs::path& from, const fs::path& at) {
  std::error_code ec;
  // The link text is carried over unchanged. A relative link such as ../../blobs/x in
  // snapshots/<revision>/ therefore leads to blobs/x of the copy, not of the source.
  const fs::path target = fs::read_symlink(from, ec);
  if (ec)
    return std::unexpected(
        CopyError{CopyErrorKind::kSystem, {}, {ec, "read link " + from.string()}});
  (void)util::remove_tree(at);
  // symlink refuses an existing name, and a resumed copy meets the links of its earlier run, hence
  // the removal just before. If that removal failed, its error is dropped and the failure shows up
  // here.
  if (::symlink(target.c_str(), at.c_str()) != 0) {
    return std::unexpected(system_error("create link " + at.string()));
  }
  return {};
}

// ---- resumable copy ----------------------------------------------------------------------------

// `fn` for the blocking pool: an exception escaping it becomes kTaskFailure, so no exception
// crosses back into the copying task.
template <class F>
auto catching(F fn) {
  // `fn` has to return a std::expected whose error is CopyError, since the handler builds its
  // result from one. The closure owns `fn`, and with it whatever the job captured.
  return [fn = std::move(fn)]() -> std::invoke_result_t<F&> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(CopyError{CopyErrorKind::kTaskFailure, e.what(), {}});
    }
  };
}

// What every blocking job of one copy keeps alive.
struct CopyRun {
  CopyProgressSink progress;
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter;

  // An empty sink is allowed. The calls come from the copying coroutines between their blocking
  // jobs, not from inside a job.
  void report(CopyProgress kind, std::uint64_t bytes) const {
    if (progress) progress(kind, bytes);
  }
};

// Bytes of `source`'s regular files already staged under `staged`.
std::expected<std::uint64_t, CopyError> staged_bytes(const fs::path& source, const fs::path& staged,
                                                     unsigned depth) {
  if (depth > kMaxCopyDepth) return std::unexpected(too_deep());
  auto entries = list_dir(source);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::uint64_t total = 0;
  for (const DirEntry& entry : *entries) {
    int err = 0;
    // A failed lstat leaves `there` empty and the entry adds nothing, so it is treated as not
    // staged yet.
    const auto there = lstat_of(staged / entry.name, err);
    if (entry.type == EntryType::kRegular) {
      if (there && S_ISREG(there->st_mode)) {
        // The staged size counts only up to the source's size. A 100-byte source with 150 staged
        // bytes adds 100, the same amount open_file_copy later takes back when it discards that
        // file.
        total =
            saturating_add(total, std::min(entry.size, static_cast<std::uint64_t>(there->st_size)));
      }
    } else if (entry.type == EntryType::kDirectory && there && S_ISDIR(there->st_mode)) {
      auto below = staged_bytes(source / entry.name, staged / entry.name, depth + 1);
      if (!below) return below;
      total = saturating_add(total, *below);
    }
  }
  return total;
}

// What prepare_copy hands to the copy and to finish_copy. When `same` is set the other fields keep
// their defaults and there is nothing to copy or publish.
struct Prepared {
  bool same = false;
  std::string revision;
  fs::path staging;
  bool reset = false;
  std::uint64_t resume_bytes = 0;
};

std::expected<Prepared, CopyError> prepare_copy(const fs::path& source, const fs::path& dest) {
  Prepared out;
  // Source and destination being one folder has to be caught first: finish_copy may remove the
  // destination, which would then be the source.
  if (same_canonical(source, dest)) {
    out.same = true;
    return out;
  }
  auto revision = read_main_revision(source);
  if (!revision) return std::unexpected(message_error("source repo has no valid revision"));
  out.revision = *revision;
  // The revision is part of the staging name, so copies of two revisions to one destination do not
  // share a folder, and a later run for the same revision finds the earlier one's files.
  out.staging = beside(dest, std::string(kStagingSuffix) + "-" + out.revision);
  const fs::path identity = out.staging / kStagingIdentityName;

  int err = 0;
  if (const auto st = lstat_of(out.staging, err)) {
    bool matches = false;
    if (S_ISDIR(st->st_mode)) {
      // A missing, unreadable or differing identity leaves `matches` false, and the folder is
      // emptied instead of resumed. Surrounding white space in the file does not matter.
      auto text = util::read_file(identity, kMaxIdentityBytes);
      matches = text && util::trim_unicode(*text) == out.revision;
    }
    if (!matches) {
      if (auto removed = util::remove_tree(out.staging); !removed) {
        return std::unexpected(step_error("reset stale staging dir failed", removed.error()));
      }
      out.reset = true;
    }
  }
  std::error_code ec;
  fs::create_directories(out.staging, ec);
  if (ec) return std::unexpected(step_error("create staging dir failed", util::IoError{ec, {}}));
  // Written before any content is staged, so a copy interrupted at any later point in copy_tree
  // leaves a folder that the next run recognises.
  if (auto written = write_small_file(identity, out.revision); !written) {
    return std::unexpected(step_error("write staging identity failed", written.error()));
  }
  // Counted only after a possible reset, so after one the resume point is 0 unless the source has
  // files of the same name as the identity.
  auto resume = staged_bytes(source, out.staging, 0);
  if (!resume) return std::unexpected(std::move(resume.error()));
  out.resume_bytes = *resume;
  return out;
}

std::expected<void, CopyError> finish_copy(const Prepared& prepared, const fs::path& dest) {
  const fs::path identity = prepared.staging / kStagingIdentityName;
  // The identity must not become part of the published repository. Once it is gone the staging
  // folder no longer passes the check in prepare_copy, so if a later step fails, the next run
  // starts from nothing and reports kReset.
  if (::unlink(identity.c_str()) != 0) {
    return std::unexpected(step_error("remove staging identity failed", io_error({})));
  }
  int err = 0;
  if (lstat_of(dest, err)) {
    // A destination with a main snapshot is never overwritten: the same revision means the work is
    // already done and the staged copy is dropped, another one is a conflict that leaves the
    // staged folder in place. Anything without a main snapshot is removed as incomplete.
    if (has_main_snapshot(dest)) {
      const auto held = read_main_revision(dest);
      if (held == prepared.revision) {
        (void)util::remove_tree(prepared.staging);
        return {};
      }
      return std::unexpected(CopyError{
          .kind = CopyErrorKind::kConflict, .message = held.value_or("unknown"), .io = {}});
    }
    if (auto removed = util::remove_tree(dest); !removed) {
      return std::unexpected(step_error("remove incomplete destination failed", removed.error()));
    }
  }
  // The rename publishes refs/main with the files: after a power loss it must not name short ones.
  if (auto synced = sync_tree(prepared.staging); !synced) {
    return std::unexpected(step_error("flush staged dir failed", synced.error()));
  }
  if (::rename(prepared.staging.c_str(), dest.c_str()) != 0) {
    // Saved at once, because the checks below make system calls of their own that may change
    // errno. rename fails here when another writer has put a non-empty folder at the destination
    // since the check above.
    const int rename_err = errno;
    // Another writer of the same revision finished first.
    if (has_main_snapshot(dest) && read_main_revision(dest) == prepared.revision) {
      (void)util::remove_tree(prepared.staging);
      return {};
    }
    return std::unexpected(step_error("rename staged dir failed", io_error({}, rename_err)));
  }
  // The new name is an entry of the parent folder, so it survives a power loss only once that
  // folder is flushed too.
  if (auto synced = util::sync_directory(dest.parent_path()); !synced) {
    return std::unexpected(step_error("flush hub directory failed", synced.error()));
  }
  return {};
}

// One file being copied: what its blocking jobs share.
struct FileCopy {
  std::shared_ptr<CopyRun> run;
  fs::path source;
  fs::path target;
  util::UniqueFd in;
  util::UniqueFd out;
  util::ChunkCopier chunks;
};

// What opening a file copy found.
struct FileStart {
  std::optional<std::uint64_t> taken_back;
  bool complete = false;
};

// Decides by size alone where to begin. For a 100-byte source, 40 staged bytes resume at 40, 100
// count as complete, and 150 are discarded to start at 0. That the staged bytes belong to the same
// revision rests on the identity check in prepare_copy.
std::expected<FileStart, CopyError> open_file_copy(FileCopy& copy) {
  FileStart start;
  int err = 0;
  const auto src = lstat_of(copy.source, err);
  if (!src) return std::unexpected(system_error("inspect " + copy.source.string(), err));
  const std::uint64_t size = static_cast<std::uint64_t>(src->st_size);
  std::uint64_t staged = 0;
  bool present = false;
  if (const auto there = lstat_of(copy.target, err)) {
    if (S_ISREG(there->st_mode)) {
      staged = static_cast<std::uint64_t>(there->st_size);
      present = true;
    } else if (auto removed = util::remove_tree(copy.target); !removed) {
      return std::unexpected(CopyError{CopyErrorKind::kSystem, {}, removed.error()});
    }
  }
  if (size < staged) {
    if (::unlink(copy.target.c_str()) != 0) {
      return std::unexpected(system_error("remove " + copy.target.string()));
    }
    // The resume point already counted `size` bytes for this file, so they are subtracted before
    // the copy reports them again. With 100 in the source and 150 staged, that is 100 taken back
    // and then 100 received.
    start.taken_back = size;
    staged = 0;
  } else if (size == staged && present) {
    // An empty source still needs its empty copy, so only a file that is there is complete.
    start.complete = true;
    return start;
  }
  // O_NONBLOCK: a FIFO in the source reads as empty instead of stalling the copy.
  copy.in.reset(::open(copy.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!copy.in) return std::unexpected(system_error("open " + copy.source.string()));
  // Both descriptors must start at the same offset: the bytes before `staged` are kept in the
  // target and skipped in the source.
  if (::lseek(copy.in.get(), static_cast<off_t>(staged), SEEK_SET) < 0) {
    return std::unexpected(system_error("seek " + copy.source.string()));
  }
  // Truncating is right only when starting from 0; with 40 staged bytes it would throw away the
  // very part being resumed.
  const int truncate = staged == 0 ? O_TRUNC : 0;
  copy.out.reset(
      ::open(copy.target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | truncate, 0666));
  if (!copy.out) return std::unexpected(system_error("open " + copy.target.string()));
  if (::lseek(copy.out.get(), static_cast<off_t>(staged), SEEK_SET) < 0) {
    return std::unexpected(system_error("seek " + copy.target.string()));
  }
  copy.chunks = util::ChunkCopier(staged);
  return start;
}

// The outcome of one job. `written` includes the bytes in `uncharged`: if the third chunk of n
// bytes is refused by the limiter, `written` is 3n and `uncharged` is n.
struct Step {
  std::uint64_t written = 0;
  // The last chunk's bytes when the limiter could not take them without a wait: the task
  // charges them (and waits) before the next chunk moves.
  std::uint64_t uncharged = 0;
  bool at_end = false;
};

// Up to kJobChunks chunks of the file, stopping at the end of the source. Each chunk is charged
// as it is written; the job ends early at the first chunk whose charge would have to wait.
std::expected<Step, CopyError> copy_chunks(FileCopy& copy) {
  Step step;
  for (unsigned i = 0; i < kJobChunks; ++i) {
    auto n = copy.chunks.next(copy.in.get(), copy.out.get());
    if (!n) return std::unexpected(chunk_failure(n.error(), copy.source, copy.target));
    // The end shows only as a read of 0 bytes. A job that stops after its last allowed chunk or at
    // a refused charge leaves `at_end` false even if the file is finished, and the next job finds
    // the end.
    if (*n == 0) {
      step.at_end = true;
      break;
    }
    step.written += *n;
    if (copy.run->limiter && !bandwidth::try_limit_bandwidth(*copy.run->limiter, *n)) {
      step.uncharged = *n;
      break;
    }
  }
  return step;
}

// The arguments are taken by value because the coroutine outlives the expression that calls it;
// references could dangle after the first suspension.
util::Task<std::expected<void, CopyError>> copy_file(std::shared_ptr<CopyRun> run, fs::path source,
                                                     fs::path target) {
  auto copy = std::make_shared<FileCopy>();
  copy->run = run;
  copy->source = std::move(source);
  copy->target = std::move(target);
  // Jobs and awaitables are named locals: GCC 12 destroys a capturing temporary inside a
  // co_await expression twice.
  auto open_job = [copy] { return open_file_copy(*copy); };
  auto opening = util::spawn_blocking(catching(std::move(open_job)));
  auto start = co_await std::move(opening);
  if (!start) co_return std::unexpected(std::move(start.error()));
  // Reported before any received bytes of this file, so the sink's total drops before it grows
  // again.
  if (start->taken_back) run->report(CopyProgress::kTakenBack, *start->taken_back);
  if (start->complete) co_return std::expected<void, CopyError>{};
  // Each chunk is charged as it is written, so the limiter holds back the next one. A job keeps
  // going while its charges pass at once: the trips to the blocking pool, not the bytes, were
  // the cost.
  for (bool at_end = false; !at_end;) {
    auto step_job = [copy] { return copy_chunks(*copy); };
    auto stepping = util::spawn_blocking(catching(std::move(step_job)));
    auto step = co_await std::move(stepping);
    if (!step) co_return std::unexpected(std::move(step.error()));
    at_end = step->at_end;
    // Nonzero only when copy_chunks had a limiter to ask, so the dereference needs no check of its
    // own. No further chunk moves until this wait is over.
    if (step->uncharged > 0) {
      auto charging = bandwidth::limit_bandwidth(*run->limiter, step->uncharged);
      co_await std::move(charging);
    }
    if (step->written > 0) run->report(CopyProgress::kReceived, step->written);
  }
  co_return std::expected<void, CopyError>{};
}

// Walks the tree one entry at a time, so one file is in transfer at any moment. The first failure
// ends the walk and leaves what is staged for a later run to resume.
util::Task<std::expected<void, CopyError>> copy_tree(std::shared_ptr<CopyRun> run, fs::path source,
                                                     fs::path target, unsigned depth) {
  auto list_job = [run, source, target,
                   depth]() -> std::expected<std::vector<DirEntry>, CopyError> {
    // Checked before the target folder is made. The root is depth 0, so folders up to and
    // including kMaxCopyDepth are copied, the same limit staged_bytes applies.
    if (depth > kMaxCopyDepth) return std::unexpected(too_deep());
    if (auto made = ensure_directory(target); !made) {
      return std::unexpected(CopyError{CopyErrorKind::kSystem, {}, made.error()});
    }
    return list_dir(source);
  };
  auto listing = util::spawn_blocking(catching(std::move(list_job)));
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (const DirEntry& entry : *entries) {
    const fs::path from = source / entry.name;
    const fs::path to = target / entry.name;
    std::expected<void, CopyError> done;
    if (entry.type == EntryType::kDirectory) {
      auto subtree = copy_tree(run, from, to, depth + 1);
      done = co_await std::move(subtree);
    } else if (entry.type == EntryType::kSymlink) {
      auto link_job = [run, from, to] { return recreate_symlink(from, to); };
      auto linking = util::spawn_blocking(catching(std::move(link_job)));
      done = co_await std::move(linking);
    } else {
      // Entries that are neither regular files nor folders nor links come here as well and are
      // copied through the same open and read path.
      auto file = copy_file(run, from, to);
      done = co_await std::move(file);
    }
    if (!done) co_return done;
  }
  co_return std::expected<void, CopyError>{};
}

// ---- link copy ---------------------------------------------------------------------------------

std::expected<void, CopyError> copy_bytes_linking(const fs::path& source, const fs::path& target,
                                                  const LinkCopyHook& hook) {
  util::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(system_error("open " + source.string()));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return std::unexpected(system_error("inspect " + source.string()));
  util::UniqueFd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(system_error("open " + target.string()));
  util::ChunkCopier chunks;
  for (;;) {
    auto n = chunks.next(in.get(), out.get());
    if (!n) return std::unexpected(chunk_failure(n.error(), source, target));
    if (*n == 0) break;
    // The chunk is already written when the hook hears of it. A refusal stops the copy here and
    // leaves a partial target in the staging folder, which the next staged_copy to this
    // destination sets out to remove.
    if (auto ok = hook(*n); !ok) return ok;
  }
  // The mode given to open is cut by the umask, so the source's permissions are set explicitly:
  // with umask 022 a 0755 source is first created as 0644 and becomes 0755 here.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
    return std::unexpected(system_error("set permissions of " + target.string()));
  }
  return {};
}

// Unlike the resumable copy, this uses one staging name per destination, without a revision, and
// starts afresh each time. An existing destination is replaced whatever revision it holds.
std::expected<void, CopyError> staged_copy(const fs::path& source, const fs::path& dest,
                                           const LinkCopyHook& hook) {
  // Without this check the removal of `dest` further down would delete the source.
  if (same_canonical(source, dest)) return {};
  const fs::path staging = beside(dest, kStagingSuffix);
  (void)util::remove_tree(staging);
  if (auto copied = copy_tree_linking(source, staging, hook); !copied) return copied;
  // The last point at which a cancel takes effect. From here on the copy is flushed and published
  // whatever the hook would say.
  if (auto ok = hook(0); !ok) return ok;
  if (auto synced = sync_tree(staging); !synced) {
    return std::unexpected(step_error("flush staged dir failed", synced.error()));
  }
  (void)util::remove_tree(dest);
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    return std::unexpected(step_error("rename staged dir failed", io_error({})));
  }
  if (auto synced = util::sync_directory(dest.parent_path()); !synced) {
    return std::unexpected(step_error("flush hub directory failed", synced.error()));
  }
  return {};
}

}  // namespace

// For kConflict `message` holds the revision found at the destination, or "unknown". kSystem and
// kStep take their text from `io`, so those kinds must have it filled in.
std::string describe_copy_error(const CopyError& error) {
  switch (error.kind) {
    case CopyErrorKind::kMessage:
      return "copy failed: " + error.message;
    case CopyErrorKind::kSystem:
      return "copy failed: " + error.io.to_string();
    case CopyErrorKind::kStep:
      return error.io.to_string();
    case CopyErrorKind::kConflict:
      return "publish conflict: destination already holds revision " + error.message;
    case CopyErrorKind::kOther:
      return error.message;
    case CopyErrorKind::kCancelled:
      return "copy failed: " + std::string(kTransferCancelled);
    case CopyErrorKind::kTaskFailure:
      return "copy task panicked: " + error.message;
  }
  return error.message;
}

// ---- cancellation ------------------------------------------------------------------------------

struct TransferHandle::Count {
  std::shared_ptr<TransferCancelState> state;

  explicit Count(std::shared_ptr<TransferCancelState> s) : state(std::move(s)) {}
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;
  ~Count() {
    std::lock_guard lock(state->mu_);
    // The test for zero keeps the unsigned count from wrapping. Only the step from 1 to 0 wakes
    // the waiters: with two transfers, the first to end takes 2 to 1 silently and the second bumps
    // `idle_`.
    if (state->in_flight_ > 0 && --state->in_flight_ == 0) {
      state->idle_.set(state->idle_.get() + 1);
    }
  }
};

void TransferCancelState::cancel() {
  {
    std::lock_guard lock(mu_);
    // Cleared under the mutex that check_transfer_cancelled takes, so a transfer is either counted
    // before this or refused after it. While it is false, in_flight_ can only fall.
    accepting_ = false;
  }
  cancelled_.store(true, std::memory_order_release);
}

std::uint64_t TransferCancelState::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

util::Task<void> TransferCancelState::wait_idle() const {
  // The count is checked again after each wake, since without a cancel a new transfer may have
  // been admitted by then. The mutex is released before the wait, as a finishing transfer needs it
  // to lower the count.
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (in_flight_ == 0) co_return;
      // Read under mu_: the count cannot reach 0 (and bump the version) before this is read.
      seen = idle_.version();
    }
    auto changed = idle_.changed(seen);
    co_await std::move(changed);
  }
}

bool TransferHandle::cancelled() const { return count_->state->is_cancelled(); }

const std::shared_ptr<TransferCancelState>& TransferHandle::state() const { return count_->state; }

std::expected<TransferHandle, std::string> check_transfer_cancelled(
    const std::shared_ptr<TransferCancelState>& state) {
  {
    std::lock_guard lock(state->mu_);
    if (!state->accepting_) return std::unexpected(std::string(kTransferCancelled));
    // Testing and counting happen under one lock, so no cancel can fall between them and miss this
    // transfer.
    ++state->in_flight_;
  }
  return TransferHandle(std::make_shared<TransferHandle::Count>(state));
}

// ---- resumable copy ----------------------------------------------------------------------------

util::Task<std::expected<void, CopyError>> copy_repo_into_cache(
    fs::path source, fs::path dest, CopyProgressSink progress,
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter) {
  auto run = std::make_shared<CopyRun>(CopyRun{std::move(progress), std::move(limiter)});
  auto prepare_job = [run, source, dest] { return prepare_copy(source, dest); };
  auto preparing = util::spawn_blocking(catching(std::move(prepare_job)));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (prepared->same) co_return std::expected<void, CopyError>{};
  // The sink hears of a reset first, then of the resume point, and only then of bytes taken back
  // or received, so the resume point is the base for all that follows.
  if (prepared->reset) run->report(CopyProgress::kReset, 0);
  run->report(CopyProgress::kResumePoint, prepared->resume_bytes);
  auto tree = copy_tree(run, source, prepared->staging, 0);
  auto copied = co_await std::move(tree);
  if (!copied) co_return copied;
  auto finish_job = [run, prepared = *prepared, dest] { return finish_copy(prepared, dest); };
  auto finishing = util::spawn_blocking(catching(std::move(finish_job)));
  auto finished = co_await std::move(finishing);
  co_return finished;
}

// ---- link copy ---------------------------------------------------------------------------------

LinkCopyHook link_copy_hook(TransferHandle transfer, std::function<void(std::uint64_t)> add_bytes) {
  // The hook owns the transfer handle, so the transfer counts as in flight for as long as the hook
  // exists, and wait_idle does not return before it is gone.
  return [transfer = std::move(transfer),
          add_bytes = std::move(add_bytes)](std::uint64_t bytes) -> std::expected<void, CopyError> {
    if (transfer.cancelled()) {
      return std::unexpected(CopyError{CopyErrorKind::kCancelled, {}, {}});
    }
    // A call with 0 bytes is purely a question whether to go on. Bytes passed after a cancel are
    // not added, since the check above returns first.
    if (add_bytes && bytes > 0) add_bytes(bytes);
    return {};
  };
}

// Asks the hook on entering each folder and before each entry, so a cancel also takes effect in
// trees of many small or linked files.
std::expected<void, CopyError> copy_tree_linking(const fs::path& source, const fs::path& target,
                                                 const LinkCopyHook& hook) {
  if (auto ok = hook(0); !ok) return ok;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    return std::unexpected(
        CopyError{CopyErrorKind::kSystem, {}, {ec, "create directory " + target.string()}});
  }
  auto entries = list_dir(source);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const DirEntry& entry : *entries) {
    if (auto ok = hook(0); !ok) return ok;
    const fs::path from = source / entry.name;
    const fs::path to = target / entry.name;
    std::expected<void, CopyError> done;
    if (entry.type == EntryType::kDirectory) {
      done = copy_tree_linking(from, to, hook);
    } else if (entry.type == EntryType::kSymlink) {
      done = recreate_symlink(from, to);
    } else if (::link(from.c_str(), to.c_str()) == 0) {
      // A hard link moves no data, yet the file's full size is reported, so the total comes out
      // alike whether files are linked or copied. Linking fails, for instance, across file
      // systems, and the bytes are copied instead.
      done = hook(entry.size);
    } else {
      done = copy_bytes_linking(from, to, hook);
    }
    if (!done) return done;
  }
  return {};
}

util::Task<std::expected<void, CopyError>> staged_copy_task(fs::path source, fs::path dest,
                                                            LinkCopyHook hook) {
  // The whole copy is a single blocking job, unlike copy_repo_into_cache with its many short ones.
  // A stop has to come through the hook, which the job consults at each entry and copied chunk.
  auto job = [source = std::move(source), dest = std::move(dest), hook = std::move(hook)] {
    return staged_copy(source, dest, hook);
  };
  auto copying = util::spawn_blocking(catching(std::move(job)));
  auto copied = co_await std::move(copying);
  co_return copied;
}

// ---- durability --------------------------------------------------------------------------------

std::expected<void, util::IoError> sync_tree(const fs::path& root) {
  int err = 0;
  const auto st = lstat_of(root, err);
  if (!st) return std::unexpected(io_error("sync " + root.string(), err));
  if (S_ISDIR(st->st_mode)) {
    auto entries = list_dir(root);
    // list_dir fails only with kSystem errors, which carry `io`; a kind that used only `message`
    // would lose its text here.
    if (!entries) return std::unexpected(entries.error().io);
    for (const DirEntry& entry : *entries) {
      // Links and special files are passed over. A link has no content of its own to flush; its
      // name and target belong to the file system's metadata.
      if (entry.type != EntryType::kDirectory && entry.type != EntryType::kRegular) continue;
      if (auto synced = sync_tree(root / entry.name); !synced) return synced;
    }
  } else if (!S_ISREG(st->st_mode)) {
    return {};
  }
  // A folder is flushed after everything below it, so the root comes last. O_NOFOLLOW makes the
  // open fail if a link has taken the entry's place since lstat.
  util::UniqueFd fd(::open(
      root.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (S_ISDIR(st->st_mode) ? O_DIRECTORY : 0)));
  if (!fd) return std::unexpected(io_error("sync " + root.string()));
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error("sync " + root.string()));
  return {};
}

// ---- removal -----------------------------------------------------------------------------------

std::expected<void, util::IoError> remove_repository(const fs::path& repo_dir) {
  std::expected<void, util::IoError> removed = util::remove_tree(repo_dir);
  // The markers go only after the tree is gone; when the removal fails, they stay with whatever is
  // left of the repository.
  if (!removed) return removed;
  remove_ownership_marker(repo_dir);
  remove_verification_marker(repo_dir);
  return {};
}

std::expected<bool, std::string> remove_tree_counted(const fs::path& path,
                                                     std::uint64_t& freed_bytes) {
  int err = 0;
  const auto st = lstat_of(path, err);
  // Returns false, not an error, for a path that is absent, a link or a plain file; nothing is
  // removed then and `freed_bytes` is unchanged.
  if (!st || !S_ISDIR(st->st_mode)) return false;
  // The size has to be measured before the removal. It is added to the caller's running total,
  // which stops at the maximum instead of wrapping.
  freed_bytes = saturating_add(freed_bytes, dir_tree_bytes(path, 0));
  if (auto removed = util::remove_tree(path); !removed)
    return std::unexpected(removed.error().to_string());
  remove_ownership_marker(path);
  return true;
}

std::expected<PurgeOutcome, std::string> purge_repo(HubWriteRegistry& writes, const fs::path& root,
                                                    std::string_view repo_id) {
  const std::string_view id = util::trim_unicode(repo_id);
  if (id.empty()) return std::unexpected("purge_repo_required: a repo id is required");
  const std::string name = hub_repo_dir_name(id);
  const fs::path hub = hub_subdir(root);
  // Held until the function returns, so the repository stays registered as being written during
  // all the removals below.
  HubWriteGuard guard = writes.register_hub_write(id);

  PurgeOutcome outcome;
  std::uint64_t freed = 0;
  auto staged = remove_tree_counted(hub / kStagingSuffix / name, freed);
  if (!staged) return std::unexpected(std::move(staged.error()));
  outcome.staging_removed = *staged;

  // Matches both staging names built by beside(): the plain suffix of staged_copy and the suffix
  // with "-<revision>" of prepare_copy, whatever the revision.
  const std::string leftover_prefix = name + std::string(kStagingSuffix);
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(hub, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().native().starts_with(leftover_prefix)) {
      // Collected first and removed afterwards, so the folder is not changed while it is being
      // iterated.
      leftovers.push_back(it->path());
    }
  }
  for (const fs::path& leftover : leftovers) {
    auto removed = remove_tree_counted(leftover, freed);
    if (!removed) return std::unexpected(std::move(removed.error()));
    outcome.staging_removed = outcome.staging_removed || *removed;
  }

  const fs::path repo = hub / name;
  // A repository with a main snapshot is kept, and `removed` stays as it was initialised; only one
  // without a main snapshot is purged along with the staging leftovers.
  if (!has_main_snapshot(repo)) {
    auto removed = remove_tree_counted(repo, freed);
    if (!removed) return std::unexpected(std::move(removed.error()));
    outcome.removed = *removed;
  }
  outcome.freed_gb = gigabytes(freed);
  return outcome;
}

}  // namespace velmora::cache
