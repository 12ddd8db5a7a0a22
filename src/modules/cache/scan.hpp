// The scan for model caches the node does not use yet: hub-layout caches elsewhere on the host
// (a user's own cache, the one HF_HOME names...) that the operator could add as a cache disk.
// Only folders the fixed node path policy lets the operator select are looked at, the node's own
// roots are never reported, and nothing is changed on disk (the write probe removes its file).
//
// The functions block on the file system (run them on the blocking pool); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modules/cache/roots.hpp"
#include "modules/host/policy.hpp"
#include "util/binder.hpp"

namespace velmora::cache {

inline constexpr std::size_t kMaxScannedCaches = 32;
inline constexpr std::size_t kMaxScannedHomes = 64;

// One cache found by the scan.
struct CacheCandidate {
  // The cache root: the folder that holds "hub".
  std::string path;
  std::uint64_t repo_count = 0;
  // Size of its "hub" in gigabytes.
  double total_gb = 0;
  bool writable = false;
  // None when the root's metadata cannot be read.
  std::optional<std::uint32_t> owner_uid;

  bool operator==(const CacheCandidate&) const = default;
};

// Where the scan looks (a host service; the default is this host's real places, a test points
// it at its own folders and environment).
struct CacheScanCandidates {
  std::vector<std::filesystem::path> fixed = {"/root/.cache/huggingface",
                                              "/var/lib/gpu-velmora/hf-cache"};
  // Each of its first 64 entries contributes <entry>/.cache/huggingface.
  std::filesystem::path home = "/home";
  // Reads HF_HOME and HF_HUB_CACHE; none for unset or empty. Default: core::env_string.
  std::function<std::optional<std::string>(const char* name)> env;
};

// The candidate folders in scan order: the fixed ones, the home entries in listing order, then
// HF_HOME and HF_HUB_CACHE when set and not empty.
std::vector<std::filesystem::path> cache_scan_candidates(const CacheScanCandidates& places);

using PathPolicy = std::function<model_import::PolicyDecision(const std::filesystem::path& path)>;

// The caches among `candidates` (each a cache root or a hub directory itself) that hold at least
// one repository, are not among the known roots of `roots` and pass `policy` as selectable both
// as found and as the root they lead to; at most 32, in candidate order.
std::vector<CacheCandidate> scan_model_caches(const CacheRootSet& roots,
                                              const std::vector<std::filesystem::path>& candidates,
                                              const PathPolicy& policy = {});

}  // namespace velmora::cache

template <>
struct velmora::json::Record<velmora::cache::CacheCandidate> {
  using T = velmora::cache::CacheCandidate;
  static constexpr std::string_view kName = "CacheCandidate";
  static constexpr auto kFields = std::make_tuple(
      field("path", &T::path), field("repoCount", &T::repo_count), field("totalGb", &T::total_gb),
      field("writable", &T::writable), field("ownerUid", &T::owner_uid));
};
