// What the tests that run the worker executable share: its fixed node lock path, kept as the
// test found it, and its command line with nothing of this machine's environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.hpp"

namespace velmora::testing {

inline const std::filesystem::path kNodeLockPath = "/run/lock/gpu-velmora-worker.lock";

// Keeps the node lock file as the test found it.
class NodeLockFile {
 public:
  NodeLockFile() {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(kNodeLockPath, ec))) {
      saved_ = read_text(kNodeLockPath);
    }
    std::filesystem::remove_all(kNodeLockPath, ec);
  }
  ~NodeLockFile() {
    std::error_code ec;
    std::filesystem::remove_all(kNodeLockPath, ec);
    if (saved_) write_text(kNodeLockPath, *saved_);
  }
  NodeLockFile(const NodeLockFile&) = delete;
  NodeLockFile& operator=(const NodeLockFile&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The worker executable under `env -i`: nothing of this machine's environment reaches it but the
// variables given.
inline std::vector<std::string> worker_command(const std::vector<std::string>& env,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(worker_exe());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace velmora::testing
