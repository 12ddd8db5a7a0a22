// The import task of one operation: re-examines the source the operator approved, brings the
// selected units into the primary hub repository by repository (found there, moved, or staged
// by link or copy and published), retries a move that an earlier attempt interrupted, and turns
// what happened into the import's result.
//
// Runs on the runtime; every file walk, copy and move runs on the blocking pool. One import runs
// per module instance (the registry admits one), so it meets other writers of the cache only at
// the model target locks and the disk reservations.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "module.hpp"
#include "modules/model_import/operation.hpp"
#include "modules/model_import/publish.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::model_import {

struct FailedRepository {
  std::string hf_repo;
  std::string reason;

  friend bool operator==(const FailedRepository&, const FailedRepository&) = default;
};

// {"operationId","status","published","failed","summary"}: status "completed" without failures,
// "partial" with failures and something published or present, "failed" otherwise.
json::OJson build_import_result(const std::string& operation_id,
                                const std::vector<PublishedRepository>& published,
                                const std::vector<FailedRepository>& failed);

// The engine: the result, or the failure of the whole import.
util::Task<std::expected<json::OJson, ImportError>> run_import_engine(
    std::shared_ptr<core::ModuleContext> context, std::shared_ptr<ImportOperation> operation);

// The task of one import: runs the engine, ends the operation's activity, publishes the outcome
// to every waiter and takes the operation out of `registry` (only this very operation).
util::Task<void> run_model_import_command(std::shared_ptr<core::ModuleContext> context,
                                          std::shared_ptr<ImportOperation> operation,
                                          std::shared_ptr<ImportOperationRegistry> registry);

}  // namespace velmora::model_import
