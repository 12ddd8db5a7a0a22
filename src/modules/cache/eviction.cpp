/*
 * Scans a model hub into entries, picks stale ones or turns them into candidates, and asks the
 * controller which candidates may go; nothing here deletes anything. Entries from
 * scan_cache_entries can be sorted, then go either to next_stale_entry, which tests them against
 * the workload census, or to eviction_candidates, whose result feeds request_eviction_advice. The
 * scan keeps staging directories, so both of those consumers filter them out again through
 * is_repository_entry_name. The only state kept between calls is the counter behind the request
 * ids.
 */
#include "modules/cache/eviction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "util/text.hpp"

namespace velmora::cache {

namespace fs = std::filesystem;

namespace {

constexpr double kBytesPerGb = 1073741824.0;

// An empty needle is found in every text, so it counts as in use whenever the census has at least
// one text.
bool contains(std::span<const std::string> census, std::string_view needle) {
  return std::ranges::any_of(
      census, [needle](const std::string& text) { return text.find(needle) != text.npos; });
}

}  // namespace

// Plain substring search errs towards keeping: a workload naming "org/model-large" also protects
// "org/model".
bool repo_in_reference_list(std::string_view repo_id, std::span<const std::string> census) {
  return contains(census, repo_id) || contains(census, hub_repo_dir_name(repo_id));
}

namespace {

bool is_marker_name(std::string_view name) {
  return name.ends_with(".vlmr.lock") || name.ends_with(".vlmr.manifest.ok") ||
         name.ends_with(".vlmr.manifest.ok.tmp");
}

}  // namespace

// The suffix is searched for anywhere in the name, not just at its end, because a resumable copy
// appends "-<revision>" after it.
bool is_repository_entry_name(std::string_view name) {
  return !is_marker_name(name) && name.find(kStagingSuffix) == std::string_view::npos;
}

std::vector<CacheEntry> scan_cache_entries(const fs::path& hub) {
  std::vector<CacheEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(hub, ec);
  // The error_code overloads keep a failed listing from throwing; an error part way ends the loop
  // and the entries gathered so far are returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = util::utf8_lossy(it->path().filename().native());
    if (!name.starts_with("models--") || is_marker_name(name)) continue;
    struct stat st {};
    // stat follows links, so a dangling link is skipped here, as is an entry that vanished since
    // it was listed.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    entries.push_back(CacheEntry{
        .name = std::move(name),
        .path = it->path(),
        .size_bytes = dir_usage_bytes(it->path()),
        .last_used = static_cast<std::int64_t>(st.st_mtim.tv_sec),
    });
  }
  return entries;
}

bool entry_in_use(const CacheEntry& entry, std::span<const std::string> census) {
  // The directory name is tested as well as the id it encodes: a workload may name the model
  // either way, and an id read back from a name holding "--" need not be the one it was made of.
  if (contains(census, entry.name)) return true;
  // A name that yields no id is judged by the directory name test above alone.
  const std::optional<std::string> id = repo_id_from_hub_dir(entry.name);
  return id && repo_in_reference_list(*id, census);
}

std::optional<std::size_t> next_stale_entry(std::span<const CacheEntry> entries,
                                            bool allow_unmanaged,
                                            std::span<const std::string> census,
                                            std::int64_t cutoff) {
  // The tests on the entry itself come first, so the ownership marker and the census are consulted
  // only for old entries. With a cutoff of 1000, a last use of 999 can be stale and 1000 cannot.
  // The first match in the given order wins, so the oldest is found first only if the caller has
  // sorted by last use.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CacheEntry& entry = entries[i];
    if (entry.last_used >= cutoff || !is_repository_entry_name(entry.name)) continue;
    if (!allow_unmanaged && !has_ownership_marker(entry.path)) continue;
    if (entry_in_use(entry, census)) continue;
    return i;
  }
  return std::nullopt;
}

// Entries with the same whole second keep their earlier order, so sorting by name beforehand makes
// ties come out by name.
void sort_entries_by_last_use(std::vector<CacheEntry>& entries) {
  std::ranges::stable_sort(entries, {}, &CacheEntry::last_used);
}

void sort_entries_by_name(std::vector<CacheEntry>& entries) {
  std::ranges::stable_sort(entries, {}, &CacheEntry::name);
}

json::OJson eviction_candidate_json(const EvictionCandidate& candidate) {
  json::OJson out = json::OJson::object();
  out["hfRepo"] = candidate.hf_repo;
  if (candidate.revision) out["revision"] = *candidate.revision;
  out["sizeGb"] = candidate.size_gb;
  out["lastUsedAt"] = candidate.last_used_at;
  out["owned"] = candidate.owned;
  return out;
}

std::vector<EvictionCandidate> eviction_candidates(std::span<const CacheEntry> entries) {
  std::vector<EvictionCandidate> candidates;
  for (const CacheEntry& entry : entries) {
    // Only accepted candidates count towards the cap, and the order of the entries decides who is
    // cut: of 600 usable entries the last 88 are dropped.
    if (candidates.size() >= kMaxEvictionCandidates) break;
    if (!is_repository_entry_name(entry.name)) continue;
    std::optional<std::string> id = repo_id_from_hub_dir(entry.name);
    if (!id) continue;
    candidates.push_back(EvictionCandidate{
        .hf_repo = std::move(*id),
        .revision = read_main_revision(entry.path),
        .size_gb = static_cast<double>(entry.size_bytes) / kBytesPerGb,
        .last_used_at = entry.last_used,
        .owned = has_ownership_marker(entry.path),
    });
  }
  return candidates;
}

std::string eviction_request_id(std::string_view node_id,
                                std::chrono::system_clock::time_point now) {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough, since the atomic increment alone makes each number distinct and no
  // other data is published through it. The first call for node "n1" at 1500 ms gives "n1-1500-1".
  const std::uint64_t sequence = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("{}-{}-{}", node_id, millis < 0 ? 0 : millis, sequence);
}

json::OJson eviction_advice_payload(std::string_view request_id, std::string_view disk_id,
                                    double needed_gb,
                                    std::span<const EvictionCandidate> candidates) {
  json::OJson list = json::OJson::array();
  for (const EvictionCandidate& candidate : candidates) {
    list.push_back(eviction_candidate_json(candidate));
  }
  json::OJson payload = json::OJson::object();
  payload["requestId"] = request_id;
  payload["diskId"] = disk_id;
  payload["neededGb"] = needed_gb;
  payload["candidates"] = std::move(list);
  return payload;
}

// Parameters are taken by value so that the coroutine frame owns them across the suspension.
util::Task<std::vector<core::EvictionAllowedModel>> request_eviction_advice(
    std::shared_ptr<core::ModuleContext> context, std::string disk_id, double needed_gb,
    std::vector<EvictionCandidate> candidates, std::chrono::steady_clock::duration wait) {
  if (!context || !context->host) co_return std::vector<core::EvictionAllowedModel>{};
  // Both callbacks own what they capture and borrow nothing from this frame; the id maker reads
  // the clock when it is called, not here.
  core::ControllerRequests::PayloadBuilder payload =
      [disk_id = std::move(disk_id), needed_gb,
       candidates = std::move(candidates)](const std::string& request_id) {
        return eviction_advice_payload(request_id, disk_id, needed_gb, candidates);
      };
  core::ControllerRequests::IdMaker make_id = [node_id = context->node_id] {
    return eviction_request_id(node_id, std::chrono::system_clock::now());
  };
  auto asking = context->host->ask<core::CmdEvictionAdviceResponsePayload>(
      core::kEvictionAdvice, std::move(payload), wait, {}, std::move(make_id));
  std::expected<core::CmdEvictionAdviceResponsePayload, core::AskError> answer =
      co_await std::move(asking);
  // The error is dropped, so a caller cannot tell a failed request from an answer that allows
  // nothing.
  if (!answer) co_return std::vector<core::EvictionAllowedModel>{};
  co_return std::move(answer->allowed);
}

std::chrono::steady_clock::duration eviction_advice_wait(const core::ModuleContext& context) {
  if (context.host) {
    if (auto settings = context.host->service<EvictionSettings>()) return settings->advice_wait;
  }
  return kEvictionAdviceWait;
}

}  // namespace velmora::cache
