// The "worker:models_event": after anything that may have changed the cached models (a staging,
// an eviction, a deletion, an outside change to the hub, an import), the inventory is rebuilt
// and the controller is told only what appeared and what disappeared since the previous build.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "module.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// What identifies an inventory entry for the comparison: hfRepo, revision ("" when missing or not
// text), disk ("primary" when missing or not text), the quants joined with "," ("" without them)
// and the compact JSON of privateMetadata ("" without it), joined by NUL characters. Sizes are
// left out on purpose, so a repository that only grew or shrank is not reported. None for an
// entry without a text hfRepo: such an entry takes no part in the comparison.
std::optional<std::string> inventory_entry_key(const json::OJson& entry);

// Rebuilds the model inventory and offers one "worker:models_event" {nodeId, added, removed,
// reason, truncated} for the difference with the inventory it replaced; added and removed are
// left out when empty, and no event goes out when neither has anything and the truncated flag
// is unchanged. "external" without anything added is reported as "removed". The read, build and
// second read hold the inventory's build lock, so no other build slips between them; the event is
// offered without waiting and lost, with the channel's warning, when the channel is full. Never
// fails. Run it on the runtime (the roots and the build use the blocking pool).
util::Task<void> emit_models_event(std::shared_ptr<core::ModuleContext> context,
                                   std::string reason);

}  // namespace velmora::staging
