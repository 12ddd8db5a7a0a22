/*
 * Finds cache folders on the host and describes those that hold at least one repository.
 * cache_scan_candidates only lists places, whether or not they exist; scan_model_caches resolves
 * each one to its cache root, asks the policy about both, and drops roots that are known or
 * already reported. Measuring the size and probing for write access come last, so they are spent
 * only on caches that will be reported.
 */
#include "modules/cache/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "config.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/mod.hpp"
#include "modules/cache/status.hpp"

namespace velmora::cache {

namespace {

namespace fs = std::filesystem;

// The canonical form, or the path as given when it cannot be resolved.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool selectable(const PathPolicy& policy, const fs::path& path) {
  return policy(path).verdict == model_import::BrowseVerdict::kSelectable;
}

// The node's own roots, canonical where they resolve: the primary, every other root and a
// mounted shared origin.
std::vector<fs::path> known_roots(const CacheRootSet& roots) {
  // Duplicates do no harm, since the list is only searched: the primary also stands in `roots`,
  // and the referenced paths repeat read-only entries.
  std::vector<fs::path> known{canonical_or_given(roots.primary.host_path)};
  for (const CacheRoot& root : roots.roots) known.push_back(canonical_or_given(root.host_path));
  for (const std::string& path : roots.referenced_paths) {
    known.push_back(canonical_or_given(path));
  }
  if (roots.shared_origin) {
    if (const auto* mounted = std::get_if<core::PathOrigin>(&*roots.shared_origin)) {
      known.push_back(canonical_or_given(mounted->host_path));
    }
  }
  return known;
}

bool listed(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

std::optional<std::uint32_t> owner_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

}  // namespace

std::vector<fs::path> cache_scan_candidates(const CacheScanCandidates& places) {
  std::vector<fs::path> out = places.fixed;
  std::error_code ec;
  fs::directory_iterator it(places.home, ec);
  std::size_t seen = 0;
  // An unreadable home leaves `ec` set and skips the loop; an error midway keeps the entries
  // gathered so far. The cap counts plain files too.
  for (; !ec && it != fs::directory_iterator() && seen < kMaxScannedHomes; it.increment(ec)) {
    out.push_back(it->path() / ".cache" / "huggingface");
    ++seen;
  }
  const std::function<std::optional<std::string>(const char*)> env =
      places.env ? places.env : core::env_string;
  for (const char* name : {"HF_HOME", "HF_HUB_CACHE"}) {
    if (std::optional<std::string> value = env(name); value && !value->empty()) {
      out.emplace_back(std::move(*value));
    }
  }
  return out;
}

std::vector<CacheCandidate> scan_model_caches(const CacheRootSet& roots,
                                              const std::vector<fs::path>& candidates,
                                              const PathPolicy& policy) {
  // Calling an empty std::function throws, so an absent policy is replaced here, before its first
  // use.
  const PathPolicy& judge = policy ? policy : model_import::browse_scope_policy;
  const std::vector<fs::path> known = known_roots(roots);
  std::vector<fs::path> reported;
  std::vector<CacheCandidate> out;
  for (const fs::path& given : candidates) {
    if (out.size() >= kMaxScannedCaches) break;
    const fs::path candidate = canonical_or_given(given);
    std::error_code ec;
    // The policy sees the canonical path, so a link is judged by where it leads.
    if (!selectable(judge, candidate) || !fs::exists(candidate, ec)) continue;
    fs::path root;
    // A folder with its own "hub" is the root itself. Otherwise it is taken for the hub: /data/hub
    // leads to /data.
    if (is_dir(hub_subdir(candidate))) {
      root = candidate;
    } else if (is_dir(candidate)) {
      root = candidate.parent_path();
    } else {
      continue;
    }
    root = canonical_or_given(root);
    // The parent chosen above may lie outside what the policy allows even though the candidate
    // passed. With HF_HOME=/x and HF_HUB_CACHE=/x/hub both lead to /x, which is reported once. The
    // lists are matched exactly, which is why both sides were made canonical.
    if (!selectable(judge, root) || listed(known, root) || listed(reported, root)) continue;
    const fs::path hub = hub_subdir(root);
    // The markers beside each repository share its "models--" prefix but are files.
    const std::vector<std::string> names = list_hub_repos(hub);
    const auto repos = static_cast<std::size_t>(std::count_if(
        names.begin(), names.end(), [&](const std::string& name) { return is_dir(hub / name); }));
    if (repos == 0) continue;
    reported.push_back(root);
    out.push_back(CacheCandidate{.path = root.string(),
                                 .repo_count = repos,
                                 .total_gb = gigabytes(dir_tree_bytes(hub)),
                                 .writable = probe_writable(root),
                                 .owner_uid = owner_of(root)});
  }
  return out;
}

}  // namespace velmora::cache
