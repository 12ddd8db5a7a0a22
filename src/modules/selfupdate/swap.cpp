/*
 * Replaces an installed executable through files beside it, so that the install path changes by
 * rename and is not written in place. A swap stages the new bytes, copies the running image to the
 * rollback name, renames the staged file over the executable and then flushes the directory; a
 * failed flush sends control into the restore path. The steps share no state but the file names,
 * which are derived from the executable's path, so the swap, a later restore and the start-up
 * cleanup agree on them without passing anything along. Errors come back as text that names the
 * failed step.
 */
#include "modules/selfupdate/swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "release_files.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace velmora::update {
namespace {

constexpr std::string_view kSwapLogTarget = "gpu_velmora_worker::modules::selfupdate";
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr mode_t kExecutableMode = 0755;

// An empty `fail`, as in a default SwapFaults, injects nothing. A returned text is reported in
// place of a system error, and the step's own system calls are then not made.
std::optional<std::string> injected(const SwapFaults& faults, SwapStep step) {
  if (!faults.fail) return std::nullopt;
  return faults.fail(step);
}

// A bare file name such as "worker" has an empty parent path, which cannot be opened as a
// directory; "." stands in for it.
std::filesystem::path directory_of(const std::filesystem::path& exe) {
  std::filesystem::path dir = exe.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Removes the new copy when a swap fails after writing it, so no stray executable stays beside
// the installed one.
class NewCopyCleanup {
 public:
  explicit NewCopyCleanup(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy would unlink the same path a second time, possibly after the original was disarmed.
  NewCopyCleanup(const NewCopyCleanup&) = delete;
  NewCopyCleanup& operator=(const NewCopyCleanup&) = delete;
  ~NewCopyCleanup() {
    // The result is ignored because the file may not exist: the guard is armed before staging
    // starts, so it also runs when staging failed before creating anything.
    if (armed_) (void)::unlink(path_.c_str());
  }
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Writes, sets the mode and flushes through one descriptor, so the three act on the same file
// whatever happens to the name meanwhile. On failure a partial file may remain; the caller's
// NewCopyCleanup removes it.
std::expected<void, std::string> stage_new_copy(const std::filesystem::path& path,
                                                std::string_view bytes, const SwapFaults& faults) {
  if (auto fault = injected(faults, SwapStep::kStageNew)) {
    return std::unexpected(fmt::format("cannot stage new binary: {}", *fault));
  }
  // A leftover of an earlier attempt is replaced, never written through (it may be a link).
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("cannot stage new binary: {}", util::errno_message(errno)));
  }
  // O_EXCL makes the open fail if the name has reappeared since the unlink, so the bytes go into a
  // file created here. Mode 0700 keeps other users out while the content is incomplete.
  util::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) {
    return std::unexpected(fmt::format("cannot stage new binary: {}", util::errno_message(errno)));
  }
  if (auto written = util::write_all(fd.get(), bytes, path.string()); !written) {
    return std::unexpected(
        fmt::format("cannot stage new binary: {}", written.error().system_message()));
  }
  // The mode given to open is narrowed by the umask, while fchmod sets exactly 0755.
  if (::fchmod(fd.get(), kExecutableMode) != 0) {
    return std::unexpected(fmt::format("cannot chmod new binary: {}", util::errno_message(errno)));
  }
  if (auto fault = injected(faults, SwapStep::kFlushNew)) {
    return std::unexpected(fmt::format("cannot flush new binary: {}", *fault));
  }
  // The flush comes after the write and the chmod, and before the caller's rename; otherwise a
  // crash could leave the install path naming a file whose content never reached the disk.
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(fmt::format("cannot flush new binary: {}", util::errno_message(errno)));
  }
  return {};
}

// The rollback copy is written whole under a temporary name and renamed into place, so a crash or
// a failed copy leaves the previous rollback copy as it was, never an empty or partial one.
std::expected<void, std::string> back_up_running_executable(
    const std::filesystem::path& running_image, const std::filesystem::path& backup,
    const SwapFaults& faults) {
  auto fail = [&backup](std::string_view why) -> std::expected<void, std::string> {
    return std::unexpected(
        fmt::format("cannot create rollback backup {}: {}", backup.string(), why));
  };
  if (auto fault = injected(faults, SwapStep::kBackup)) return fail(*fault);
  // The image is read whole into memory, bounded by the cap. With the default /proc/self/exe the
  // kernel opens the file this process was started from, even if its path has since been replaced
  // or unlinked.
  auto bytes = util::read_file(running_image, core::kReleaseExecutableCap);
  if (!bytes) return fail(bytes.error().to_string());
  auto written = util::write_file_atomic(backup, *bytes, {.mode = kExecutableMode});
  if (!written) return fail(written.error().to_string());
  return {};
}

// The temporary name under which util::write_file_atomic writes the rollback copy.
bool is_rollback_temporary(std::string_view entry, std::string_view backup_name) {
  constexpr std::string_view kTempInfix = ".tmp-";
  constexpr std::size_t kSuffixDigits = 16;
  // For the backup name "w.bak", ".w.bak.tmp-0123456789abcdef" matches; 15 digits, an uppercase
  // digit or further text after the digits does not. The match is strict because
  // remove_swap_leftovers deletes what passes, and it has to stay in step with the names
  // write_file_atomic chooses.
  if (!entry.starts_with('.')) return false;
  entry.remove_prefix(1);
  if (!entry.starts_with(backup_name)) return false;
  entry.remove_prefix(backup_name.size());
  if (!entry.starts_with(kTempInfix)) return false;
  entry.remove_prefix(kTempInfix.size());
  return entry.size() == kSuffixDigits && std::ranges::all_of(entry, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_exe_path() {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("read /proc/self/exe: {}", util::system_message(ec)));
  std::string text = target.string();
  // Linux appends this suffix to the link target once the running file has been unlinked or
  // replaced: "/opt/worker (deleted)" becomes "/opt/worker". One suffix is cut, at the end of the
  // text.
  if (text.ends_with(kDeletedSuffix)) text.resize(text.size() - kDeletedSuffix.size());
  return std::filesystem::path(std::move(text));
}

// What follows the last dot of the file name is replaced, so "worker-1.2" gives "worker-1.new".
// The result stays in the directory of `exe`, which lets the later rename work within one
// directory.
std::filesystem::path new_binary_path(const std::filesystem::path& exe) {
  return std::filesystem::path(exe).replace_extension("new");
}

std::filesystem::path backup_binary_path(const std::filesystem::path& exe) {
  return std::filesystem::path(exe).replace_extension("bak");
}

std::expected<void, std::string> swap_in_new_binary(const std::filesystem::path& exe,
                                                    std::string_view bytes,
                                                    const SwapFaults& faults,
                                                    const std::filesystem::path& running_image) {
  const std::filesystem::path staged = new_binary_path(exe);
  const std::filesystem::path backup = backup_binary_path(exe);

  // Declared before staging, so that each early return up to the rename removes the staged file.
  NewCopyCleanup cleanup(staged);
  if (auto done = stage_new_copy(staged, bytes, faults); !done) return done;
  // The rollback copy must be complete before the rename, because the flush failure path below
  // relies on finding it.
  if (auto done = back_up_running_executable(running_image, backup, faults); !done) return done;

  if (auto fault = injected(faults, SwapStep::kRename)) {
    return std::unexpected(fmt::format("cannot swap binary: {}", *fault));
  }
  std::error_code ec;
  // The rename replaces `exe` atomically: whoever opens the path gets either the old file or the
  // new one, whole. The running process keeps its old image.
  std::filesystem::rename(staged, exe, ec);
  if (ec) return std::unexpected(fmt::format("cannot swap binary: {}", util::system_message(ec)));
  // The staged name has become `exe`, so there is nothing left for the guard to remove.
  cleanup.disarm();

  std::string flush_error;
  if (auto fault = injected(faults, SwapStep::kFlushDirectory)) {
    flush_error = *fault;
  } else if (auto synced = util::sync_directory(directory_of(exe)); !synced) {
    flush_error = synced.error().system_message();
  }
  if (!flush_error.empty()) {
    // A rename that may not survive a crash is no install: put the old executable back.
    if (auto restored = restore_binary_backup(exe); !restored) {
      // A failed restore is logged and the caller still receives the flush error. In that case the
      // new executable may remain at `exe`.
      log::error(kSwapLogTarget, "cannot restore the rollback backup after a failed swap",
                 {{"error", restored.error()}, {"exe", exe.string()}});
    }
    return std::unexpected(
        fmt::format("cannot flush the swapped binary's directory: {}", flush_error));
  }
  return {};
}

// The rollback copy is moved, not copied, so a restore uses it up: a second call without a swap in
// between reports it missing.
std::expected<void, std::string> restore_binary_backup(const std::filesystem::path& exe) {
  const std::filesystem::path backup = backup_binary_path(exe);
  // Just the absent file gets its own message. Other lstat errors fall through to the rename,
  // which then reports what is wrong.
  if (auto found = util::lstat_path(backup); !found && found.error() == ENOENT) {
    return std::unexpected(fmt::format("rollback backup {} is missing", backup.string()));
  }
  std::error_code ec;
  std::filesystem::rename(backup, exe, ec);
  if (ec) {
    return std::unexpected(fmt::format("restore rollback backup: {}", util::system_message(ec)));
  }
  // The rename has already taken effect here, so a failed flush does not turn the restore into an
  // error.
  if (auto synced = util::sync_directory(directory_of(exe)); !synced) {
    log::warn(kSwapLogTarget, "restored rollback backup, but cannot flush its directory",
              {{"error", synced.error().to_string()}, {"exe", exe.string()}});
  }
  return {};
}

void remove_swap_leftovers(const std::filesystem::path& exe) {
  const std::filesystem::path dir = directory_of(exe);
  auto opened = util::open_directory(dir);
  if (!opened) {
    log::warn(kSwapLogTarget, "cannot look for the leftovers of an interrupted self-update",
              {{"error", opened.error().to_string()}, {"dir", dir.string()}});
    return;
  }
  // The descriptor stays owned by `opened`. Checks and removals go through it, so they act on the
  // directory that was listed even if its path is renamed meanwhile.
  const int dir_fd = opened->get();
  const std::string staged = new_binary_path(exe).filename().string();
  const std::string backup = backup_binary_path(exe).filename().string();
  std::vector<std::string> leftovers;
  // The stream works on a duplicate, so closedir leaves `dir_fd` usable for the loop below.
  // Without a stream the list stays empty and nothing is removed.
  if (DIR* stream = util::duplicate_dir_stream(dir_fd)) {
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name(entry->d_name);
      // Names are collected first and removed after the listing, since deleting entries during
      // readdir may change what it returns.
      if (name == staged || is_rollback_temporary(name, backup)) leftovers.emplace_back(name);
    }
    ::closedir(stream);
  }
  for (const std::string& name : leftovers) {
    // With AT_SYMLINK_NOFOLLOW a symbolic link is judged as itself, and unlinkat then removes the
    // link and not its target.
    struct stat st {};
    // Only files: a directory of that name is nobody's leftover of a swap.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      log::warn(kSwapLogTarget, "cannot remove a leftover of an interrupted self-update",
                {{"error", util::errno_message(errno)}, {"path", (dir / name).string()}});
      continue;
    }
    log::info(kSwapLogTarget, "removed a leftover of an interrupted self-update",
              {{"path", (dir / name).string()}});
  }
}

}  // namespace velmora::update
