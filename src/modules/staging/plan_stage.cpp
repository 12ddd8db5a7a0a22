#include "modules/staging/plan_stage.hpp"

#include "modules/cache/layout.hpp"

namespace velmora::staging {

std::expected<void, std::string> check_source_plan(const std::optional<std::string>&,
                                                   const ModelSourcePlan&) {
  return std::unexpected(std::string("source plan staging is not built yet"));
}

std::filesystem::path plan_staging_dir(const std::filesystem::path& hub_dir,
                                       std::string_view repo_id, std::string_view revision) {
  return hub_dir / ".staging-tmp" / cache::hub_repo_dir_name(repo_id) / std::string(revision);
}

util::Task<std::expected<ModelSourceKind, StageError>> stage_plan_files(PlanStaging) {
  co_return std::unexpected(
      StageError::message(StageErrorKind::kUnusableSource, "source plan staging is not built yet"));
}

}  // namespace velmora::staging
