#include "support/nginx_peer.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The body of a GET of `url` answered with 200, or nothing. `ca_file` is the only authority an
// https URL is trusted by.
std::optional<std::string> fetch(const std::string& url, const std::string& ca_file) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string body;
  const auto append = +[](char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  long status = 0;
  const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                  status == 200;
  curl_easy_cleanup(curl);
  if (!ok) return std::nullopt;
  return body;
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
    // A port that merely accepts may belong to another process that took it meanwhile (nginx
    // then keeps retrying its bind while serving on the other port): both listeners must name
    // this peer's folder, the TLS one under the certificate of this peer's own CA.
    const std::string identity = dir().string() + "\n";
    const PeerStart started = wait_for_peer(pid_, [&] {
      return fetch(url("/peer"), ca_file()) == identity &&
             fetch(https_url("/peer"), ca_file()) == identity;
    });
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
