// The Docker Engine's image store in containerd, read over containerd's published gRPC API (v1)
// on its Unix socket, always in the namespace the Engine keeps its images in ("moby").
//
// Every check opens its own channel and drops it when it returns; nothing is shared or locked.
// The gRPC side (channels, namespaced calls) is in containerd_grpc.hpp, kept out of this header.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "modules/docker/engine_client.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::docker {

inline constexpr std::string_view kContainerdNamespace = "moby";
inline constexpr std::string_view kNotOnContainerdStore =
    "Docker is not using the containerd image store";

// Where containerd may listen, in the order tried: VLMR_CONTAINERD_SOCKET (when not blank), then
// "/run/containerd/containerd.sock", then "/run/docker/containerd/containerd.sock".
std::vector<std::filesystem::path> containerd_socket_path();

// Whether the Engine's system information ("/info") names a containerd snapshotter in its
// DriverStatus pairs. Anything missing or of another type is false.
bool uses_containerd_snapshotter(const json::Value& info);

// Whether `engine` keeps its images in containerd and that store is readable: "containerd
// namespace moby is readable", or the failure text ("Docker is not using the containerd image
// store", "containerd socket not found", "containerd socket unavailable (...)", "containerd
// service unavailable: ...", "containerd namespace moby: ..."). `candidates` is where containerd
// is looked for (tests give their own). The containerd part runs on the blocking pool with a fresh
// channel, its readiness wait and its Images/List each bounded by a few seconds (a containerd
// that accepts but never answers fails in bounded time). Call from a runtime thread.
util::Task<std::expected<std::string, std::string>> query_containerd_image_store(
    EngineClient engine, std::vector<std::filesystem::path> candidates = containerd_socket_path());

}  // namespace velmora::docker
