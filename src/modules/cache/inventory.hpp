// The model inventory: the repositories of the node's cache roots with their revision, size,
// private metadata and GGUF quantisation groups, followed (when the manifest asks for it) by the
// models of the shared origin. The latest build is kept in a host service, the
// ModelInventorySlot, which the controller session, the inventory command and the models events
// read.
//
// Builds never fail: what cannot be read contributes nothing and a shared origin that cannot be
// listed is logged and left out. The directory walks of a build run on the blocking pool; the
// free functions that touch the disk block on it (call them from the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "module/host.hpp"
#include "modules/cache/origin/mod.hpp"
#include "modules/cache/roots.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace re2 {
class RE2;
}

namespace velmora::cache {

inline constexpr std::size_t kMaxInventoryEntries = 512;
inline constexpr std::size_t kMaxQuantGroups = 32;
// How long an NFS origin's model listing is reused by later builds.
inline constexpr std::chrono::seconds kOriginListingTtl{60};

// One GGUF quantisation group of a repository: the files of one model (its shards, or a single
// file) in one snapshot.
struct QuantSelection {
  std::string group_key;
  std::string label;
  // Relative to the snapshot, "/"-separated, ascending.
  std::vector<std::string> files;
  std::uint64_t weight_bytes = 0;  // saturates
  std::string revision;            // the snapshot folder the files were found in

  bool operator==(const QuantSelection&) const = default;
};

// One repository of the inventory. A private repository ("vlmr/") carries its metadata; the
// quantisation lists are present only when the repository has GGUF groups, and never for the
// shared origin's models.
struct InventoryEntry {
  std::string hf_repo;
  std::optional<std::string> revision;  // written as null when absent
  double size_gb = 0;
  std::uint64_t size_bytes = 0;
  std::string disk;  // "primary", "extra" or "shared"
  std::optional<json::OJson> private_metadata;
  std::optional<std::vector<std::string>> quants;
  std::optional<std::vector<QuantSelection>> quant_selections;
};

struct ModelInventory {
  // Objects with hfRepo, revision, sizeGb, sizeBytes, disk and, where they apply,
  // privateMetadata, quants and quantSelections, in that order.
  std::vector<json::OJson> entries;
  std::string digest;
  bool truncated = false;
};

// The latest inventory and the lock that serialises builds (a host service, empty until the first
// build). Thread-safe; the slot's mutex is held only for a copy.
class ModelInventorySlot {
 public:
  ModelInventory read() const;
  void store(ModelInventory inventory);
  // Held across a whole build by collect_model_inventory and by every other builder (the models
  // events), so two builds never interleave.
  util::AsyncMutex& build_lock() { return build_lock_; }

 private:
  mutable std::mutex mu_;
  ModelInventory inventory_;
  util::AsyncMutex build_lock_;
};

// The last successful model listing of an NFS origin (a host service), so that inventories built
// in quick succession do not walk the NFS server each time. Thread-safe.
class OriginListingCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  OriginListingCache();
  // A cache that reads the time from `now` (tests step it).
  explicit OriginListingCache(Clock now);

  // The first `limit` cached models, when the cache holds `key`, is at most 60 s old and its
  // listing covers `limit`: it was asked for at least as many, or it came back shorter than it
  // was asked for (so it holds the whole origin).
  std::optional<std::vector<SharedOriginModel>> lookup(const std::string& key,
                                                       std::size_t limit) const;
  void store(std::string key, std::vector<SharedOriginModel> models, std::size_t limit);
  // The next build lists the origin afresh (after this worker changed it).
  void forget();

 private:
  Clock now_;
  mutable std::mutex mu_;
  std::optional<std::string> key_;
  std::chrono::steady_clock::time_point stored_at_{};
  std::vector<SharedOriginModel> models_;
  std::size_t limit_ = 0;
};

// How a build lists the shared origin; list_origin_models unless a test hands it another.
using OriginModelLister =
    std::function<util::Task<std::expected<std::vector<SharedOriginModel>, std::string>>(
        core::SharedOrigin, std::size_t)>;

// Builds the inventory of `roots` and replaces the host's ModelInventorySlot with it. Does not take
// the build lock (collect_model_inventory does). Must run on the runtime (it uses the blocking
// pool).
util::Task<void> build_model_inventory(std::shared_ptr<core::ModuleHost> host, CacheRootSet roots,
                                       OriginModelLister list_origin = {});

// build_model_inventory under the slot's build lock.
util::Task<void> collect_model_inventory(std::shared_ptr<core::ModuleHost> host, CacheRootSet roots,
                                         OriginModelLister list_origin = {});

// A copy of the host's latest inventory (empty before the first build).
ModelInventory read_model_inventory(core::ModuleHost& host);

// The quantisation groups of a repository folder: its main snapshot first, then the other
// snapshots by name; a group key already found in an earlier snapshot ignores later ones. Groups
// ascending by weight bytes (ties by label), at most 32.
std::vector<QuantSelection> find_gguf_files(const std::filesystem::path& repo_dir);

// GGUF weight files under `dir` (links followed, "mmproj" projector files left out), as relative
// paths under `prefix`, in directory order. A linked directory that is already on the path being
// walked is not entered again, so a link cycle ends the walk; one directory reached through two
// links is listed under both.
std::vector<std::string> list_gguf_weight_files(
    const std::filesystem::path& dir, const std::optional<std::string>& prefix = std::nullopt);

// The quantisation label pattern (compiled once; case-insensitive; capture 1 is the label).
const re2::RE2& gguf_quant_pattern();

// The label of a GGUF file name (the part after the last "/"): its ".gguf" (or ".GGUF") suffix
// removed, then the first capture of the pattern's last match, or the stripped name without one.
std::string gguf_quant_label(std::string_view file);

// Order-independent digest of inventory entries (16 hexadecimal digits).
std::string inventory_digest(const std::vector<json::OJson>& entries);

}  // namespace velmora::cache

template <>
struct velmora::json::Record<velmora::cache::QuantSelection> {
  using T = velmora::cache::QuantSelection;
  static constexpr std::string_view kName = "QuantSelection";
  static constexpr auto kFields = std::make_tuple(
      field("groupKey", &T::group_key), field("label", &T::label), field("files", &T::files),
      field("weightBytes", &T::weight_bytes), field("revision", &T::revision));
};

template <>
struct velmora::json::Record<velmora::cache::InventoryEntry> {
  using T = velmora::cache::InventoryEntry;
  static constexpr std::string_view kName = "InventoryEntry";
  static constexpr auto kFields = std::make_tuple(
      field("hfRepo", &T::hf_repo), field("revision", &T::revision), field("sizeGb", &T::size_gb),
      field("sizeBytes", &T::size_bytes), field("disk", &T::disk),
      field("privateMetadata", &T::private_metadata, kSkipIfNone),
      field("quants", &T::quants, kSkipIfNone),
      field("quantSelections", &T::quant_selections, kSkipIfNone));
};
