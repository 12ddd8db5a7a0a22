/*
 * Starts the server script as a child process and waits for its ready file, then offers origins
 * that carry the chosen ports. The constructor reports through fields: a skip reason, an error, or
 * neither when the server is up. Two process IDs are kept, since the script's child is what gets
 * stopped at the end while pause and resume signal the server itself.
 */
#include "support/nfs_peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace velmora::testing {
namespace {

// Whether every thread of `pid` is stopped ("T" in its stat line), as far as they can be read.
bool stopped(pid_t pid) {
  // With an error code the iterator does not throw: a process that is gone gives an empty loop,
  // and the final test of `ec` then answers false.
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const std::string stat = read_text(task.path() / "stat");
    // The thread name stands in parentheses and may hold spaces or a ')' itself, so the last one
    // is sought. In "812 (a) b) S 1" the state letter S is two characters after it.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;
    if (stat[name_end + 2] != 'T') return false;
  }
  return !ec;
}

}  // namespace

NfsPeer& NfsPeer::instance() {
  static NfsPeer peer;
  return peer;
}

NfsPeer::NfsPeer() {
  // Another process may take a free port before ganesha binds it; fresh ones are tried then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The set drops a port that is offered twice, so the loop runs until three different ones are
    // found.
    std::set<std::uint16_t> ports;
    while (ports.size() < 3) {
      const std::uint16_t port = free_loopback_port(SOCK_STREAM);
      if (port == 0) {
        error_ = "no free port on 127.0.0.1";
        return;
      }
      ports.insert(port);
    }
    auto port = ports.begin();
    nfs_port_ = *port++;
    mount_port_ = *port++;
    v4_port_ = *port;
    pid_ = spawn_tied_child(
        {"/bin/bash", source_dir() + "/scripts/nfs-peer.sh", dir().string(),
         std::to_string(nfs_port_), std::to_string(mount_port_), std::to_string(v4_port_)},
        (dir() / "peer.log").string());
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
    const PeerStart started = wait_for_peer(
        pid_, [this] { return std::filesystem::exists(dir() / "ready"); },
        std::chrono::seconds(60));
    // A skip is final: fresh ports are tried only after a failed start.
    if (started == PeerStart::kSkipped) {
      skip_reason_ = log();
      return;
    }
    if (started == PeerStart::kReady) {
      const std::string text = read_text(dir() / "main" / "server.pid");
      // Stays -1 when the file holds no leading number; a newline after the digits is ignored.
      int server = -1;
      std::from_chars(text.data(), text.data() + text.size(), server);
      if (server <= 0) {
        error_ = fmt::format("nfs-ganesha's process ID is unknown: \"{}\"", text);
        return;
      }
      server_pid_ = server;
      // Clears the message of an earlier failed attempt, or VLMR_REQUIRE_NFS would fail tests
      // although this attempt succeeded.
      error_.reset();
      return;
    }
    if (pid_ > 0) {
      stop_tied_child(pid_);
      pid_ = -1;
    }
    error_ = fmt::format("nfs-ganesha did not start on ports {}, {} and {}: {}", nfs_port_,
                         mount_port_, v4_port_, log());
  }
}

NfsPeer::~NfsPeer() {
  if (pid_ > 0) stop_tied_child(pid_);
}

core::NfsOrigin NfsPeer::settings(std::optional<std::string> subpath) const {
  core::NfsOrigin origin;
  origin.host = "127.0.0.1";
  origin.export_path = "/export";
  origin.subpath = std::move(subpath);
  origin.nfs_port = nfs_port_;
  origin.mount_port = mount_port_;
  return origin;
}

core::NfsOrigin NfsPeer::reserved_settings() const {
  core::NfsOrigin origin = settings();
  origin.export_path = "/reserved";
  return origin;
}

void NfsPeer::pause() {
  // Without a server the ID is still -1, and kill() with -1 would signal every process this one
  // may signal.
  if (server_pid_ <= 0) return;
  ::kill(server_pid_, SIGSTOP);
  // The signal stops the server's threads one by one; one still running could answer a call
  // made right after kill() returned.
  eventually([this] { return stopped(server_pid_); }, std::chrono::seconds(5));
}

void NfsPeer::resume() {
  if (server_pid_ > 0) ::kill(server_pid_, SIGCONT);
}

std::string NfsPeer::log() const { return read_text(dir() / "peer.log"); }

}  // namespace velmora::testing
