// docker-registry as a real upstream image registry, started by scripts/docker-registry-peer.sh
// inside the network namespace of this process's dockerd (EnginePeer::docker()), so that the
// engine pulls from it at host() over plain HTTP. Its storage is a folder of this process, in the
// registry's own layout, for tests that break what it serves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/engine_peers.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {

// A registry as a LAN peer serves one, for RegistryPeer's second constructor.
struct RegistryPeerOptions {
  // Outside 127.0.0.0/8 dockerd speaks HTTPS only and presents its client certificate; the
  // address is added to the engine namespace's loopback.
  std::string address = "127.0.0.1";
  // Holds "server.crt", "server.key" and "client-ca.crt": HTTPS, client certificates required.
  std::optional<std::filesystem::path> tls_dir;
  // The password of the one user "registry" (with tls_dir only).
  std::optional<std::string> password;
  // Another registry's storage(), to serve what was pushed there.
  std::optional<std::filesystem::path> storage;
};

class RegistryPeer {
 public:
  // The registry beside EnginePeer::docker(), started on the first call and stopped when the
  // process exits; call it from the test's main thread (see EnginePeer::docker()), after checking
  // that the engine runs.
  static RegistryPeer& for_docker();

  explicit RegistryPeer(const EnginePeer& engine, RegistryPeerOptions options = {});
  ~RegistryPeer();
  RegistryPeer(const RegistryPeer&) = delete;
  RegistryPeer& operator=(const RegistryPeer&) = delete;

  // "<address>:<port>" ("127.0.0.1:<port>" by default), the registry part of image names as the
  // engine sees them.
  std::string host() const;
  std::uint16_t port() const { return port_; }
  // The registry's storage root ("docker/registry/v2/..." below it).
  std::filesystem::path storage() const {
    return options_.storage.value_or(dir_.path() / "storage");
  }
  // The data file of the top layer of `repository`:`tag`'s manifest, as stored: the image's own
  // layer (ImageSpec::own_layer) when it has one. Deleting any other layer's blob breaks every
  // test image pushed here, as they all share it.
  std::filesystem::path top_layer_blob(std::string_view repository, std::string_view tag) const;

  const std::optional<std::string>& skip_reason() const { return skip_reason_; }
  const std::optional<std::string>& error() const { return error_; }
  std::string log() const;

 private:
  TempDir dir_;
  RegistryPeerOptions options_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::optional<std::string> skip_reason_;
  std::optional<std::string> error_;
};

// Tags the engine's image `local` as "<registry>/<repository>:<tag>", pushes it to `registry` and
// answers the manifest digest the push reported ("sha256:..."). Throws std::runtime_error when
// the engine refuses a step.
std::string push_test_image(const EnginePeer& engine, const RegistryPeer& registry,
                            std::string_view local, std::string_view repository,
                            std::string_view tag);

// Deletes the image `id` (as load_test_image answers it) with every name it has, so that the
// next pull of it fetches its own layer (ImageSpec::own_layer) again. The engine may be shared
// with other tests of the process: their images, and the layer shared with them, stay.
void forget_image(const EnginePeer& engine, std::string_view id);

#define VLMR_REQUIRE_REGISTRY(peer)                                              \
  do {                                                                           \
    if ((peer).skip_reason()) GTEST_SKIP() << *(peer).skip_reason();             \
    if ((peer).error()) GTEST_FAIL() << *(peer).error() << "\n" << (peer).log(); \
  } while (0)

}  // namespace velmora::testing
