// Bringing one model into a model cache of this node: where it goes (the primary cache or the
// shared origin's mounted path), whether a local copy can be reused, and which source fills it (a
// referenced cache, the controller's per-file source plan, or a whole-repository copy of the
// shared origin); every staging that succeeds ends with a weights check, an ownership marker and
// an inventory refresh.
//
// A task of the caller; its blocking work (copies, walks, hashing) runs on the blocking pool.
// Dropping it (a cancelled stage operation) releases everything it holds and leaves the staging
// directories for the next attempt to continue.
#pragma once

#include <expected>
#include <string>

#include "modules/staging/stage_commands.hpp"
#include "util/task.hpp"

namespace velmora::staging {

struct StagedModel {
  std::string host_root;       // the destination root's host path
  std::string container_root;  // the primary root's path inside engine containers
};

util::Task<std::expected<StagedModel, StageFailure>> stage_model(StageModelRequest request);

}  // namespace velmora::staging
