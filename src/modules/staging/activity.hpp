// Node-level "worker:activity" records of staging phases, and the weights check a staged model
// passes before it is used or published.
//
// The activity senders only build a record and offer it to the session's outbound channel: they
// never wait and never fail (a full channel drops the record with a warning). They are callable
// from any thread. verify_staged_weights is a task on the runtime; its hashing runs on the
// blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "module.hpp"
#include "modules/weights/weights.hpp"
#include "util/task.hpp"

namespace velmora::cache {
class TransferCancelState;
}  // namespace velmora::cache

namespace velmora::staging {

inline constexpr std::string_view kStagingModelPhase = "staging_model";
inline constexpr std::string_view kPullingImagePhase = "pulling_image";
inline constexpr std::string_view kLaunchingPhase = "launching";

// Phase "staging_model" reports {kind "model", name `repo_id`, detail `label`}, "pulling_image"
// {kind "image", name `image_ref`, detail `label`}; any other phase clears the activity (null),
// keeping the operation id when one is given.
void emit_stage_activity(const core::ModuleContext& context, std::string_view phase,
                         std::optional<std::string_view> label, std::string_view repo_id,
                         std::string_view image_ref,
                         std::optional<std::string_view> operation_id = std::nullopt);

// The node's activity is over: no operation id, activity null.
void emit_activity_cleared(const core::ModuleContext& context);

// Checks the model in the hub repository directory `repo_dir` against `manifest`.
//
// Without a manifest a private model ("vlmr/" prefix) is refused and any other model passes
// without a file being touched. Otherwise the files are read from the snapshot that refs/main
// names when that snapshot directory exists, else from `repo_dir` itself; the verification
// marker lies beside `repo_dir`. The "verifying weights" phase goes to the operation's progress
// when `operation_id` is given, else out as a stage activity. With `transfer` the check counts
// as one of that operation's transfers until the hashing has ended (an aborted caller does not
// end it early), is refused once the operation was cancelled, and stops when it is cancelled
// meanwhile. A blocking job that cannot be run is reported as kTaskFailure. `trusted`: digests
// the staging computed while the files arrived (cache::VerifyControl::trusted).
util::Task<std::expected<void, cache::WeightsVerifyError>> verify_staged_weights(
    std::shared_ptr<const core::ModuleContext> context, std::string repo_id,
    std::optional<cache::WeightsManifest> manifest, std::filesystem::path repo_dir,
    std::optional<std::string> operation_id, std::shared_ptr<cache::TransferCancelState> transfer,
    bool force, std::shared_ptr<const cache::TrustedDigests> trusted = nullptr);

}  // namespace velmora::staging
