#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>
#include <semaphore>
#include <utility>

#include <fmt/format.h>

#include "modules/led/state.hpp"
#include "modules/manifest.hpp"
#include "util/text.hpp"

namespace velmora::core {
namespace {

// A semaphore rather than a mutex: a holder may be released on another thread than the one that
// took it (the lock outlives co_awaits of the subcommands and persist jobs).
std::binary_semaphore& manifest_mutex() {
  static std::binary_semaphore mutex(1);
  return mutex;
}

}  // namespace

std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest_path) {
  std::string name = manifest_path.filename().string();
  if (name.empty() || name == "." || name == ".." || !util::is_utf8(name)) name = "manifest.json";
  return manifest_path.parent_path() / (name + ".lock");
}

ManifestLock::ManifestLock(util::UniqueFd fd) : fd_(std::move(fd)), held_(true) {}

ManifestLock::ManifestLock(ManifestLock&& other) noexcept
    : fd_(std::move(other.fd_)), held_(std::exchange(other.held_, false)) {}

ManifestLock& ManifestLock::operator=(ManifestLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

ManifestLock::~ManifestLock() { release(); }

void ManifestLock::release() {
  if (!held_) return;
  held_ = false;
  // Closing ends the flock; the next holder in this process then never waits on our file lock.
  fd_.reset();
  manifest_mutex().release();
}

std::expected<ManifestLock, util::IoError> lock_manifest_file(
    const std::filesystem::path& manifest_path) {
  manifest_mutex().acquire();
  const std::filesystem::path path = manifest_lock_path(manifest_path);
  // O_NOFOLLOW: the worker runs as root and the manifest may live in a directory others can
  // write, where a planted symbolic link would make it create files elsewhere.
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    auto error = util::IoError::from_errno(fmt::format("open manifest lock {}", path.string()));
    manifest_mutex().release();
    return std::unexpected(std::move(error));
  }
  // Every holder writes one small file and lets go; one that holds it this long is stuck, and
  // waiting on it would hold the command (and the worker's stop) with it.
  constexpr std::chrono::seconds kManifestLockWait{60};
  if (auto locked = util::lock_exclusive_bounded(
          fd.get(), kManifestLockWait, fmt::format("lock manifest lock {}", path.string()));
      !locked) {
    fd.reset();
    manifest_mutex().release();
    return std::unexpected(std::move(locked.error()));
  }
  return ManifestLock(std::move(fd));
}

void release_manifest_lock(ManifestLock lock) { lock.release(); }

std::expected<void, std::string> save_local_models_path(const std::filesystem::path& manifest_path,
                                                        std::string_view folder) {
  const std::string_view trimmed = trim_white_space(folder);
  if (trimmed.empty()) return std::unexpected("local models path is empty");
  const std::filesystem::path path = led::worker_state_path(manifest_path);
  std::lock_guard guard(led::worker_state_lock());
  auto state = led::load_worker_state(path);
  if (!state) return std::unexpected(std::move(state.error()));
  led::WorkerLocalState changed = *state;
  changed.local_models_path = std::string(trimmed);
  if (changed == *state && led::file_mode_is_private(path)) return {};
  return led::save_worker_state(path, changed);
}

}  // namespace velmora::core
