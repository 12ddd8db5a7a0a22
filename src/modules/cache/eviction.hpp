// Eviction candidates and the controller's advice on them. The worker never decides alone which
// cached models go: it scans a hub into entries, proposes those it may remove, and asks the
// controller ("worker:eviction_advice_request") which of them may go. Silence, a dropped request
// or any other failure is an empty answer, on which nothing is evicted.
//
// The scans, the candidates and the in-use test block on the file system (run them on the
// blocking pool); request_eviction_advice is a task of the runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "module/requests.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::cache {

inline constexpr std::size_t kMaxEvictionCandidates = 512;
inline constexpr std::chrono::seconds kEvictionAdviceWait{15};

// How long the evictions of a host wait for the controller's advice (a host service; tests
// shorten it).
struct EvictionSettings {
  std::chrono::steady_clock::duration advice_wait = kEvictionAdviceWait;
};

// One text per running workload the worker manages (its command line and environment), in the
// order the runtime lists them. Only ever searched for substrings.
using WorkloadCensus = std::vector<std::string>;

// Whether a running workload uses the repository: a census text holds the id ("org/name") or its
// hub directory name ("models--org--name"), as case-sensitive substrings.
bool repo_in_reference_list(std::string_view repo_id, std::span<const std::string> census);

// One repository directory of a hub.
struct CacheEntry {
  std::string name;            // "models--..."
  std::filesystem::path path;  // the directory
  std::uint64_t size_bytes = 0;
  std::int64_t last_used = 0;  // modification time, whole seconds since the epoch (links followed)
};

// Whether a hub entry named "models--..." is a repository: the markers beside a repository
// ("<name>.vlmr.lock", "<name>.vlmr.manifest.ok", its ".tmp") and the staging directories of
// copies in progress ("<name>.staging-tmp...") share its prefix but are none.
bool is_repository_entry_name(std::string_view name);

// Every "models--" entry of `hub` whose metadata reads, in directory order, with its size
// (dir_usage_bytes); empty when the hub cannot be listed. Markers are left out (they are part of
// their repository, never one of their own); staging directories stay, as the space they hold is
// in use, but they are never stale and never candidates.
std::vector<CacheEntry> scan_cache_entries(const std::filesystem::path& hub);

// Whether a workload of the census uses the entry: its directory name, or the repository id read
// from that name, occurs in a census text.
bool entry_in_use(const CacheEntry& entry, std::span<const std::string> census);

// The first entry of `entries` that is stale: owned by this worker (or `allow_unmanaged`), used
// by no workload of the census, last used strictly before `cutoff` (seconds since the epoch).
// None when no entry is.
std::optional<std::size_t> next_stale_entry(std::span<const CacheEntry> entries,
                                            bool allow_unmanaged,
                                            std::span<const std::string> census,
                                            std::int64_t cutoff);

// Stable sorts: by last use, oldest first; by name, byte order.
void sort_entries_by_last_use(std::vector<CacheEntry>& entries);
void sort_entries_by_name(std::vector<CacheEntry>& entries);

// One model proposed to the controller.
struct EvictionCandidate {
  std::string hf_repo;
  std::optional<std::string> revision;  // refs/main; absent without one
  double size_gb = 0;                   // bytes / 2^30, not rounded
  std::int64_t last_used_at = 0;
  bool owned = false;

  bool operator==(const EvictionCandidate&) const = default;
};

// {"hfRepo", "revision"?, "sizeGb", "lastUsedAt", "owned"}.
json::OJson eviction_candidate_json(const EvictionCandidate& candidate);

// The candidates of the entries, in the order given, at most kMaxEvictionCandidates; an entry
// whose name yields no repository id is passed over.
std::vector<EvictionCandidate> eviction_candidates(std::span<const CacheEntry> entries);

// "{node}-{ms since the epoch, 0 before it}-{n}", n a process-wide counter from 1: two requests
// in the same millisecond still differ.
std::string eviction_request_id(std::string_view node_id,
                                std::chrono::system_clock::time_point now);

// {"requestId", "diskId", "neededGb", "candidates"}.
json::OJson eviction_advice_payload(std::string_view request_id, std::string_view disk_id,
                                    double needed_gb,
                                    std::span<const EvictionCandidate> candidates);

// Asks the controller through the context's host which candidates may go and waits up to `wait`.
// The answer's list as the controller ordered it; empty on time-out, when the request could not
// be queued, or without a host. Never fails.
util::Task<std::vector<core::EvictionAllowedModel>> request_eviction_advice(
    std::shared_ptr<core::ModuleContext> context, std::string disk_id, double needed_gb,
    std::vector<EvictionCandidate> candidates, std::chrono::steady_clock::duration wait);

// The host's EvictionSettings wait, else kEvictionAdviceWait.
std::chrono::steady_clock::duration eviction_advice_wait(const core::ModuleContext& context);

}  // namespace velmora::cache
