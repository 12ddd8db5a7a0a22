/*
 * Runs the apply subcommand: the blocking work happens in a job off the coroutine, which reports
 * back through one result holding the outcome and whether a rollback ended the run. The steps go
 * from the rollback check through loading the manifest to applying the container, and the first
 * failure ends them.
 */
#include <exception>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "handover.hpp"
#include "modules/appcontainer/apply.hpp"
#include "modules/manifest.hpp"
#include "modules/selfupdate/marker.hpp"
#include "util/text.hpp"

namespace velmora::core {
namespace {

struct ApplyResult {
  CommandOutcome outcome;
  bool rolled_back = false;
};

ApplyResult apply_manifest() {
  // Stops before the manifest is read. The outcome is a success with the flag set, so no error is
  // printed and the exit status becomes 70.
  if (!update::rollback_crash_looping_update().go_on) return {{}, true};
  auto manifest = load_manifest(manifest_path());
  if (!manifest) {
    return {std::unexpected(
        WorkerError::config(fmt::format("cannot read manifest: {}", manifest.error().message)))};
  }
  if (trim_white_space(manifest->image).empty()) {
    return {std::unexpected(WorkerError::config(
        "manifest declares no app container — this is a worker node, nothing to apply"))};
  }
  auto report = docker::run_app_container_apply(*manifest, manifest_path(), update::runtime_dir());
  if (!report) return {std::unexpected(WorkerError::config(std::move(report.error())))};
  write_out(stdout, json::dump_compact(*report) + "\n");
  return {};
}

}  // namespace

util::Task<CommandOutcome> apply_command(std::span<const std::string>, int& exit_status_override) {
  // A named job and awaitable: GCC 12 mishandles temporaries inside a co_await expression.
  auto job = []() -> ApplyResult {
    // Turns an exception into an ordinary command error inside the job, so it takes the same
    // reporting path as the others.
    try {
      return apply_manifest();
    } catch (const std::exception& e) {
      return {std::unexpected(WorkerError::config(fmt::format("apply failed: {}", e.what())))};
    }
  };
  auto applying = util::spawn_blocking(std::move(job));
  ApplyResult result = co_await std::move(applying);
  if (result.rolled_back) exit_status_override = 70;
  co_return std::move(result.outcome);
}

}  // namespace velmora::core
