/*
 * Deletes cached models and unused engine images, to make room or because they have gone unused
 * too long. Both model paths scan a cache root, keep the entries that may go, send them to the
 * controller as candidates, then walk its answer, taking each allowed model out of the local list
 * and deleting it under its target lock. The image path asks the controller nothing: it lists
 * containers, then images, and removes what is old by tag. Scans and file deletions run on the
 * blocking pool while the coroutine waits, and one event after the loop reports that something
 * went.
 */
#include "modules/staging/eviction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/appcontainer/image_use.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/watch.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/registry/images.hpp"
#include "modules/staging/census.hpp"
#include "modules/staging/engine_env.hpp"
#include "modules/staging/models_events.hpp"
#include "util/arith.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEvictionLogTarget = "staging";
constexpr double kBytesPerGb = 1073741824.0;
constexpr std::int64_t kSecondsPerDay = 86400;

using Context = std::shared_ptr<core::ModuleContext>;

using util::saturating_add;

double in_gb(std::uint64_t bytes) { return static_cast<double>(bytes) / kBytesPerGb; }

// An entry whose name does not convert to a repository id goes by its directory name, so it still
// has an id to compare and to lock.
std::string repo_of(const cache::CacheEntry& entry) {
  return cache::repo_id_from_hub_dir(entry.name).value_or(entry.name);
}

// The first entry of `entries` that `matches`, taken out of the list; read on the blocking pool
// (the match reads refs/main).
template <class Match>
util::Task<std::optional<cache::CacheEntry>> take_first(std::vector<cache::CacheEntry>& entries,
                                                        Match matches) {
  // The worker thread reads the caller's list by reference, so the list must stay alive and
  // unchanged until the await below returns.
  auto finding = util::spawn_blocking([&entries, matches]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (matches(entries[i])) return i;
    }
    return std::nullopt;
  });
  const std::optional<std::size_t> found = co_await std::move(finding);
  if (!found) co_return std::nullopt;
  // Moved out before the erase, which would destroy it. Taking it off the list means a model named
  // twice in the advice cannot match the same entry again, and the remaining entries keep their
  // order.
  cache::CacheEntry entry = std::move(entries[*found]);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*found));
  co_return entry;
}

// Deletes one entry with its markers while holding its model-target lock, taken without waiting:
// a model that anybody is writing (a staging, an import, a deletion) is left alone.
util::Task<std::expected<void, std::string>> delete_entry(Context context,
                                                          cache::CacheEntry entry) {
  core::ModuleHost& host = *context->host;
  const std::string repo = repo_of(entry);
  const std::shared_ptr<model_import::ModelTargetLockRegistry> locks =
      host.service_or_default<model_import::ModelTargetLockRegistry>();
  std::shared_ptr<model_import::ModelTargetLock> lock =
      model_import::lock_model_target(*locks, model_import::ModelTarget{repo, false});
  // The guard lives in the coroutine frame, so the lock stays held across the await of the
  // removal. It is declared after the lock it came from and is therefore released before that lock
  // object goes.
  const std::optional<model_import::ModelTargetGuard> held = lock->try_lock();
  if (!held) co_return std::unexpected(std::string("the model is being written"));
  // The hub watcher leaves the deletion to this eviction's own models event.
  const std::shared_ptr<cache::HubWriteRegistry> writes =
      host.service_or_default<cache::HubWriteRegistry>();
  const cache::HubWriteGuard writing = writes->register_hub_write(repo);
  // The path is copied into the job, and an I/O error is turned into text there, so both ways of
  // failing reach the caller as a plain string.
  auto removing = util::spawn_blocking([path = entry.path]() -> std::expected<void, std::string> {
    std::expected<void, util::IoError> removed = cache::remove_repository(path);
    if (!removed) return std::unexpected(removed.error().to_string());
    return {};
  });
  co_return co_await std::move(removing);
}

// Without a revision any state of the repository matches, and refs/main is not read at all.
bool revision_matches(const cache::CacheEntry& entry, const std::optional<std::string>& revision) {
  return !revision || cache::read_main_revision(entry.path) == *revision;
}

// Takes the first of `entries` whose repository is `model` (the id compared with `same_id`, the
// revision, when the controller gives one, with refs/main) out of the list and deletes it; the
// entry when it went. A failed deletion is logged and gives none.
template <class SameId>
util::Task<std::optional<cache::CacheEntry>> evict_allowed(Context context,
                                                           std::vector<cache::CacheEntry>& entries,
                                                           const core::EvictionAllowedModel& model,
                                                           SameId same_id) {
  auto finding = take_first(entries, [&model, same_id](const cache::CacheEntry& entry) {
    // The id is compared first, so refs/main is read only for entries of the right repository.
    return same_id(repo_of(entry), model.hf_repo) && revision_matches(entry, model.revision);
  });
  std::optional<cache::CacheEntry> entry = co_await std::move(finding);
  if (!entry) co_return std::nullopt;
  // A copy is passed on because the path is still needed for the log and the entry for the result.
  auto deleting = delete_entry(context, *entry);
  std::expected<void, std::string> deleted = co_await std::move(deleting);
  if (!deleted) {
    log::warn(kEvictionLogTarget, "failed to evict",
              {{"path", entry->path.string()}, {"error", deleted.error()}});
    // The entry has already left the list, so a model that failed or was busy is not tried again
    // in this run.
    co_return std::nullopt;
  }
  co_return entry;
}

// What the eviction before staging reads of the cache root.
struct RootScan {
  // Covers all scanned entries, including those that may not be evicted, because they count
  // towards the used bytes too.
  std::vector<cache::CacheEntry> entries;
  // Empty when the free space could not be determined, in which case the free-space floor is not
  // applied.
  std::optional<std::uint64_t> usable;
};

// ---- "cmd:evict_stale" ---------------------------------------------------------------------

// A day count of the payload: a whole number that fits 32 bits; anything else counts as absent.
std::uint32_t day_count(const json::Value& payload, std::string_view key) {
  // Zero doubles as "off", since evict_stale runs a half only for a count above 0. A value of
  // 4294967296 is one too large for 32 bits and therefore switches the half off instead of
  // wrapping.
  const json::Value* value = payload.find(key);
  if (value == nullptr) return 0;
  const std::optional<std::uint64_t> days = value->as_u64();
  if (!days || *days > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*days);
}

// Wall-clock time is needed here because the cut-off is compared with file modification times and
// image creation times, which a steady clock could not be measured against.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one half removed; evict_stale adds the two halves together for its answer.
struct Removal {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// The model half: stale models the controller allows, deleted.
util::Task<std::expected<Removal, std::string>> evict_stale_models(Context context,
                                                                   std::int64_t cutoff) {
  auto taking = census_for_deletion(context);
  std::expected<WorkloadCensus, std::string> census = co_await std::move(taking);
  // Without a census nobody can tell which models are in use, so the half ends here with nothing
  // deleted.
  if (!census) co_return std::unexpected(std::move(census.error()));

  struct Stale {
    std::string disk_id;
    std::vector<cache::CacheEntry> entries;
    std::vector<cache::EvictionCandidate> candidates;
  };
  auto scanning = util::spawn_blocking([context, census = std::move(*census), cutoff] {
    const cache::CacheRootSet roots = cache::load_cache_roots(*context);
    Stale stale;
    stale.disk_id = roots.primary.host_path;
    std::vector<cache::CacheEntry> entries =
        cache::scan_cache_entries(cache::hub_subdir(roots.primary.host_path));
    // Each search returns an index relative to the remaining span. With 5 entries and a hit at 1,
    // the entry is kept and the span shrinks to the 3 behind it, so the next index counts from
    // original entry 2.
    std::span<const cache::CacheEntry> rest(entries);
    while (std::optional<std::size_t> next =
               cache::next_stale_entry(rest, roots.eviction.allow_unmanaged, census, cutoff)) {
      stale.entries.push_back(rest[*next]);
      rest = rest.subspan(*next + 1);
    }
    // Sorted before the candidates are built from it, so the controller receives them in order of
    // last use.
    cache::sort_entries_by_last_use(stale.entries);
    stale.candidates = cache::eviction_candidates(stale.entries);
    return stale;
  });
  Stale stale = co_await std::move(scanning);
  Removal removal;
  // Nothing stale means no request to the controller and no event.
  if (stale.entries.empty()) co_return removal;

  // The amount asked for is the size of all stale entries together: this path has no limit to get
  // under, so everything stale is proposed for removal.
  std::uint64_t needed = 0;
  for (const cache::CacheEntry& entry : stale.entries) {
    needed = saturating_add(needed, entry.size_bytes);
  }
  // Only the candidates are handed over. The entries stay here, because the answer names models by
  // repository and revision and has to be matched back to paths.
  auto asking = cache::request_eviction_advice(context, stale.disk_id, in_gb(needed),
                                               std::move(stale.candidates),
                                               cache::eviction_advice_wait(*context));
  const std::vector<core::EvictionAllowedModel> allowed = co_await std::move(asking);
  for (const core::EvictionAllowedModel& model : allowed) {
    // Ids have to match exactly here, whereas evict_before_staging ignores ASCII case.
    auto evicting = evict_allowed(context, stale.entries, model, std::equal_to<>());
    std::optional<cache::CacheEntry> entry = co_await std::move(evicting);
    // One model that could not be deleted does not stop the others, and it is not counted.
    if (!entry) continue;
    ++removal.count;
    removal.bytes = saturating_add(removal.bytes, entry->size_bytes);
    log::info(kEvictionLogTarget, "evicted an unused model",
              {{"path", entry->path.string()}, {"size_bytes", entry->size_bytes}});
  }
  if (removal.count > 0) {
    auto emitting = emit_models_event(context, "evicted");
    co_await std::move(emitting);
  }
  co_return removal;
}

// The result points into `object` and is valid no longer than that. A missing key and a value that
// is not a string both give null.
const std::string* eviction_text_of(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// One image of the engine's listing, as the sweep judges it.
struct ListedImage {
  std::string id;
  std::vector<std::string> tags;
  std::int64_t created = 0;
  std::int64_t size = 0;
};

// Fields that are missing or of the wrong type keep their defaults, so one odd element does not
// spoil the list. Without a readable "Created" the time is 0, and only a use marker can then make
// the image look recent.
std::vector<ListedImage> listed_images(const json::Value::Array& images) {
  std::vector<ListedImage> out;
  for (const json::Value& image : images) {
    ListedImage listed;
    if (const std::string* id = eviction_text_of(image, "Id")) listed.id = *id;
    if (const json::Value* tags = image.find("RepoTags"); tags != nullptr && tags->if_array()) {
      for (const json::Value& tag : *tags->if_array()) {
        if (const std::string* text = tag.if_string()) listed.tags.push_back(*text);
      }
    }
    if (const json::Value* created = image.find("Created")) {
      listed.created = created->as_i64().value_or(0);
    }
    if (const json::Value* size = image.find("Size")) listed.size = size->as_i64().value_or(0);
    out.push_back(std::move(listed));
  }
  return out;
}

// The image half: engine images that no container uses and nobody used since the cut-off,
// removed by their first real tag.
util::Task<std::expected<Removal, std::string>> sweep_engine_images(Context context,
                                                                    std::int64_t cutoff) {
  const docker::EngineAccess access = docker::engine_access(*context->host);
  std::expected<docker::EngineClient, std::string> client = access.open(*context);
  // An engine that cannot be opened fails the command, while the listing failures below are logged
  // and end the sweep with nothing removed.
  if (!client) co_return std::unexpected(std::move(client.error()));
  Removal removal;

  // "all" brings in stopped containers as well; their images would otherwise pass for unused.
  auto listing = client->request_json("GET", "/containers/json", {{"all", "true"}});
  docker::EngineResult<json::Value> containers = co_await std::move(listing);
  // Going on without the container list would make each image look unused, so the sweep stops
  // before it has judged any.
  if (!containers || containers->if_array() == nullptr) {
    log::warn(kEvictionLogTarget, "cannot list containers for the age sweep — removing nothing",
              {{"error", containers ? std::string("the engine's answer is not a list")
                                    : docker::docker_error_text(containers.error())}});
    co_return removal;
  }
  std::set<std::string, std::less<>> used;  // image ids and references alike
  for (const json::Value& container : *containers->if_array()) {
    if (const std::string* id = eviction_text_of(container, "ImageID")) used.insert(*id);
    if (const std::string* image = eviction_text_of(container, "Image")) used.insert(*image);
  }

  auto imaging = client->request_json("GET", "/images/json");
  docker::EngineResult<json::Value> images = co_await std::move(imaging);
  if (!images || images->if_array() == nullptr) {
    log::warn(kEvictionLogTarget, "cannot list images for the age sweep",
              {{"error", images ? std::string("the engine's answer is not a list")
                                : docker::docker_error_text(images.error())}});
    co_return removal;
  }

  // Each unused image's first real tag with its last use: the use marker's time, else creation.
  struct Due {
    std::string tag;
    std::int64_t size = 0;
  };
  // The set is captured by reference and stays in this coroutine's frame until the await returns,
  // while the listing is converted up front and moved into the job.
  auto judging = util::spawn_blocking([listed = listed_images(*images->if_array()), &used,
                                       data_dir = context->runtime_dir, cutoff] {
    std::vector<Due> due;
    for (const ListedImage& image : listed) {
      if (used.contains(image.id)) continue;
      // The id test above misses a container known by its reference alone, so the tags are checked
      // as well. One used tag protects the whole image.
      if (std::ranges::any_of(image.tags, [&](const std::string& t) { return used.contains(t); })) {
        continue;
      }
      const auto real = std::ranges::find_if(image.tags, docker::is_real_image_tag);
      // An image without a real tag is left alone, since removal goes by tag.
      if (real == image.tags.end()) continue;
      std::int64_t last_use = image.created;
      struct stat st {};
      // An existing marker replaces the creation time. With a cut-off of 1000, an image created at
      // 400 whose marker was touched at 1200 is kept; without the marker it would be due.
      if (::stat(docker::image_use_marker_path(data_dir, *real).c_str(), &st) == 0) {
        last_use = st.st_mtim.tv_sec;
      }
      // A last use exactly at the cut-off still counts as recent.
      if (last_use >= cutoff) continue;
      due.push_back(Due{*real, image.size});
    }
    return due;
  });
  const std::vector<Due> due = co_await std::move(judging);

  for (const Due& image : due) {
    auto removing = client->request("DELETE", "/images/" + docker::path_segment(image.tag));
    docker::EngineResult<docker::EngineAnswer> removed = co_await std::move(removing);
    if (!removed) {
      log::warn(kEvictionLogTarget, "could not remove image",
                {{"image", image.tag}, {"error", docker::docker_error_text(removed.error())}});
      // A refusal by the engine costs this image only; its marker stays and the loop goes on.
      continue;
    }
    ++removal.count;
    // A negative size counts as 0. Cast directly, -1 would become the largest 64-bit value and
    // saturate the total.
    removal.bytes = saturating_add(
        removal.bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(image.size, 0)));
    // The marker goes after the image, and a failure to remove it is ignored. Left behind, it
    // would supply the last-use time of a later image with the same tag.
    auto unmarking = util::spawn_blocking(
        [marker = docker::image_use_marker_path(context->runtime_dir, image.tag)] {
          std::error_code ec;
          fs::remove(marker, ec);
        });
    co_await std::move(unmarking);
    log::info(kEvictionLogTarget, "removed an unused engine image",
              {{"image", image.tag}, {"size_bytes", std::max<std::int64_t>(image.size, 0)}});
  }
  // One event covers the whole sweep, and none is sent when nothing went.
  if (removal.count > 0) {
    auto emitting = docker::emit_images_event(access, context);
    co_await std::move(emitting);
  }
  co_return removal;
}

}  // namespace

std::optional<std::uint64_t> gigabytes_limit_bytes(std::optional<double> gb) {
  // Written as a negated comparison so that NaN is rejected along with zero and negative numbers.
  if (!gb || !(*gb > 0)) return std::nullopt;
  const double bytes = *gb * kBytesPerGb;
  // Converting a double beyond the integer's range is undefined behaviour, so large values are
  // capped before the cast. A limit of 1.5 gives 1610612736 bytes.
  if (bytes >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(bytes);
}

// With budget 100, used 90 and incoming 30 the budget is exceeded by 20; with floor 10 and usable
// 25 the floor is missed by 15. The result is 20, not 35, because the same freed bytes serve both
// limits.
std::uint64_t eviction_needed_bytes(std::optional<std::uint64_t> budget,
                                    std::optional<std::uint64_t> floor, std::uint64_t used,
                                    std::optional<std::uint64_t> usable, std::uint64_t incoming) {
  std::uint64_t over_budget = 0;
  if (budget) {
    // The sum saturates, since a wrapped one would look small and hide the excess.
    const std::uint64_t wanted = saturating_add(incoming, used);
    over_budget = wanted > *budget ? wanted - *budget : 0;
  }
  std::uint64_t under_floor = 0;
  if (floor && usable) {
    const std::uint64_t wanted = saturating_add(incoming, *floor);
    under_floor = wanted > *usable ? wanted - *usable : 0;
  }
  return std::max(over_budget, under_floor);
}

util::Task<void> evict_before_staging(Context context, cache::CacheRoot root,
                                      core::EvictionPolicy policy, std::uint64_t incoming,
                                      cache::WorkloadCensus census) {
  const std::optional<std::uint64_t> budget = gigabytes_limit_bytes(root.budget_gb);
  const std::optional<std::uint64_t> floor = gigabytes_limit_bytes(policy.free_space_floor_gb);
  // With neither limit set, the disk is not scanned and the controller not asked.
  if (!budget && !floor) co_return;

  const fs::path root_path = root.host_path;
  auto scanning = util::spawn_blocking([root_path] {
    return RootScan{cache::scan_cache_entries(cache::hub_subdir(root_path)),
                    model_import::usable_disk_bytes(root_path)};
  });
  RootScan scan = co_await std::move(scanning);
  // Summed before the entries are moved into the proposal job below, which leaves the scan's list
  // unusable.
  std::uint64_t used = 0;
  for (const cache::CacheEntry& entry : scan.entries) used = saturating_add(used, entry.size_bytes);
  const std::uint64_t needed = eviction_needed_bytes(budget, floor, used, scan.usable, incoming);
  if (needed == 0) co_return;

  struct Proposal {
    std::vector<cache::CacheEntry> entries;
    std::vector<cache::EvictionCandidate> candidates;
  };
  // The census is borrowed from this coroutine's own parameter, which outlives the await. The
  // lambda is mutable so that it can move entries out of its captured list.
  auto proposing = util::spawn_blocking([entries = std::move(scan.entries), &census,
                                         allow_unmanaged = policy.allow_unmanaged]() mutable {
    Proposal proposal;
    for (cache::CacheEntry& entry : entries) {
      if (!cache::is_repository_entry_name(entry.name)) continue;
      // Unless the policy allows unmanaged models, an entry needs the ownership marker to be
      // proposed. The directory name is tested first, so other entries cost no marker lookup.
      if (!allow_unmanaged && !cache::has_ownership_marker(entry.path)) continue;
      if (cache::entry_in_use(entry, census)) continue;
      proposal.entries.push_back(std::move(entry));
    }
    cache::sort_entries_by_last_use(proposal.entries);
    proposal.candidates = cache::eviction_candidates(proposal.entries);
    return proposal;
  });
  Proposal proposal = co_await std::move(proposing);

  auto asking = cache::request_eviction_advice(context, root_path.string(), in_gb(needed),
                                               std::move(proposal.candidates),
                                               cache::eviction_advice_wait(*context));
  const std::vector<core::EvictionAllowedModel> allowed = co_await std::move(asking);

  std::uint64_t freed = 0;
  bool evicted = false;
  for (const core::EvictionAllowedModel& model : allowed) {
    // Both tests must hold, because the floor can ask for more than the budget does. With budget
    // 100, used 90, incoming 30 and needed 20, evicting 15 leaves 75 + 30 = 105 and the loop goes
    // on; evicting 10 more gives 95 with 25 freed, and it stops.
    const bool within_budget = !budget || *budget >= saturating_add(used, incoming);
    if (within_budget && freed >= needed) break;
    auto evicting = evict_allowed(
        context, proposal.entries, model,
        [](std::string_view a, std::string_view b) { return util::iequals_ascii(a, b); });
    std::optional<cache::CacheEntry> entry = co_await std::move(evicting);
    if (!entry) continue;
    // Clamped at 0, as an unsigned subtraction below zero would wrap to a huge usage and keep the
    // loop evicting.
    used = used > entry->size_bytes ? used - entry->size_bytes : 0;
    freed = saturating_add(freed, entry->size_bytes);
    evicted = true;
    log::info(kEvictionLogTarget, "evicted to reclaim cache space",
              {{"path", entry->path.string()}, {"size_gb", in_gb(entry->size_bytes)}});
  }
  if (evicted) {
    auto emitting = emit_models_event(context, "evicted");
    co_await std::move(emitting);
  }
  // Reached when the allowed models run out first, through too little advice or through deletions
  // that failed.
  if (freed < needed) {
    log::warn(kEvictionLogTarget,
              "cache still over its limit after eviction — no more evictable models, proceeding "
              "anyway",
              {{"needed_gb", in_gb(needed)}, {"freed_gb", in_gb(freed)}});
  }
}

std::int64_t stale_cutoff(std::int64_t now_seconds, std::uint32_t days) {
  const std::int64_t span = static_cast<std::int64_t>(days) * kSecondsPerDay;
  // The bound is moved up by the span instead of subtracting first, because signed overflow is
  // undefined. The largest day count gives a span of about 3.7e14 seconds, which fits easily. For
  // 30 days and now = 1700000000 the result is 1697408000.
  if (now_seconds < std::numeric_limits<std::int64_t>::min() + span) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return now_seconds - span;
}

util::Task<core::ModuleResult> evict_stale(json::Value payload, Context context) {
  const std::uint32_t model_days = day_count(payload, "modelsOlderThanDays");
  const std::uint32_t image_days = day_count(payload, "imagesOlderThanDays");
  // Read once, so both halves measure their age from the same instant.
  const std::int64_t now = now_seconds();
  Removal total;

  if (model_days > 0) {
    auto evicting = evict_stale_models(context, stale_cutoff(now, model_days));
    std::expected<Removal, std::string> models = co_await std::move(evicting);
    // A failure of the model half ends the command before any image is looked at.
    if (!models) co_return std::unexpected(core::ModuleError::failed(std::move(models.error())));
    total = *models;
  }
  // With the process runtime the image half is skipped whatever the payload says, and no engine
  // connection is opened.
  if (image_days > 0 && configured_engine_runtime() != EngineRuntime::kProcess) {
    auto sweeping = sweep_engine_images(context, stale_cutoff(now, image_days));
    std::expected<Removal, std::string> images = co_await std::move(sweeping);
    if (!images) co_return std::unexpected(core::ModuleError::failed(std::move(images.error())));
    total.count += images->count;
    total.bytes = saturating_add(total.bytes, images->bytes);
  }
  // The report is refreshed once, after both halves, and not at all when nothing was removed.
  if (total.count > 0) {
    auto refreshing = cache::refresh_cache_report(context);
    co_await std::move(refreshing);
  }
  co_return json::OJson{{"removed", total.count}, {"freedBytes", total.bytes}};
}

}  // namespace velmora::staging
