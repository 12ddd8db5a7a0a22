#include "modules/staging/stage_commands.hpp"

// Placeholder bodies so the module builds while the stage operations are written.
namespace velmora::staging {

namespace {
core::ModuleError not_yet() { return core::ModuleError::failed("stage operations are not built"); }
}  // namespace

StagingJobs staging_jobs(core::ModuleHost& host) {
  if (auto provided = host.service<StagingJobs>()) return *provided;
  return {};
}

std::expected<void, std::string> check_primary_cache_ready(const core::ModuleContext&) {
  return {};
}

util::Task<core::ModuleResult> stage_resources(StageResourcesPayload,
                                               std::shared_ptr<core::ModuleContext>) {
  co_return std::unexpected(not_yet());
}
util::Task<core::ModuleResult> cancel_stage_resources(StageControlCommand,
                                                      std::shared_ptr<core::ModuleContext>) {
  co_return std::unexpected(not_yet());
}
core::ModuleResult list_stage_operations(const core::ModuleContext&) {
  return json::OJson{{"operations", json::OJson::array()}};
}
util::Task<core::ModuleResult> update_stage_limits(StageOperationLimits,
                                                   std::shared_ptr<core::ModuleContext>) {
  co_return std::unexpected(not_yet());
}
core::ModuleResult extend_stage_sources(ExtendStageSourcesPayload, const core::ModuleContext&) {
  return std::unexpected(not_yet());
}

}  // namespace velmora::staging
