// The cache deletion commands and the unowned-model audit. A local deletion takes the workload
// census first and deletes nothing that a running workload references, nothing this worker does
// not own (the audit's own deletion aside) and nothing while another writer holds the model.
#pragma once

#include <memory>

#include "module.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// "cmd:list_unowned_models": {"models": [...], "totalGb"}.
util::Task<core::ModuleResult> list_unowned_models(json::Value payload,
                                                   std::shared_ptr<core::ModuleContext> context);
// "cmd:delete_unowned_model" {"path"}.
util::Task<core::ModuleResult> delete_unowned_model(json::Value payload,
                                                    std::shared_ptr<core::ModuleContext> context);
// "cmd:delete_cached_model" {"repoId"}.
util::Task<core::ModuleResult> delete_cached_model(json::Value payload,
                                                   std::shared_ptr<core::ModuleContext> context);
// "cmd:delete_cached_model_files" {"repoId", "groupKey"}.
util::Task<core::ModuleResult> delete_cached_model_files(
    json::Value payload, std::shared_ptr<core::ModuleContext> context);
// "cmd:delete_origin_model" {"repoId"}.
util::Task<core::ModuleResult> delete_origin_model(json::Value payload,
                                                   std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::staging
