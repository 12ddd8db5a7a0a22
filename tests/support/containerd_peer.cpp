/*
 * Starts containerd through a shell script tied to the test process and waits until its Unix
 * socket takes a connection. The constructor does not throw for a failed start but records a skip
 * reason or an error for the tests to read. Images go in by way of ctr and a file in the peer's
 * folder.
 */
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
  // Keeps strcpy inside sun_path with its terminating zero: of Linux's 108 bytes, a path may use
  // 107.
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting is the test, since a socket file can exist with nobody listening.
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
  switch (wait_for_peer(pid_, [this] { return accepts(socket()); })) {
    case PeerStart::kReady:
      return;
    case PeerStart::kSkipped:
      skip_reason_ = read_text(dir() / "peer.log");
      return;
    case PeerStart::kExited:
      error_ = "containerd exited: " + read_text(dir() / "peer.log");
      return;
    case PeerStart::kTimedOut:
      error_ = "containerd did not start: " + read_text(dir() / "peer.log");
      return;
  }
}

ContainerdPeer::~ContainerdPeer() {
  if (pid_ > 0) stop_tied_child(pid_);
}

void ContainerdPeer::import_image(std::string_view ns, const std::string& tar) const {
  // Each import writes this same file, so imports on one peer must run one after another.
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
