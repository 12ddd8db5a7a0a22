// The stage operation commands of the staging module: "cmd:stage_resources",
// "cmd:cancel_stage_resources", "cmd:list_stage_operations", "cmd:update_stage_limits" and
// "cmd:extend_stage_sources", over the host's StageOperationRegistry (operation.hpp).
//
// Every handler takes its payload already read into its record (the module's command table binds
// it) and runs the checks that follow reading itself, at the point its command fixes. Handlers are
// called from command tasks of the runtime, any number at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "module.hpp"
#include "module/host.hpp"
#include "modules/staging/payloads.hpp"
#include "util/task.hpp"

namespace velmora::staging {

struct StageOperation;

// What stage_model gets of one stage operation.
struct StageModelRequest {
  std::shared_ptr<core::ModuleContext> context;
  ModelRef model;
  std::optional<std::string> hf_token;
  std::string operation_id;
  std::optional<ModelSourcePlan> source_plan;
  // The operation's limiter, connection budget, extra sources and transfer state.
  std::shared_ptr<StageOperation> operation;
  bool direct_download = false;
  TargetStorage target_storage = TargetStorage::kPrimary;
};

// A staging step's failure: its text and, when it has one, its failure kind, which the command
// passes on unchanged.
struct StageFailure {
  std::string message;
  std::optional<std::uint8_t> kind;
};

using StageModelFn =
    std::function<util::Task<std::expected<void, StageFailure>>(StageModelRequest request)>;
// The image to run, or the failure's text.
using StageEngineImageFn = std::function<util::Task<std::expected<std::string, std::string>>(
    std::shared_ptr<core::ModuleContext> context, StageEngine engine,
    std::optional<std::string> operation_id)>;

// What a stage operation runs, as a host service, so that a test can script the job. The default
// jobs are stage_model (stage_model.hpp) and stage_engine_image (image.hpp).
struct StagingJobs {
  StageModelFn stage_model;
  StageEngineImageFn stage_engine_image;
};

// The host's jobs: the provided service, else the defaults. Any thread.
StagingJobs staging_jobs(core::ModuleHost& host);

// Refuses a primary cache that cannot take a model at all, with P its host path:
// "Models cache \"P\" does not exist. Configure a cache folder on the controller.",
// "Models cache \"P\" is not readable by the worker." or
// "Models cache \"P\" has no usable space. GPU Velmora keeps 100 MiB free for the OS.".
// Blocks on the file system.
std::expected<void, std::string> check_primary_cache_ready(const core::ModuleContext& context);

util::Task<core::ModuleResult> stage_resources(StageResourcesPayload payload,
                                               std::shared_ptr<core::ModuleContext> context);
util::Task<core::ModuleResult> cancel_stage_resources(StageControlCommand command,
                                                      std::shared_ptr<core::ModuleContext> context);
// Never fails; the payload is ignored.
core::ModuleResult list_stage_operations(const core::ModuleContext& context);
util::Task<core::ModuleResult> update_stage_limits(StageOperationLimits limits,
                                                   std::shared_ptr<core::ModuleContext> context);
core::ModuleResult extend_stage_sources(ExtendStageSourcesPayload payload,
                                        const core::ModuleContext& context);

}  // namespace velmora::staging
