// The node lock: at most one worker process per node holds an exclusive flock on one file for
// the whole life of `run`, and records its process id in it.
//
// A hand-over replacement starts while the old process still holds the lock; it runs with a
// pending NodeLock (no descriptor) and update::take_over_node_lock (handover/claim.hpp) stores
// the descriptor once the old process has gone. The descriptor is close-on-exec, so children
// never inherit the lock.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

#include "error.hpp"
#include "util/fs.hpp"

namespace velmora::core {

// "/run/lock/gpu-velmora-worker.lock"; no environment variable changes it.
std::filesystem::path node_lock_path();

// The locked descriptor, shared by the run path's NodeLock and the take-over task. Closing the
// descriptor (when the last owner of the state goes) releases the lock; the file stays.
struct NodeLockState {
  std::mutex mutex;
  util::UniqueFd fd;  // guarded by mutex; invalid while a replacement waits for the old holder
};

class NodeLock {
 public:
  NodeLock(std::filesystem::path path, std::shared_ptr<NodeLockState> state)
      : path_(std::move(path)), state_(std::move(state)) {}

  // A replacement's lock before its take-over: no descriptor yet.
  static NodeLock pending(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<NodeLockState>& state() const { return state_; }
  // Whether the state holds a locked descriptor now. Thread-safe.
  bool held() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<NodeLockState> state_;
};

// Creates the parent directory and the lock file as needed (never through a symbolic link),
// takes the exclusive lock without waiting, checks the file (regular, one link, owned by root
// or the effective user; only then is a wrong mode repaired to 0644) and records this
// process's id in it. NodeLockHeld when another process holds the lock; NodeLockUnavailable
// with the path and the cause otherwise. A file refused for its type, links or owner is left
// untouched. Blocks on file I/O; any thread.
std::expected<NodeLock, WorkerError> open_node_lock(const std::filesystem::path& path);

// Whether this process holds the node lock at `lock_path`: the file names this pid and an
// exclusive flock on it is refused. Any failure answers false. Blocks on file I/O; any thread.
bool owns_node_lock(const std::filesystem::path& lock_path = node_lock_path());

}  // namespace velmora::core
