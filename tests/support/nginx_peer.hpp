// nginx on 127.0.0.1 as a real HTTP peer, started by scripts/nginx-peer.sh with its files, logs
// and configuration in a temporary directory, on two ports that were free: one plain, one with
// TLS serving the same locations under a certificate of a test CA made for this peer. What it
// serves is listed at the top of that script (redirect chains, a 503, headers, 8 MiB files with
// and without a declared length, redirects to another scheme).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::testing {

class NginxPeer {
 public:
  // The peer of this test process, started on the first call and stopped when the process exits
  // (or dies: it is bound to the calling thread's life, so call it first from the main thread).
  static NginxPeer& instance();

  NginxPeer();
  ~NginxPeer();
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path) const;
  std::uint16_t tls_port() const { return tls_port_; }
  // "https://127.0.0.1:<tls port>" + path; its certificate names 127.0.0.1 and localhost.
  std::string https_url(std::string_view path) const;
  // The test CA's certificate (PEM), the only authority that vouches for the TLS listener: for
  // util::HttpRequest::ca_file.
  std::string ca_file() const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The access log so far: one "METHOD URI STATUS" line per request.
  std::string access_log() const;
  // Lines of the access log that are exactly `line` (e.g. "GET /unavailable 503").
  std::size_t requests(std::string_view line) const;
  // requests(line) once it reaches `count`, or after `timeout`: nginx writes a request's log line
  // after it has sent the response, so a client can see the answer before the line is there.
  std::size_t requests_reaching(std::string_view line, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Why nginx cannot run here (tests skip) or failed to start although it should have.
  const std::optional<std::string>& skip_reason() const { return skip_reason_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::optional<std::string> skip_reason_;
  std::optional<std::string> error_;
};

#define VLMR_REQUIRE_NGINX(peer)                                     \
  do {                                                               \
    if ((peer).skip_reason()) GTEST_SKIP() << *(peer).skip_reason(); \
    if ((peer).error()) GTEST_FAIL() << *(peer).error();             \
  } while (0)

}  // namespace velmora::testing
