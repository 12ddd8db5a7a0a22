#include "support/containerd_peer.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool accepts(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ContainerdPeer& ContainerdPeer::instance() {
  static ContainerdPeer peer;
  return peer;
}

ContainerdPeer::ContainerdPeer() {
  pid_ =
      spawn_tied_child({"/bin/bash", source_dir() + "/scripts/containerd-peer.sh", dir().string()},
                       (dir() / "peer.log").string());
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        skip_reason_ = read_text(dir() / "peer.log");
      } else {
        error_ = "containerd exited: " + read_text(dir() / "peer.log");
      }
      return;
    }
    if (accepts(socket())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "containerd did not start: " + read_text(dir() / "peer.log");
}

ContainerdPeer::~ContainerdPeer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ContainerdPeer::import_image(std::string_view ns, const std::string& tar) const {
  const std::filesystem::path file = dir() / "import.tar";
  write_text(file, tar);
  const ProcessResult result =
      run_process({"/usr/bin/ctr", "--address", socket().string(), "-n", std::string(ns), "images",
                   "import", "--no-unpack", file.string()});
  if (result.status != 0) {
    throw std::runtime_error(
        fmt::format("ctr images import failed ({}): {}{}", result.status, result.out, result.err));
  }
}

}  // namespace velmora::testing
