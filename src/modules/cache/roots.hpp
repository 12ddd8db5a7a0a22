// The node's model cache roots: the manifest's cache disks, a default root when none of them is
// writable, the referenced read-only caches and the shared origin, resolved afresh on every call
// so that a changed manifest takes effect at the next operation.
//
// Resolution never fails: an unloadable manifest, an unreadable worker state or unusable
// environment values count as absent and the defaults apply, so there is always a primary root.
// The only directory it may create is the default root's host path, and only with the create
// flag; failing to create it is left to the writers that later use it.
//
// Every function may run on any thread. They block on the file system (canonical paths, the
// worker state file, the default root's creation): call them from the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/manifest.hpp"

namespace velmora::cache {

inline constexpr std::string_view kDefaultCacheHostPath = "/var/lib/gpu-velmora/hf-cache";
inline constexpr std::string_view kDefaultContainerHome = "/root/.cache/huggingface";
inline constexpr std::string_view kLocalModelsLabel = "models-local";

struct CacheRoot {
  std::optional<double> budget_gb;  // absent for the default root
  std::string host_path;
  // The same directory as engine containers see it.
  std::string container_path;
  std::optional<std::string> label;
  // Exactly one root of a set is primary: the one staging and import write into.
  bool primary = false;
  bool read_only = false;

  friend bool operator==(const CacheRoot&, const CacheRoot&) = default;
};

struct CacheRootSet {
  CacheRoot primary;
  // The manifest's disks in manifest order, then the default root when one was added.
  std::vector<CacheRoot> roots;
  // Host paths of the read-only roots other than the primary's directory, in list order: the
  // caches staging may link files from.
  std::vector<std::string> referenced_paths;
  std::optional<core::SharedOrigin> shared_origin;
  core::EvictionPolicy eviction;
  // True when no manifest could be loaded.
  bool shared_origin_inventory = true;
};

// What resolution takes from the process besides the manifest, as values so that a caller (or a
// test) can resolve against its own. Absent means unset, empty or not valid UTF-8.
struct CacheEnvironment {
  std::optional<std::string> cache_host_path;     // VLMR_CACHE_HOST_PATH
  std::optional<std::string> hf_home;             // HF_HOME
  std::optional<std::string> models_shared_path;  // VLMR_MODELS_SHARED_PATH
  // Host path of the default root when neither variable nor a saved folder names one.
  std::string default_host_path = std::string(kDefaultCacheHostPath);
};

// The three variables of this process, read with core::env_string.
CacheEnvironment process_cache_environment();

CacheRootSet resolve_cache_roots(const std::optional<core::Manifest>& manifest,
                                 const std::optional<std::string>& local_models_path,
                                 bool create_default, const CacheEnvironment& env);

// The `localModelsPath` saved in the worker state beside the manifest, read under the worker
// state lock; none when the state cannot be read or holds no folder.
std::optional<std::string> local_models_path(const std::filesystem::path& manifest_path);

// resolve_cache_roots with the saved local models folder and the create flag set.
CacheRootSet default_model_cache_roots(const std::optional<core::Manifest>& manifest,
                                       const std::filesystem::path& manifest_path,
                                       const CacheEnvironment& env);
// The same for the node manifest path and environment of this process.
CacheRootSet default_model_cache_roots(const std::optional<core::Manifest>& manifest);

// Resolves default_model_cache_roots of `manifest` (creating the default root's folder) and
// records that root's folder as the node's local models folder, so that the next resolution
// finds the same folder whatever the environment says then. A manifest naming a writable disk
// has no default root, and nothing is recorded. The error is save_local_models_path's. Takes the
// worker state lock; a caller holding the manifest lock took that one first.
std::expected<void, std::string> save_local_models_root(
    const std::optional<core::Manifest>& manifest, const std::filesystem::path& manifest_path,
    const CacheEnvironment& env);

// default_model_cache_roots of the manifest at `manifest_path`, one that cannot be loaded
// counting as none. Without `create_default` nothing is created: what only looks at the roots
// must not bring back a default folder someone deleted.
CacheRootSet load_cache_roots(const std::filesystem::path& manifest_path,
                              const CacheEnvironment& env, bool create_default = true);
// The same for the node manifest path and environment of this process.
CacheRootSet load_cache_roots();

// Whether two paths name one directory: their canonical forms when both resolve, else the
// paths as given, compared component by component (so "a/b/", "a//b" and "a/b" are equal).
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velmora::cache
