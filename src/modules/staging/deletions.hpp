// The cache deletion commands and the unowned-model audit. A local deletion takes the workload
// census first and deletes nothing that a running workload references, nothing this worker does
// not own (the audit's own deletion aside) and nothing while another writer holds the model.
//
// Each local deletion holds the model target lock of ("primary", repository) from its checks to
// its reply, so a staging, import or purge of the same model waits for it (and it for them), and
// registers the repository as being written so the hub watcher leaves the disappearance to the
// deletion's own models event. File-system work runs on the blocking pool; removals never follow
// a link out of the tree they remove.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "module.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// False unless `repo_id` is private ("vlmr/..."); then true when refs/main names no revision or
// the private metadata of that revision cannot be read. Blocks on the file system.
bool private_identity_invalid(const std::filesystem::path& repo_dir, std::string_view repo_id);

// {"path", "freedGb"}.
json::OJson freed_space_reply(const std::filesystem::path& path, double freed_gb);

// What every successful local deletion does last: the models event ("removed"), then the disk
// status and readiness recomputed and published. Never fails.
util::Task<void> after_deletion_refresh(std::shared_ptr<core::ModuleContext> context);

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
// "cmd:delete_origin_model" {"repoId"}: {"deleted", "origin"}. No census and no ownership check:
// the shared origin belongs to the cluster, not to this node.
util::Task<core::ModuleResult> delete_origin_model(json::Value payload,
                                                   std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::staging
