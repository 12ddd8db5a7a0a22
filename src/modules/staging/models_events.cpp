/*
 * Rebuilds the model inventory and reports the difference to the controller. Each entry is reduced
 * to a text key; the inventories from before and after the build are indexed by that key, and a
 * key found on one side only is an addition or a removal. Both inventories are read under the
 * build lock, while the comparison and the sending happen after it is released.
 */
#include "modules/staging/models_events.hpp"

#include <map>
#include <utility>
#include <vector>

#include "module/outbound.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/module_roots.hpp"
#include "util/sync.hpp"

namespace velmora::staging {
namespace {

using EntryMap = std::map<std::string, const json::OJson*>;

// A value of another type is treated like a missing one: a numeric revision gives the fallback.
std::string text_or(const json::OJson& entry, const char* key, std::string fallback) {
  auto it = entry.find(key);
  if (it != entry.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// The map holds pointers into the given vector, which must outlive it unchanged. Of two entries
// with the same key the later one stays.
EntryMap entries_by_key(const std::vector<json::OJson>& entries) {
  EntryMap out;
  for (const json::OJson& entry : entries) {
    if (std::optional<std::string> key = inventory_entry_key(entry)) {
      out.insert_or_assign(std::move(*key), &entry);
    }
  }
  return out;
}

json::OJson removed_record(const json::OJson& entry) {
  json::OJson record = json::OJson::object();
  // Read without a check because only entries taken from entries_by_key come here, and those have
  // a text hfRepo.
  record["hfRepo"] = entry["hfRepo"];
  if (auto it = entry.find("revision"); it != entry.end() && it->is_string()) {
    record["revision"] = *it;
  }
  if (auto it = entry.find("disk"); it != entry.end() && it->is_string()) record["disk"] = *it;
  return record;
}

}  // namespace

std::optional<std::string> inventory_entry_key(const json::OJson& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto repo = entry.find("hfRepo");
  if (repo == entry.end() || !repo->is_string()) return std::nullopt;

  std::string quants;
  if (auto it = entry.find("quants"); it != entry.end() && it->is_array()) {
    // A flag rather than a test for empty text, so that an empty first name still gets its comma:
    // ["", "Q4"] gives ",Q4". Order counts too, so the same names rearranged make a different key.
    bool first = true;
    for (const json::OJson& quant : *it) {
      if (!quant.is_string()) continue;
      if (!first) quants += ',';
      quants += quant.get<std::string>();
      first = false;
    }
  }
  std::string metadata;
  if (auto it = entry.find("privateMetadata"); it != entry.end())
    metadata = json::dump_compact(*it);

  std::string key = repo->get<std::string>();
  for (const std::string& part :
       {text_or(entry, "revision", ""), text_or(entry, "disk", "primary"), quants, metadata}) {
    // Appended as a character, since the literal "\0" would add nothing. The separator is written
    // for empty parts as well, which keeps every part in its place: repo "a/b" alone gives "a/b",
    // "", "primary", "" and "".
    key += '\0';
    key += part;
  }
  return key;
}

util::Task<void> emit_models_event(std::shared_ptr<core::ModuleContext> context,
                                   std::string reason) {
  if (!context || !context->host) co_return;
  std::shared_ptr<core::ModuleHost> host = context->host;

  auto loading = util::spawn_blocking([context] { return cache::load_cache_roots(*context); });
  cache::CacheRootSet roots = co_await std::move(loading);

  // Declared outside the locked block because the maps below point into their entries.
  cache::ModelInventory before;
  cache::ModelInventory after;
  {
    std::shared_ptr<cache::ModelInventorySlot> slot =
        host->service_or_default<cache::ModelInventorySlot>();
    auto locking = slot->build_lock().lock();
    util::AsyncMutex::Guard guard = co_await std::move(locking);
    // Must be read under the lock and before the build, which replaces what the slot holds; read
    // earlier, it could miss another build's result and report that build's changes again.
    before = slot->read();
    auto building = cache::build_model_inventory(host, std::move(roots));
    co_await std::move(building);
    after = slot->read();
  }

  const EntryMap before_keys = entries_by_key(before.entries);
  const EntryMap after_keys = entries_by_key(after.entries);
  json::OJson added = json::OJson::array();
  // An entry whose revision changed has a new key, so it shows up both here and among the removed.
  for (const auto& [key, entry] : after_keys) {
    if (!before_keys.contains(key)) added.push_back(*entry);
  }
  json::OJson removed = json::OJson::array();
  for (const auto& [key, entry] : before_keys) {
    if (!after_keys.contains(key)) removed.push_back(removed_record(*entry));
  }
  if (added.empty() && removed.empty() && before.truncated == after.truncated) co_return;
  // Has to run before added is moved into the payload and reason after it. Other reasons pass
  // unchanged.
  if (reason == "external" && added.empty()) reason = "removed";

  json::OJson payload = json::OJson::object();
  payload["nodeId"] = context->node_id;
  if (!added.empty()) payload["added"] = std::move(added);
  if (!removed.empty()) payload["removed"] = std::move(removed);
  payload["reason"] = std::move(reason);
  payload["truncated"] = after.truncated;
  core::send_worker_event(context->outbound,
                          core::worker_message("worker:models_event", std::move(payload)));
}

}  // namespace velmora::staging
