#include "modules/registry/containerd.hpp"

#include <utility>

#include "config.hpp"
#include "util/text.hpp"

namespace velmora::docker {

std::vector<std::filesystem::path> containerd_socket_path() {
  std::vector<std::filesystem::path> candidates;
  if (auto configured = core::env_string("VLMR_CONTAINERD_SOCKET");
      configured && !util::trim_unicode(*configured).empty()) {
    candidates.emplace_back(*configured);
  }
  candidates.emplace_back("/run/containerd/containerd.sock");
  candidates.emplace_back("/run/docker/containerd/containerd.sock");
  return candidates;
}

bool uses_containerd_snapshotter(const json::Value& info) {
  const json::Value* status = info.find("DriverStatus");
  if (status == nullptr || status->if_array() == nullptr) return false;
  for (const json::Value& pair : *status->if_array()) {
    if (pair.if_array() == nullptr) continue;
    for (const json::Value& text : *pair.if_array()) {
      if (text.if_string() != nullptr &&
          text.if_string()->starts_with("io.containerd.snapshotter.")) {
        return true;
      }
    }
  }
  return false;
}

// containerd's own API is not in this build yet: an Engine on the containerd store is reported,
// and the store itself as not reachable from here.
util::Task<std::expected<std::string, std::string>> query_containerd_image_store(
    EngineClient engine, std::vector<std::filesystem::path>) {
  auto asking = engine.request_json("GET", "/info");
  EngineResult<json::Value> info = co_await std::move(asking);
  if (!info || !uses_containerd_snapshotter(*info)) {
    co_return std::unexpected(std::string(kNotOnContainerdStore));
  }
  co_return std::unexpected("containerd image store access is not in this build");
}

}  // namespace velmora::docker
