// containerd as a real gRPC peer, started by scripts/containerd-peer.sh with its root, state and
// sockets in a temporary directory; it listens on socket(). Images go into a namespace with
// import_image (a docker-save or OCI tarball, not unpacked).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::testing {

class ContainerdPeer {
 public:
  // The peer of this test process, started on the first call and stopped when the process exits
  // (or dies: it is bound to the calling thread's life, so call it first from the main thread).
  static ContainerdPeer& instance();

  ContainerdPeer();
  ~ContainerdPeer();
  ContainerdPeer(const ContainerdPeer&) = delete;
  ContainerdPeer& operator=(const ContainerdPeer&) = delete;

  std::filesystem::path socket() const { return dir() / "containerd.sock"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // `ctr images import --no-unpack` of the tarball into `ns`. Throws std::runtime_error with
  // ctr's output when it fails.
  void import_image(std::string_view ns, const std::string& tar) const;

  // Why containerd cannot run here (tests skip) or failed to start although it should have.
  const std::optional<std::string>& skip_reason() const { return skip_reason_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<std::string> skip_reason_;
  std::optional<std::string> error_;
};

#define VLMR_REQUIRE_CONTAINERD(peer)                                \
  do {                                                               \
    if ((peer).skip_reason()) GTEST_SKIP() << *(peer).skip_reason(); \
    if ((peer).error()) GTEST_FAIL() << *(peer).error();             \
  } while (0)

}  // namespace velmora::testing
