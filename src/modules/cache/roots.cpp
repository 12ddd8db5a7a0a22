/*
 * Turns the manifest's disks, the environment and the saved local folder into one set of cache
 * roots with a single primary. resolve_cache_roots decides everything from the values it is given;
 * the functions after it gather those values, reading the worker state under its lock, and pass
 * them on. Saving runs the other way: it resolves first, then records the added root's folder,
 * which a later resolution falls back on when neither host path variable is set.
 */
#include "modules/cache/roots.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "config.hpp"
#include "modules/led/state.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// The components of a path as written: empty ones and "." dropped, except a leading "." (so
// "./a" stays relative to the current directory), a leading "/" kept as the root.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // Traced: "./a/./b//" gives ".", "a", "b", while "/./a" gives "/" and "a", because the root
    // already fills `out` when the "." is met.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    if (!part.empty()) first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

CacheEnvironment process_cache_environment() {
  return {.cache_host_path = core::env_string("VLMR_CACHE_HOST_PATH"),
          .hf_home = core::env_string("HF_HOME"),
          .models_shared_path = core::env_string("VLMR_MODELS_SHARED_PATH")};
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  // One side that fails to resolve, say because it does not exist yet, sends both to the
  // comparison as written, where a link and its target count as different.
  if (!ea && !eb) return ca == cb;
  return components(a.native()) == components(b.native());
}

CacheRootSet resolve_cache_roots(const std::optional<core::Manifest>& manifest,
                                 const std::optional<std::string>& local_models_path,
                                 bool create_default, const CacheEnvironment& env) {
  const std::string container_home = env.hf_home.value_or(std::string(kDefaultContainerHome));
  CacheRootSet set;
  if (manifest) {
    for (const core::CacheDisk& disk : manifest->cache_disks) {
      // A container path of nothing but white space counts as absent, so the root gets the
      // container home instead.
      const bool has_container_path = disk.container_path && !blank(*disk.container_path);
      set.roots.push_back(
          {.budget_gb = disk.budget_gb,
           .host_path = disk.host_path,
           .container_path = has_container_path ? *disk.container_path : container_home,
           .label = disk.label,
           .read_only = disk.read_only});
    }
  }
  // The first writable disk in manifest order becomes primary. The pointer refers into
  // `set.roots`, which a push_back may reallocate, so a root is added only while it is still null
  // and the pointer is taken again afterwards.
  CacheRoot* primary = nullptr;
  for (CacheRoot& root : set.roots) {
    if (!root.read_only) {
      primary = &root;
      break;
    }
  }
  if (primary == nullptr) {
    // The first source present wins: with HF_HOME set to /a and a saved folder /b, and no cache
    // host variable, the default root is /a.
    std::string host_path = env.cache_host_path ? *env.cache_host_path
                            : env.hf_home       ? *env.hf_home
                            : local_models_path ? *local_models_path
                                                : env.default_host_path;
    if (create_default) {
      std::error_code ignored;
      fs::create_directories(host_path, ignored);
    }
    set.roots.push_back({.host_path = std::move(host_path),
                         .container_path = container_home,
                         .label = std::string(kLocalModelsLabel)});
    primary = &set.roots.back();
  }
  primary->primary = true;
  // Copied after the flag is set, so the copy equals its entry in `roots`; a later change to one
  // would not reach the other.
  set.primary = *primary;

  if (manifest && manifest->shared_origin) {
    set.shared_origin = manifest->shared_origin;
    if (auto* nfs = std::get_if<core::NfsOrigin>(&*set.shared_origin);
        nfs && nfs->subpath && blank(*nfs->subpath)) {
      nfs->subpath.reset();
    }
  } else if (env.models_shared_path) {
    // The variable counts only when the manifest names no origin of its own.
    set.shared_origin = core::PathOrigin{*env.models_shared_path};
  }
  if (set.shared_origin) {
    // A mounted origin that is the primary's own directory is dropped, since files would otherwise
    // be fetched from the folder they are written to. An NFS origin has no host path to compare
    // and stays.
    if (const auto* path = std::get_if<core::PathOrigin>(&*set.shared_origin);
        path && same_directory(path->host_path, set.primary.host_path)) {
      set.shared_origin.reset();
    }
  }

  for (const CacheRoot& root : set.roots) {
    // Compared as directories rather than as text, because a read-only disk may reach the
    // primary's folder through a link or another spelling.
    if (root.read_only && !same_directory(root.host_path, set.primary.host_path)) {
      set.referenced_paths.push_back(root.host_path);
    }
  }
  if (manifest) {
    set.eviction = manifest->eviction;
    set.shared_origin_inventory = manifest->shared_origin_inventory;
  }
  return set;
}

std::optional<std::string> local_models_path(const fs::path& manifest_path) {
  const fs::path path = led::worker_state_path(manifest_path);
  std::lock_guard guard(led::worker_state_lock());
  auto state = led::load_worker_state(path);
  if (!state) return std::nullopt;
  return state->local_models_path;
}

CacheRootSet default_model_cache_roots(const std::optional<core::Manifest>& manifest,
                                       const fs::path& manifest_path, const CacheEnvironment& env) {
  return resolve_cache_roots(manifest, local_models_path(manifest_path), true, env);
}

CacheRootSet default_model_cache_roots(const std::optional<core::Manifest>& manifest) {
  return default_model_cache_roots(manifest, core::manifest_path(), process_cache_environment());
}

std::expected<void, std::string> save_local_models_root(
    const std::optional<core::Manifest>& manifest, const fs::path& manifest_path,
    const CacheEnvironment& env) {
  const CacheRootSet roots = default_model_cache_roots(manifest, manifest_path, env);
  // Told apart by position, not by label: a manifest disk may carry the default root's label,
  // and a read-only one recorded here would become the next default root, written into.
  const std::size_t disks = manifest ? manifest->cache_disks.size() : 0;
  // Two read-only disks give three roots, and the third is the added one; with a writable disk
  // among them both counts are two and nothing is saved.
  if (roots.roots.size() <= disks) return {};
  return core::save_local_models_path(manifest_path, roots.roots.back().host_path);
}

CacheRootSet load_cache_roots(const fs::path& manifest_path, const CacheEnvironment& env,
                              bool create_default) {
  std::optional<core::Manifest> manifest;
  // A load error leaves `manifest` empty, which resolution treats like a node without one.
  if (auto loaded = core::load_node_manifest(manifest_path)) manifest = std::move(*loaded);
  return resolve_cache_roots(manifest, local_models_path(manifest_path), create_default, env);
}

CacheRootSet load_cache_roots() {
  return load_cache_roots(core::manifest_path(), process_cache_environment());
}

}  // namespace velmora::cache
