/*
 * Walks the node's cache roots and turns each complete repository into a JSON entry, with its GGUF
 * files gathered into quantisation groups by name. scan_local_roots does this on the blocking
 * pool; build_model_inventory then appends the shared origin's models while there is room, digests
 * the entries and stores the result in the host's ModelInventorySlot, from which readers take
 * copies. NFS listings pass through OriginListingCache, a second host service shared between
 * builds. Whoever calls build_model_inventory directly has to hold the slot's build lock, as
 * collect_model_inventory does. The grouping goes by file names and sizes, not by file contents.
 */
#include "modules/cache/inventory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include <re2/re2.h>

#include "modules/cache/dir_scan.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/private_metadata.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "gpu_velmora_worker::modules::cache";
constexpr std::string_view kPrivatePrefix = "vlmr/";
// A label has to stand between separators or at an end of the name: "Model-Q4_K_M" holds "Q4_K_M",
// while "faq4" holds none because its "q4" follows a letter.
constexpr std::string_view kQuantPattern =
    R"((?i)(?:^|[-_.])((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$))";

// Subtracts before comparing, so the test itself cannot wrap: with a two below the maximum and b =
// 3, 3 > 2 gives the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

using DirId = std::pair<dev_t, ino_t>;

// One hit of a walk. The size travels with the path, so grouping needs no second metadata call.
struct WeightFile {
  std::string path;        // relative
  std::uint64_t size = 0;  // links followed
};

// Ends with ".gguf" and does not begin with "mmproj" (multimodal projectors), in any case.
bool is_weight_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".gguf";
  constexpr std::string_view kProjector = "mmproj";
  // The length test has to come first: on a shorter name the subtraction would wrap and substr
  // would throw. The substr for the projector prefix needs no such test, since it stops at the end
  // of the name.
  return name.size() >= kSuffix.size() &&
         util::iequals_ascii(name.substr(name.size() - kSuffix.size()), kSuffix) &&
         !util::iequals_ascii(name.substr(0, kProjector.size()), kProjector);
}

// The weight files below the open directory `dir_fd`, whose own id is the last of `ancestors`
// (the directories from the walk's start down to it): a linked directory found among them would
// start the same walk over, so it is skipped. Entries are taken with their metadata following
// links; only those the listing cannot settle cost a metadata call: a regular file whose name
// is not a weight file's is left out whatever its metadata says.
void collect_weight_files(int dir_fd, const std::optional<std::string>& prefix,
                          std::set<DirId>& ancestors, std::vector<WeightFile>& out) {
  scan_dir(dir_fd, [&](const ScannedEntry& entry) {
    const std::string_view name = entry.name;
    const bool weight_name = is_weight_file_name(name);
    if (entry.type == DT_REG && !weight_name) return;
    struct stat st {};
    // Follows links, so a link counts as what it points to; a dangling link fails here and is left
    // out.
    if (::fstatat(dir_fd, entry.name, &st, 0) != 0) return;
    std::string relative = prefix ? *prefix + "/" + std::string(name) : std::string(name);
    if (S_ISDIR(st.st_mode)) {
      // Inode numbers are unique only within one filesystem, hence the device beside it.
      const DirId id{st.st_dev, st.st_ino};
      if (!ancestors.insert(id).second) return;
      // This descriptor stays open while the levels below are walked, so descriptor use grows with
      // the depth of nesting.
      const util::UniqueFd sub = open_dir_at(dir_fd, entry.name, true);
      if (sub) collect_weight_files(sub.get(), relative, ancestors, out);
      // Runs even if the directory could not be opened, so the set keeps to the current path.
      // Without it, a second link to the same directory elsewhere in the tree would be mistaken
      // for a cycle.
      ancestors.erase(id);
    } else if (S_ISREG(st.st_mode) && weight_name) {
      out.push_back(WeightFile{std::move(relative), static_cast<std::uint64_t>(st.st_size)});
    }
  });
}

// list_gguf_weight_files of `name` under `at` (AT_FDCWD for a path), with the files' sizes.
std::vector<WeightFile> weight_files_at(int at, const char* name,
                                        const std::optional<std::string>& prefix) {
  std::vector<WeightFile> out;
  const util::UniqueFd fd = open_dir_at(at, name, true);
  if (!fd) return out;
  std::set<DirId> ancestors;
  struct stat st {};
  // Seeds the set with the start, so a link back to it is refused at once. If fstat fails the walk
  // still ends: such a link is entered once, which records the id, and refused the next time.
  if (::fstat(fd.get(), &st) == 0) ancestors.insert({st.st_dev, st.st_ino});
  collect_weight_files(fd.get(), prefix, ancestors, out);
  return out;
}

// Snapshot folder names (links followed): the main revision first, the others ascending.
std::vector<std::string> ordered_snapshots(int snapshots_fd,
                                           const std::optional<std::string>& main_revision) {
  std::vector<std::string> names;
  scan_dir(snapshots_fd, [&](const ScannedEntry& entry) {
    bool directory = entry.type == DT_DIR;
    // A link, or an entry whose type the filesystem does not report, needs a metadata call to tell
    // whether it leads to a directory.
    if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
      struct stat st {};
      directory = ::fstatat(snapshots_fd, entry.name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (directory) names.emplace_back(entry.name);
  });
  // The scan yields directory order; sorting makes the choice between snapshots in quant_groups
  // repeatable.
  std::sort(names.begin(), names.end());
  if (main_revision) {
    auto main = std::find(names.begin(), names.end(), *main_revision);
    // Moves one element and keeps the rest in order: a, b, c with main revision b becomes b, a, c.
    // A main revision with no folder leaves the order as sorted.
    if (main != names.end()) std::rotate(names.begin(), main, main + 1);
  }
  return names;
}

// find_gguf_files of a repository whose main revision is known.
std::vector<QuantSelection> quant_groups(const fs::path& repo_dir,
                                         const std::optional<std::string>& main_revision) {
  std::vector<QuantSelection> groups;
  const fs::path snapshots_dir = repo_dir / "snapshots";
  const util::UniqueFd snapshots_fd = open_dir_at(AT_FDCWD, snapshots_dir.c_str(), true);
  if (!snapshots_fd) return groups;
  // Order matters here: the first snapshot to show a group key owns that group.
  for (const std::string& snapshot : ordered_snapshots(snapshots_fd.get(), main_revision)) {
    for (WeightFile& file : weight_files_at(snapshots_fd.get(), snapshot.c_str(), std::nullopt)) {
      // Shards of one model share a key: "m-00001-of-00002.gguf" and "m-00002-of-00002.gguf" both
      // give "m.gguf". The key keeps the folder part, so equal names in two folders stay apart.
      std::string key = split_gguf_shard_name(file.path);
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const QuantSelection& g) { return g.group_key == key; });
      if (group != groups.end()) {
        // The group belongs to an earlier snapshot. Adding this file would mix two revisions and
        // count the model's weight twice.
        if (group->revision != snapshot) continue;
        if (std::find(group->files.begin(), group->files.end(), file.path) != group->files.end()) {
          continue;
        }
        group->files.push_back(std::move(file.path));
        group->weight_bytes = add_saturating(group->weight_bytes, file.size);
        continue;
      }
      // Taken from the first file met for the group, and before file.path is moved into the
      // selection below.
      std::string label = gguf_quant_label(file.path);
      groups.push_back(QuantSelection{
          std::move(key), std::move(label), {std::move(file.path)}, file.size, snapshot});
    }
  }
  // Files came in directory order; sorted, shard 00001 stands before 00002.
  for (QuantSelection& group : groups) std::sort(group.files.begin(), group.files.end());
  std::stable_sort(groups.begin(), groups.end(),
                   [](const QuantSelection& a, const QuantSelection& b) {
                     if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
                     return a.label < b.label;
                   });
  // Has to follow the sort: with the lightest groups in front, the cut drops the heaviest ones.
  if (groups.size() > kMaxQuantGroups) groups.resize(kMaxQuantGroups);
  return groups;
}

// Turns one repository into its JSON object, for local and shared models alike. Without groups
// both quant fields stay unset, and their keys are then left out of the object.
json::OJson inventory_entry(std::string hf_repo, std::optional<std::string> revision,
                            std::uint64_t size_bytes, std::string disk,
                            std::optional<json::OJson> private_metadata,
                            std::vector<QuantSelection> groups = {}) {
  InventoryEntry entry{std::move(hf_repo), std::move(revision), gigabytes(size_bytes),
                       size_bytes,         std::move(disk),     std::move(private_metadata)};
  if (!groups.empty()) {
    entry.quants.emplace();
    // The keys are copied before the groups are moved away on the next line, so quants and
    // quant_selections have the same order.
    for (const QuantSelection& group : groups) entry.quants->push_back(group.group_key);
    entry.quant_selections = std::move(groups);
  }
  return json::to_json(entry);
}

struct LocalInventory {
  std::vector<json::OJson> entries;
  bool truncated = false;
};

// Hub repositories of the primary root, then of the referenced roots; stops (truncated) when a
// 513th valid repository shows up.
LocalInventory scan_local_roots(const CacheRootSet& roots) {
  // This order is also the order of the entries. Nothing merges duplicates: a repository held in
  // two roots gives an entry for each.
  std::vector<std::pair<std::string, std::string_view>> dirs;
  dirs.emplace_back(roots.primary.host_path, "primary");
  for (const std::string& path : roots.referenced_paths) dirs.emplace_back(path, "extra");

  LocalInventory out;
  for (const auto& [root, disk] : dirs) {
    const fs::path hub = hub_subdir(root);
    std::vector<std::string> names = list_hub_repos(hub);
    // Sorted so that neither the entry order nor the choice of repositories kept at the limit
    // depends on directory order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const fs::path repo_dir = hub / name;
      // has_main_snapshot, keeping the revision it read: refs/ is read once per repository.
      std::optional<std::string> revision = read_main_revision(repo_dir);
      std::error_code ec;
      // A ref alone does not make a repository usable; the snapshot folder it names must exist
      // too.
      if (!revision || !fs::is_directory(repo_dir / "snapshots" / *revision, ec)) continue;
      // Tested before the entry is built, so a full inventory does not pay for another tree walk.
      // Exactly 512 repositories leave truncated false.
      if (out.entries.size() >= kMaxInventoryEntries) {
        out.truncated = true;
        return out;
      }
      std::optional<std::string> repo_id = repo_id_from_hub_dir(name);
      if (!repo_id) continue;
      std::optional<json::OJson> metadata;
      if (repo_id->starts_with(kPrivatePrefix)) {
        if (!revision) continue;
        std::optional<PrivateModelMetadata> record =
            read_private_metadata(repo_dir, *repo_id, *revision);
        // A private repository without a metadata record is left out altogether rather than listed
        // as an ordinary one.
        if (!record) continue;
        metadata = private_metadata_value(*record);
      }
      // dir_tree_bytes does not follow links found inside the repository, while quant_groups does.
      // A snapshot link to a blob thus adds nothing to the repository's size, yet gives its group
      // the blob's full weight.
      json::OJson entry =
          inventory_entry(std::move(*repo_id), revision, dir_tree_bytes(repo_dir),
                          std::string(disk), std::move(metadata), quant_groups(repo_dir, revision));
      out.entries.push_back(std::move(entry));
    }
  }
  return out;
}

// The origin's models for a build that holds `held` entries: asks for one more than the room
// left, so that an overflow shows. NFS listings are cached; a failure is logged and gives none.
util::Task<std::vector<SharedOriginModel>> shared_origin_models(
    std::shared_ptr<core::ModuleHost> host, core::SharedOrigin origin, std::size_t held,
    OriginModelLister list_origin) {
  // With 500 entries held this is 13 for 12 free places, and a 13th model reveals the overflow.
  // held must not exceed 512; the caller's entries are capped there.
  const std::size_t limit = kMaxInventoryEntries + 1 - held;
  const std::string key = nfs_origin_url(origin);
  const bool cached = std::holds_alternative<core::NfsOrigin>(origin);
  std::shared_ptr<OriginListingCache> cache;
  if (cached) {
    cache = host->service_or_default<OriginListingCache>();
    if (auto hit = cache->lookup(key, limit)) co_return std::move(*hit);
  }
  auto listing = list_origin(origin, limit);
  std::expected<std::vector<SharedOriginModel>, std::string> models = co_await std::move(listing);
  if (!models) {
    log::warn(kLogTarget, "shared origin inventory unavailable",
              {{"origin", key}, {"error", models.error()}});
    co_return std::vector<SharedOriginModel>{};
  }
  // Reached only on success, so a failed listing is tried again by the next build. The limit is
  // kept with the models because lookup needs it to tell a full listing from a cut one.
  if (cached) cache->store(key, *models, limit);
  co_return std::move(*models);
}

}  // namespace

ModelInventory ModelInventorySlot::read() const {
  std::lock_guard lock(mu_);
  return inventory_;
}

void ModelInventorySlot::store(ModelInventory inventory) {
  std::lock_guard lock(mu_);
  inventory_ = std::move(inventory);
}

// A steady clock does not jump when the system time is set, so the age of a listing stays right.
OriginListingCache::OriginListingCache() : OriginListingCache(std::chrono::steady_clock::now) {}

OriginListingCache::OriginListingCache(Clock now) : now_(std::move(now)) {}

std::optional<std::vector<SharedOriginModel>> OriginListingCache::lookup(const std::string& key,
                                                                         std::size_t limit) const {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // An unset key_ equals no string, so a new or forgotten cache misses here. An age of exactly 60
  // s still hits.
  if (key_ != key || now - stored_at_ > kOriginListingTtl) return std::nullopt;
  // A listing asked for 10 that returned 10 may have been cut, so a request for 13 misses. Had it
  // returned 4, those would be the whole origin and would answer the request.
  if (limit_ < limit && models_.size() >= limit_) return std::nullopt;
  const std::size_t count = std::min(limit, models_.size());
  return std::vector<SharedOriginModel>(models_.begin(), models_.begin() + count);
}

void OriginListingCache::store(std::string key, std::vector<SharedOriginModel> models,
                               std::size_t limit) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // Replaces the previous listing whatever its key, so one origin is remembered at a time.
  key_ = std::move(key);
  stored_at_ = now;
  models_ = std::move(models);
  limit_ = limit;
}

void OriginListingCache::forget() {
  std::lock_guard lock(mu_);
  key_.reset();
  models_.clear();
  limit_ = 0;
}

util::Task<void> build_model_inventory(std::shared_ptr<core::ModuleHost> host, CacheRootSet roots,
                                       OriginModelLister list_origin) {
  if (!list_origin) list_origin = list_origin_models;
  // Captures a copy: the scan runs on another thread, and roots is still needed here afterwards.
  auto scanning = util::spawn_blocking([roots] { return scan_local_roots(roots); });
  LocalInventory local = co_await std::move(scanning);

  ModelInventory inventory;
  inventory.entries = std::move(local.entries);
  inventory.truncated = local.truncated;
  // A truncated local scan means the inventory is already full, so the origin is not asked at all.
  if (!inventory.truncated && roots.shared_origin && roots.shared_origin_inventory) {
    auto listing = shared_origin_models(host, *roots.shared_origin, inventory.entries.size(),
                                        std::move(list_origin));
    std::vector<SharedOriginModel> models = co_await std::move(listing);
    for (SharedOriginModel& model : models) {
      // Being here with 512 entries means at least one more model was listed, which is what
      // truncated reports.
      if (inventory.entries.size() >= kMaxInventoryEntries) {
        inventory.truncated = true;
        break;
      }
      // The same rule as for local repositories: no private entry without its metadata.
      if (model.hf_repo.starts_with(kPrivatePrefix) && !model.private_metadata) continue;
      inventory.entries.push_back(inventory_entry(std::move(model.hf_repo), model.revision,
                                                  model.size_bytes, "shared",
                                                  std::move(model.private_metadata)));
    }
  }
  // Needs the final entries, and has to come before the inventory is moved into the slot.
  inventory.digest = inventory_digest(inventory.entries);
  host->service_or_default<ModelInventorySlot>()->store(std::move(inventory));
}

util::Task<void> collect_model_inventory(std::shared_ptr<core::ModuleHost> host, CacheRootSet roots,
                                         OriginModelLister list_origin) {
  // Declared before the guard, so this reference outlives it and the mutex still exists when the
  // guard unlocks.
  std::shared_ptr<ModelInventorySlot> slot = host->service_or_default<ModelInventorySlot>();
  auto locking = slot->build_lock().lock();
  // Lives in the coroutine frame until the end, so the lock covers the scan, the origin listing
  // and the store.
  util::AsyncMutex::Guard guard = co_await std::move(locking);
  auto building = build_model_inventory(std::move(host), std::move(roots), std::move(list_origin));
  co_await std::move(building);
}

ModelInventory read_model_inventory(core::ModuleHost& host) {
  return host.service_or_default<ModelInventorySlot>()->read();
}

std::vector<QuantSelection> find_gguf_files(const fs::path& repo_dir) {
  // Without a readable main revision the groups are still found, with the snapshots taken in plain
  // name order.
  return quant_groups(repo_dir, read_main_revision(repo_dir));
}

std::vector<std::string> list_gguf_weight_files(const fs::path& dir,
                                                const std::optional<std::string>& prefix) {
  std::vector<std::string> out;
  // A folder that cannot be opened gives an empty list, the same as one without weight files.
  for (WeightFile& file : weight_files_at(AT_FDCWD, dir.c_str(), prefix)) {
    out.push_back(std::move(file.path));
  }
  return out;
}

const re2::RE2& gguf_quant_pattern() {
  static const re2::RE2 pattern{re2::StringPiece(kQuantPattern.data(), kQuantPattern.size())};
  return pattern;
}

std::string gguf_quant_label(std::string_view file) {
  // With no slash rfind returns npos, and adding 1 wraps to 0, which keeps the whole name.
  std::string_view name = file.substr(file.rfind('/') + 1);
  if (name.ends_with(".gguf")) {
    name.remove_suffix(5);
  } else if (name.ends_with(".GGUF")) {
    name.remove_suffix(5);
  }
  const re2::RE2& pattern = gguf_quant_pattern();
  const re2::StringPiece text(name.data(), name.size());
  re2::StringPiece match[2];
  std::optional<std::string_view> label;
  std::size_t start = 0;
  // Matches do not overlap: the separator a match ends with cannot start the next one.
  while (start <= text.size() &&
         pattern.Match(text, start, text.size(), re2::RE2::UNANCHORED, match, 2)) {
    // Each later match overwrites the earlier one: "F16-Model-Q8_0" first gives "F16", then
    // "Q8_0", which stays.
    label = std::string_view(match[1].data(), match[1].size());
    const std::size_t end =
        static_cast<std::size_t>(match[0].data() - text.data()) + match[0].size();
    // The next search has to begin further on, or the loop would find the same match for ever.
    start = end > start ? end : start + 1;
  }
  return std::string(label.value_or(name));
}

std::string inventory_digest(const std::vector<json::OJson>& entries) {
  auto text_of = [](const json::OJson& entry, const char* key, std::string_view fallback) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
  };
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const json::OJson& entry : entries) {
    if (!entry.is_object()) {
      // Exactly the line an empty object would give: no repository, no revision, the default disk,
      // no quants and no metadata.
      lines.emplace_back("@@primary@@");
      continue;
    }
    std::string quants;
    if (auto it = entry.find("quants"); it != entry.end() && it->is_array()) {
      for (const json::OJson& quant : *it) {
        if (!quants.empty()) quants += ",";
        quants += quant.is_string() ? quant.get<std::string>() : json::dump_compact(quant);
      }
    }
    std::string metadata;
    if (auto it = entry.find("privateMetadata"); it != entry.end()) {
      metadata = json::dump_compact(*it);
    }
    // An entry without a disk counts as primary; one whose disk is not a string gives an empty
    // field.
    const std::string disk = entry.contains("disk") ? text_of(entry, "disk", "") : "primary";
    // Sizes and quantSelections do not enter the line, so a change in them alone leaves the digest
    // as it was. A null revision reads as empty.
    lines.push_back(text_of(entry, "hfRepo", "") + "@" + text_of(entry, "revision", "") + "@" +
                    disk + "@" + quants + "@" + metadata);
  }
  // Sorting the lines is what makes the digest independent of the entry order.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += lines[i];
  }
  return util::fnv1a64_hex(joined);
}

}  // namespace velmora::cache
