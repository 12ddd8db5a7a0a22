/*
 * Moves staged files into the snapshot of one revision and then switches refs/main to it.
 * publish_into_cache awaits one blocking job after another: the ownership check, the check of all
 * files, the planning, which creates directories and lists the moves still needed, and finally
 * publish_main_ref. The first failure ends the run. What the planning job returns is all that
 * publish_main_ref learns about the files, so a file already in place does not reach it.
 */
#include "modules/cache/plan_publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "modules/cache/lock.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

// lstat: 0 and the metadata, or the errno.
struct Inspection {
  int err = 0;
  struct stat st {};
};

// Uses lstat and not stat so that a link shows up as a link. The type checks built on this refuse
// links for that reason, even one that points to a file or directory of the right kind.
Inspection inspect(const fs::path& path) {
  Inspection out;
  if (::lstat(path.c_str(), &out.st) != 0) out.err = errno;
  return out;
}

// A failed lstat, a link, a directory and a wrong size all give false. Callers that need to tell
// these apart look at the Inspection themselves.
bool is_regular_of_size(const Inspection& found, std::uint64_t size) {
  return found.err == 0 && S_ISREG(found.st.st_mode) &&
         static_cast<std::uint64_t>(found.st.st_size) == size;
}

// A blocking inspection awaited from the publication; a job that fails itself gives the text.
// The exception is caught on the pool: none crosses back into the publishing task.
template <class F>
util::Task<std::expected<std::invoke_result_t<F&>, std::string>> inspect_on_pool(F fn) {
  using Result = std::expected<std::invoke_result_t<F&>, std::string>;
  // When fn itself returns an expected, the result has two layers: the outer error means that the
  // job threw, the inner one is fn's own answer. Callers have to test both.
  auto job = [fn = std::move(fn)]() -> Result {
    try {
      return fn();
    } catch (const std::exception&) {
      return std::unexpected(std::string("background task failed"));
    }
  };
  auto inspecting = util::spawn_blocking(std::move(job));
  Result result = co_await std::move(inspecting);
  co_return result;
}

// The check of one planned file before anything is written: empty when it may be published.
std::expected<void, std::string> check_planned_file(const fs::path& snapshot,
                                                    const fs::path& source_dir,
                                                    const PlannedFile& file) {
  // A directory on the way that is a link would move the file out of the repository.
  fs::path dir = snapshot;
  // Walks the parent directories only and leaves the last component to the destination check
  // below. For "a/b/c.bin" it inspects a and then a/b under the snapshot.
  const fs::path relative(file.path);
  for (auto part = relative.begin(); std::next(part) != relative.end(); ++part) {
    dir /= *part;
    const Inspection on_way = inspect(dir);
    // Nothing can exist below a missing directory, so the walk may stop. The planning job creates
    // the rest later.
    if (on_way.err == ENOENT) break;
    if (on_way.err != 0) {
      return std::unexpected("inspect destination file " + file.path +
                             " before publication: " + util::errno_message(on_way.err));
    }
    if (!S_ISDIR(on_way.st.st_mode)) {
      return std::unexpected("publish conflict: destination directory " +
                             dir.lexically_relative(snapshot).string() + " is not a directory");
    }
  }
  // The source is inspected only when the destination is missing. A repeated publication depends
  // on this: files moved by the earlier attempt are no longer in the staging directory, yet must
  // pass.
  const Inspection dest = inspect(snapshot / file.path);
  if (dest.err == ENOENT) {
    const Inspection source = inspect(source_dir / file.path);
    if (source.err != 0) {
      return std::unexpected("inspect publish source " + file.path +
                             " before publication: " + util::errno_message(source.err));
    }
    if (!is_regular_of_size(source, file.size)) {
      return std::unexpected("publish source " + file.path + " is not an exact regular file");
    }
    return {};
  }
  if (dest.err != 0) {
    return std::unexpected("inspect destination file " + file.path +
                           " before publication: " + util::errno_message(dest.err));
  }
  if (!S_ISREG(dest.st.st_mode)) {
    return std::unexpected("publish conflict: destination file " + file.path +
                           " is not a regular file");
  }
  if (static_cast<std::uint64_t>(dest.st.st_size) != file.size) {
    return std::unexpected("publish conflict: destination file " + file.path + " is " +
                           std::to_string(dest.st.st_size) + " bytes, expected " +
                           std::to_string(file.size));
  }
  return {};
}

// The flags let one helper serve files and directories. With O_DIRECTORY the open fails when the
// path is not a directory.
std::expected<void, std::string> fsync_path(const fs::path& path, int flags) {
  util::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return std::unexpected(util::errno_message(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(util::errno_message(errno));
  return {};
}

std::expected<void, std::string> write_next_ref(const fs::path& path, std::string_view text) {
  // O_TRUNC empties a file left under this name by an interrupted publication, and O_NOFOLLOW
  // makes the open fail if the name is a link, so the text cannot land elsewhere.
  util::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected("write next refs/main: " + util::errno_message(errno));
  // A write may take only part of the text. If 16 of 40 bytes are written, the view shrinks to the
  // remaining 24 and the loop goes on; an interrupted call is repeated with the view unchanged.
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("write next refs/main: " + util::errno_message(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Must succeed before the caller renames the file, or a crash could leave refs/main naming a
  // file whose text never reached the disk.
  if (::fsync(fd.get()) != 0)
    return std::unexpected("flush next refs/main: " + util::errno_message(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> publish_main_ref(const fs::path& repo_dir,
                                                  std::string_view revision,
                                                  std::span<const PlannedMove> moves) {
  // All sources are flushed before the first rename, so a flush that fails here leaves every file
  // in staging.
  for (const PlannedMove& move : moves) {
    if (auto flushed = fsync_path(move.source, O_RDONLY); !flushed) {
      return std::unexpected("flush staged file " + move.path + ": " + flushed.error());
    }
  }
  // The parent is included because the entry of repo_dir itself lives there, and the repository
  // may have just been created.
  std::set<fs::path> dirs = {repo_dir, repo_dir.parent_path()};
  for (const PlannedMove& move : moves) {
    // A rename works only within one file system, so the staging directory has to be on the same
    // one as the repository. Otherwise this fails with EXDEV.
    if (::rename(move.source.c_str(), move.dest.c_str()) != 0) {
      return std::unexpected("publish staged file " + move.path + ": " +
                             util::errno_message(errno));
    }
    // Collects the directories from the file up to the repository and stops at the first one
    // already in the set. For snapshots/r1/a/x.bin it adds snapshots/r1/a, snapshots/r1 and
    // snapshots, then meets repo_dir; a second file in the same directory stops at once. The test
    // for up == dir ends the climb at the file system root.
    for (fs::path dir = move.dest.parent_path(); dirs.insert(dir).second && dir != repo_dir;) {
      fs::path up = dir.parent_path();
      if (up == dir) break;
      dir = std::move(up);
    }
  }
  const fs::path refs = repo_dir / "refs";
  std::error_code ec;
  // Done before the flushes below so that the flush of repo_dir also covers a newly made refs
  // entry.
  fs::create_directories(refs, ec);
  if (ec) return std::unexpected("create refs directory: " + util::errno_message(ec.value()));
  // A renamed file survives a crash only once its directory is flushed, so this has to be complete
  // before refs/main may name the revision.
  for (const fs::path& dir : dirs) {
    if (auto flushed = fsync_path(dir, O_RDONLY | O_DIRECTORY); !flushed) {
      return std::unexpected("flush directory " + dir.string() + ": " + flushed.error());
    }
  }
  const fs::path next = refs / kNextMainRefName;
  if (auto written = write_next_ref(next, revision); !written) return written;
  // Both names are in refs/, so the rename replaces main in one step and a reader sees either the
  // old text or the new one.
  if (::rename(next.c_str(), (refs / "main").c_str()) != 0) {
    return std::unexpected("publish refs/main: " + util::errno_message(errno));
  }
  // The switch is itself a change to the refs/ directory and needs its own flush to outlast a
  // crash.
  if (auto flushed = fsync_path(refs, O_RDONLY | O_DIRECTORY); !flushed) {
    return std::unexpected("flush refs directory: " + flushed.error());
  }
  return {};
}

// An empty plan, or one whose files are all in place already, still runs through every stage and
// switches refs/main without moving anything.
util::Task<std::expected<void, std::string>> publish_into_cache(fs::path repo_dir,
                                                                std::string revision,
                                                                fs::path source_dir,
                                                                std::vector<PlannedFile> planned) {
  // Jobs and awaitables are named locals: GCC 12 destroys a capturing temporary inside a
  // co_await expression twice.
  auto owner_job = [repo_dir] {
    // A repository that does not exist yet counts as owned, since it is created here. Any other
    // lstat error leaves the decision to the marker.
    return inspect(repo_dir).err == ENOENT || has_ownership_marker(repo_dir);
  };
  auto owner_check = inspect_on_pool(std::move(owner_job));
  auto owned = co_await std::move(owner_check);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  if (!*owned) {
    co_return std::unexpected(
        std::string("refusing to write into a model cache not owned by GPU Velmora"));
  }
  // The revision names a directory of snapshots/: one plain component, nothing more.
  if (!check_canonical_relative_path(revision, "publish revision") ||
      revision.find('/') != std::string::npos) {
    co_return std::unexpected(
        std::string("invalid publish revision: expected a canonical relative path"));
  }
  const fs::path snapshot = repo_dir / "snapshots" / revision;

  // Each pass is one job on the pool for all files, in plan order, rather than one per file: a
  // model of thousands of small files otherwise spends more on the trips than on the checks.
  auto check_job = [snapshot, source_dir, &planned]() -> std::expected<void, std::string> {
    for (const PlannedFile& file : planned) {
      auto canonical = check_canonical_relative_path(file.path, "published model file path");
      if (!canonical) return std::unexpected(std::move(canonical.error()));
      auto checked = check_planned_file(snapshot, source_dir, file);
      if (!checked) return checked;
    }
    return {};
  };
  // The job holds planned by reference. That works because planned is a parameter kept in the
  // coroutine frame and the job is awaited before the function goes on.
  auto checking = inspect_on_pool(std::move(check_job));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (!*checked) co_return std::unexpected(std::move(checked->error()));

  auto plan_job = [snapshot, source_dir,
                   &planned]() -> std::expected<std::vector<PlannedMove>, std::string> {
    std::error_code ec;
    // The first write of the publication, reached only after the whole plan has passed its checks.
    fs::create_directories(snapshot, ec);
    if (ec)
      return std::unexpected("create destination snapshot: " + util::errno_message(ec.value()));
    std::vector<PlannedMove> moves;
    for (const PlannedFile& file : planned) {
      PlannedMove move{file.path, source_dir / file.path, snapshot / file.path};
      // The file counts as published and gets no move. Its staged copy, if there is one, stays
      // where it is.
      if (is_regular_of_size(inspect(move.dest), file.size)) continue;
      fs::create_directories(move.dest.parent_path(), ec);
      if (ec)
        return std::unexpected("create snapshot subdirectory: " + util::errno_message(ec.value()));
      moves.push_back(std::move(move));
    }
    return moves;
  };
  auto planning = inspect_on_pool(std::move(plan_job));
  auto needed = co_await std::move(planning);
  if (!needed) co_return std::unexpected(std::move(needed.error()));
  if (!*needed) co_return std::unexpected(std::move(needed->error()));
  // The first dereference passes the job's layer and the second the planner's own, both tested
  // just above.
  std::vector<PlannedMove> moves = std::move(**needed);

  auto publish_job = [repo_dir, revision,
                      moves = std::move(moves)]() -> std::expected<void, std::string> {
    // Catches here and uses spawn_blocking directly because inspect_on_pool would replace the
    // exception's text with a fixed one.
    try {
      return publish_main_ref(repo_dir, revision, moves);
    } catch (const std::exception& e) {
      return std::unexpected("publish task failed: " + std::string(e.what()));
    }
  };
  auto publishing = util::spawn_blocking(std::move(publish_job));
  auto published = co_await std::move(publishing);
  co_return published;
}

}  // namespace velmora::cache
