#include "modules/selfupdate/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace velmora::update {
namespace {

constexpr std::string_view kSwapLogTarget = "gpu_velmora_worker::modules::selfupdate";
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr mode_t kExecutableMode = 0755;

std::optional<std::string> injected(const SwapFaults& faults, SwapStep step) {
  if (!faults.fail) return std::nullopt;
  return faults.fail(step);
}

std::filesystem::path directory_of(const std::filesystem::path& exe) {
  std::filesystem::path dir = exe.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Removes the new copy when a swap fails after writing it, so no stray executable stays beside
// the installed one.
class NewCopyCleanup {
 public:
  explicit NewCopyCleanup(std::filesystem::path path) : path_(std::move(path)) {}
  NewCopyCleanup(const NewCopyCleanup&) = delete;
  NewCopyCleanup& operator=(const NewCopyCleanup&) = delete;
  ~NewCopyCleanup() {
    if (armed_) (void)::unlink(path_.c_str());
  }
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

std::expected<void, std::string> stage_new_copy(const std::filesystem::path& path,
                                                std::string_view bytes, const SwapFaults& faults) {
  if (auto fault = injected(faults, SwapStep::kStageNew)) {
    return std::unexpected(fmt::format("cannot stage new binary: {}", *fault));
  }
  // A leftover of an earlier attempt is replaced, never written through (it may be a link).
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("cannot stage new binary: {}", util::errno_message(errno)));
  }
  util::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) {
    return std::unexpected(fmt::format("cannot stage new binary: {}", util::errno_message(errno)));
  }
  if (auto written = util::write_all(fd.get(), bytes, path.string()); !written) {
    return std::unexpected(
        fmt::format("cannot stage new binary: {}", written.error().system_message()));
  }
  if (::fchmod(fd.get(), kExecutableMode) != 0) {
    return std::unexpected(fmt::format("cannot chmod new binary: {}", util::errno_message(errno)));
  }
  if (auto fault = injected(faults, SwapStep::kFlushNew)) {
    return std::unexpected(fmt::format("cannot flush new binary: {}", *fault));
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(fmt::format("cannot flush new binary: {}", util::errno_message(errno)));
  }
  return {};
}

// The rollback copy is written whole under a temporary name and renamed into place, so a crash or
// a failed copy leaves the previous rollback copy as it was, never an empty or partial one.
std::expected<void, std::string> back_up_running_executable(const std::filesystem::path& exe,
                                                            const std::filesystem::path& backup,
                                                            const SwapFaults& faults) {
  auto fail = [&backup](std::string_view why) -> std::expected<void, std::string> {
    return std::unexpected(
        fmt::format("cannot create rollback backup {}: {}", backup.string(), why));
  };
  if (auto fault = injected(faults, SwapStep::kBackup)) return fail(*fault);
  auto bytes = util::read_file(exe);
  if (!bytes) return fail(bytes.error().to_string());
  auto written = util::write_file_atomic(backup, *bytes, {.mode = kExecutableMode});
  if (!written) return fail(written.error().to_string());
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> current_exe_path() {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("read /proc/self/exe: {}", util::system_message(ec)));
  std::string text = target.string();
  if (text.ends_with(kDeletedSuffix)) text.resize(text.size() - kDeletedSuffix.size());
  return std::filesystem::path(std::move(text));
}

std::filesystem::path new_binary_path(const std::filesystem::path& exe) {
  return std::filesystem::path(exe).replace_extension("new");
}

std::filesystem::path backup_binary_path(const std::filesystem::path& exe) {
  return std::filesystem::path(exe).replace_extension("bak");
}

std::expected<void, std::string> swap_in_new_binary(const std::filesystem::path& exe,
                                                    std::string_view bytes,
                                                    const SwapFaults& faults) {
  const std::filesystem::path staged = new_binary_path(exe);
  const std::filesystem::path backup = backup_binary_path(exe);

  NewCopyCleanup cleanup(staged);
  if (auto done = stage_new_copy(staged, bytes, faults); !done) return done;
  if (auto done = back_up_running_executable(exe, backup, faults); !done) return done;

  if (auto fault = injected(faults, SwapStep::kRename)) {
    return std::unexpected(fmt::format("cannot swap binary: {}", *fault));
  }
  std::error_code ec;
  std::filesystem::rename(staged, exe, ec);
  if (ec) return std::unexpected(fmt::format("cannot swap binary: {}", util::system_message(ec)));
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
      log::error(kSwapLogTarget, "cannot restore the rollback backup after a failed swap",
                 {{"error", restored.error()}, {"exe", exe.string()}});
    }
    return std::unexpected(
        fmt::format("cannot flush the swapped binary's directory: {}", flush_error));
  }
  return {};
}

std::expected<void, std::string> restore_binary_backup(const std::filesystem::path& exe) {
  const std::filesystem::path backup = backup_binary_path(exe);
  if (auto found = util::lstat_path(backup); !found && found.error() == ENOENT) {
    return std::unexpected(fmt::format("rollback backup {} is missing", backup.string()));
  }
  std::error_code ec;
  std::filesystem::rename(backup, exe, ec);
  if (ec) {
    return std::unexpected(fmt::format("restore rollback backup: {}", util::system_message(ec)));
  }
  if (auto synced = util::sync_directory(directory_of(exe)); !synced) {
    log::warn(kSwapLogTarget, "restored rollback backup, but cannot flush its directory",
              {{"error", synced.error().to_string()}, {"exe", exe.string()}});
  }
  return {};
}

}  // namespace velmora::update
