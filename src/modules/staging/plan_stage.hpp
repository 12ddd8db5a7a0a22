// Staging a model file by file from the controller's per-file source plan: the plan is checked,
// the files not yet in the snapshot are fetched into a private staging directory (continuing
// partial files), at most three at a time, each over its own sources, and the whole set is then
// published into the cache as one snapshot.
//
// Runs inside the staging task; the fetches are polled by it, not spawned, so dropping the task
// drops them and leaves the staging directory for the next attempt.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "module.hpp"
#include "modules/manifest.hpp"
#include "modules/staging/peer/file.hpp"
#include "modules/staging/source_plan.hpp"
#include "modules/staging/stage_errors.hpp"
#include "util/task.hpp"

namespace velmora::staging {

struct StageOperation;

inline constexpr std::size_t kPlanParallelFetches = 3;

// Checks the plan before anything touches the disk, stopping at the first violation: "a per-file
// source plan requires an exact model revision", "source plan contains no files", "source plan
// revision must be a 40- or 64-character hexadecimal value", "invalid source plan file path:
// expected a canonical relative path", "source plan repeats file <path>", "source plan file
// <path> has no sources", "source plan file <path> has an invalid <algorithm> digest".
std::expected<void, std::string> check_source_plan(const std::optional<std::string>& revision,
                                                   const ModelSourcePlan& plan);

// <hub_dir>/.staging-tmp/<repository dir>/<revision>.
std::filesystem::path plan_staging_dir(const std::filesystem::path& hub_dir,
                                       std::string_view repo_id, std::string_view revision);

// One file's fetch as the staging runs it.
using PlanFileFetcher =
    std::function<util::Task<std::expected<FetchedModelFile, StageError>>(ModelFileFetch fetch)>;

struct PlanStaging {
  std::filesystem::path hub_dir;    // H, the destination's hub directory
  std::filesystem::path model_dir;  // M = H/<repository dir>
  std::string repo_id;
  std::optional<std::string> revision;  // the model's
  ModelSourcePlan plan;
  std::optional<std::string> hf_token;
  std::optional<std::string> operation_id;
  // The stage operation's handles; none for a launch recipe's staging.
  std::shared_ptr<StageOperation> operation;
  // Only when the origin listing found the repository.
  std::optional<core::SharedOrigin> origin;
  std::shared_ptr<core::ModuleContext> context;
  // Collects the digests of the fetched files for the weights check after publication; none: not
  // kept.
  std::shared_ptr<cache::TrustedDigests> trusted;
  // Handed to every fetch (tests shorten them).
  cache::NfsLimits nfs_limits{};
  cache::StripedReadTuning stripe{};
  ChunkPlanConfig chunks{};
  // Replaces fetch_model_file when set (tests that watch the fetch order and failures).
  PlanFileFetcher fetch;
};

// The kind of source that delivered most ("origin", "peer" or "upstream"), or why the staging
// failed: a plan check's text (a message without failure kind), "build peer transfer client:
// ...", "create per-file staging directory: ...", a refused disk reservation (failure kind 10),
// the first failing file's error ("Model transfer cancelled by the operator" once the operation
// is cancelled), or the publication's text. After a publication the staging directory is gone;
// after a failure it stays for the next attempt to continue.
util::Task<std::expected<ModelSourceKind, StageError>> stage_plan_files(PlanStaging staging);

}  // namespace velmora::staging
