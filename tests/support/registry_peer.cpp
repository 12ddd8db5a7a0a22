/*
 * Runs a docker-registry child for an engine and moves test images through it. The constructor
 * builds the script's arguments, spawns it and waits until the registry's log shows that it
 * listens; the outcome is left in skip_reason_ or error_, both empty on success, so callers check
 * them before using the peer. Pushes go through the engine's HTTP API, while top_layer_blob reads
 * the registry's storage folder directly.
 */
#include "support/registry_peer.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A missing file reads as empty text: the start-up poll looks at the registry's log before it need
// exist.
std::string text_if_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? read_text(path) : std::string();
}

// For "sha256:ab12..." the path ends in ab/ab12.../data. Without a colon, find gives npos, npos +
// 1 wraps to 0 and the whole text is taken as the hex part.
std::filesystem::path blob_data(const std::filesystem::path& storage, std::string_view digest) {
  const std::string hex(digest.substr(digest.find(':') + 1));
  return storage / "docker/registry/v2/blobs/sha256" / hex.substr(0, 2) / hex / "data";
}

}  // namespace

RegistryPeer& RegistryPeer::for_docker() {
  static RegistryPeer peer(EnginePeer::docker());
  return peer;
}

RegistryPeer::RegistryPeer(const EnginePeer& engine, RegistryPeerOptions options)
    : options_(std::move(options)) {
  // This must come before engine.pid() is used below. Returning here leaves pid_ at -1, so the
  // destructor has nothing to kill.
  if (!engine.running()) {
    error_ = "the engine does not run";
    return;
  }
  // The port is free in the engine's namespace whatever it is here: only the engine lives there.
  port_ = free_loopback_port(SOCK_STREAM);
  std::vector<std::string> argv = {"/bin/bash", source_dir() + "/scripts/docker-registry-peer.sh",
                                   "--addr", options_.address};
  if (options_.tls_dir) argv.insert(argv.end(), {"--tls", options_.tls_dir->string()});
  if (options_.password) argv.insert(argv.end(), {"--password", *options_.password});
  if (options_.storage) argv.insert(argv.end(), {"--storage", options_.storage->string()});
  // The folder, the port and the engine's pid are positional and follow all the options.
  argv.insert(argv.end(),
              {dir_.path().string(), std::to_string(port_), std::to_string(engine.pid())});
  pid_ = spawn_tied_child(argv, (dir_.path() / "peer.log").string());
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  const auto serving = [this] {
    return text_if_exists(dir_.path() / "registry.log").find("listening on") != std::string::npos;
  };
  // There is one attempt, with no retry on another port. A failed start is recorded rather than
  // thrown, so the object always exists and log() can still be asked for the details.
  switch (wait_for_peer(pid_, serving)) {
    case PeerStart::kReady:
      return;
    case PeerStart::kSkipped:
      skip_reason_ = log();
      return;
    case PeerStart::kExited:
      error_ = "docker-registry ended before it served";
      return;
    case PeerStart::kTimedOut:
      error_ = fmt::format("docker-registry did not start on port {}", port_);
      return;
  }
}

// SIGKILL gives the registry no chance to shut down in order; waitpid then reaps the child, so no
// zombie stays behind.
RegistryPeer::~RegistryPeer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string RegistryPeer::host() const { return fmt::format("{}:{}", options_.address, port_); }

// Follows the registry's own chain: the tag's link file holds the manifest digest, the manifest
// blob is JSON, and its layers run from the base upwards, so the last one is the top. A manifest
// without a "layers" key makes at() throw.
std::filesystem::path RegistryPeer::top_layer_blob(std::string_view repository,
                                                   std::string_view tag) const {
  const std::string link =
      read_text(storage() / "docker/registry/v2/repositories" / std::string(repository) /
                "_manifests/tags" / std::string(tag) / "current/link");
  const auto manifest = nlohmann::json::parse(read_text(blob_data(storage(), link)));
  const auto& layers = manifest.at("layers");
  if (layers.empty()) throw std::runtime_error("the manifest has no layers");
  return blob_data(storage(), layers.back().at("digest").get<std::string>());
}

std::string RegistryPeer::log() const {
  return text_if_exists(dir_.path() / "peer.log") + text_if_exists(dir_.path() / "registry.log");
}

std::string push_test_image(const EnginePeer& engine, const RegistryPeer& registry,
                            std::string_view local, std::string_view repository,
                            std::string_view tag) {
  const std::string repo = fmt::format("{}/{}", registry.host(), repository);
  const auto tagged = engine_request(
      engine, "POST", fmt::format("/v1.41/images/{}/tag?repo={}&tag={}", local, repo, tag));
  if (tagged.status != 201) throw std::runtime_error("cannot tag " + std::string(local));
  const auto pushed =
      engine_request(engine, "POST", fmt::format("/v1.41/images/{}/push?tag={}", repo, tag), "{}");
  constexpr std::string_view kDigest = "\"Digest\":\"";
  const std::size_t at = pushed.body.find(kDigest);
  // The engine can answer 200 before the push is over and report a failure inside the streamed
  // body, so the status alone does not prove success.
  if (pushed.status != 200 || pushed.body.find("\"error\"") != std::string::npos ||
      at == std::string::npos) {
    throw std::runtime_error("cannot push " + repo + ": " + pushed.body);
  }
  // The digest runs up to the next quote: with the 10-character key found at 50, it starts at 60.
  const std::size_t from = at + kDigest.size();
  return pushed.body.substr(from, pushed.body.find('"', from) - from);
}

// Force is needed because an image with names in several repositories cannot be deleted by id
// otherwise. An image that is already gone is an error too, as only 200 is accepted.
void forget_image(const EnginePeer& engine, std::string_view id) {
  const auto removed =
      engine_request(engine, "DELETE", fmt::format("/v1.41/images/{}?force=true", id));
  if (removed.status != 200) {
    throw std::runtime_error(
        fmt::format("cannot delete image {}: HTTP {} {}", id, removed.status, removed.body));
  }
}

}  // namespace velmora::testing
