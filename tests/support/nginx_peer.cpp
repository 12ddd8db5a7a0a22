#include "support/nginx_peer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

pid_t start(const std::string& dir, std::uint16_t port, std::uint16_t tls_port) {
  return spawn_tied_child({"/bin/bash", source_dir() + "/scripts/nginx-peer.sh", dir,
                           std::to_string(port), std::to_string(tls_port)},
                          dir + "/peer.log");
}

}  // namespace

NginxPeer& NginxPeer::instance() {
  static NginxPeer peer;
  return peer;
}

NginxPeer::NginxPeer() {
  // Another process may take a free port first (or both draws gave the same one); fresh ones are
  // tried then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_loopback_port(SOCK_STREAM);
    tls_port_ = free_loopback_port(SOCK_STREAM);
    pid_ = start(dir().string(), port_, tls_port_);
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
    const PeerStart started =
        wait_for_peer(pid_, [this] { return accepts(port_) && accepts(tls_port_); });
    if (started == PeerStart::kSkipped) {
      skip_reason_ = read_text(dir() / "peer.log");
      return;
    }
    if (started == PeerStart::kReady) {
      error_.reset();
      return;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    error_ = fmt::format("nginx did not start on ports {} and {} (TLS): {}", port_, tls_port_,
                         read_text(dir() / "peer.log"));
  }
}

NginxPeer::~NginxPeer() {
  if (pid_ > 0) stop_tied_child(pid_);
}

std::string NginxPeer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string NginxPeer::https_url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", tls_port_, path);
}

std::string NginxPeer::ca_file() const { return (dir() / "tls" / "ca.pem").string(); }

std::string NginxPeer::access_log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir() / "access.log", ec)) return {};
  return read_text(dir() / "access.log");
}

std::size_t NginxPeer::requests(std::string_view line) const {
  std::istringstream in(access_log());
  std::size_t count = 0;
  for (std::string got; std::getline(in, got);) {
    if (got == line) ++count;
  }
  return count;
}

std::size_t NginxPeer::requests_reaching(std::string_view line, std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t got = requests(line);
    if (got >= count || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmora::testing
