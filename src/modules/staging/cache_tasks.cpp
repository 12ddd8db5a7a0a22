#include "modules/staging/cache_tasks.hpp"

namespace velmora::staging {

util::Task<void> watch_model_hub(std::shared_ptr<core::ModuleContext> context) {
  (void)context;
  co_return;
}

util::Task<void> report_cache_status(std::shared_ptr<core::ModuleContext> context) {
  (void)context;
  co_return;
}

util::Task<std::expected<void, std::string>> reap_previous_process_workloads(
    std::shared_ptr<core::ModuleContext> context) {
  (void)context;
  co_return std::expected<void, std::string>{};
}

std::vector<util::TaskHandle<void>> start_staging_module(
    std::shared_ptr<core::ModuleContext> context) {
  (void)context;
  return {};
}

}  // namespace velmora::staging
