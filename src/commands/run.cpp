#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "commands/commands.hpp"
#include "handover.hpp"
#include "handover/claim.hpp"
#include "handover/store.hpp"
#include "lib.hpp"
#include "modules/selfupdate/marker.hpp"
#include "modules/selfupdate/swap.hpp"
#include "node_lock.hpp"
#include "worker.hpp"

namespace velmora::core {
namespace {

using LockResult = std::expected<NodeLock, WorkerError>;

// A replacement started while the old process holds the lock: claims the prepared hand-over
// record under the hand-over state lock. Blocks on file I/O.
std::expected<void, WorkerError> claim_as_replacement(const std::filesystem::path& lock_path,
                                                      const update::HandoverEnv& env) {
  auto info = build_info();
  if (!info) return std::unexpected(std::move(info.error()));
  auto claimed = update::claim_handover(update::runtime_dir(), env, info->artifact_sha256);
  if (!claimed) {
    return std::unexpected(WorkerError::node_lock_unavailable(
        lock_path.string(), update::box_handover_error(claimed.error())));
  }
  return {};
}

void release_node_lock(NodeLock lock) { (void)lock; }

}  // namespace

util::Task<CommandOutcome> run_command(std::span<const std::string>, int& exit_status_override) {
  const std::optional<update::HandoverEnv> handover = update::read_handover_env();
  const std::filesystem::path path = node_lock_path();

  auto open_job = [path] { return open_node_lock(path); };
  LockResult opened = co_await util::spawn_blocking(std::move(open_job));

  std::optional<NodeLock> lock;
  if (!handover) {
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    lock.emplace(std::move(*opened));
  } else if (opened) {
    // Nobody held the lock, so there is no old process to take over from; let go of it at once.
    release_node_lock(std::move(*opened));
    co_return std::unexpected(WorkerError::node_lock_unavailable(
        path.string(), "handover replacement started without a live lock holder"));
  } else if (opened.error().kind() != WorkerError::Kind::NodeLockHeld) {
    co_return std::unexpected(std::move(opened.error()));
  } else {
    const update::HandoverEnv env = *handover;
    auto claim_job = [path, env] { return claim_as_replacement(path, env); };
    std::expected<void, WorkerError> claimed = co_await util::spawn_blocking(std::move(claim_job));
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    lock.emplace(NodeLock::pending(path));
    std::shared_ptr<NodeLockState> state = lock->state();
    util::spawn(update::take_over_node_lock(state, path), "node lock take-over");
  }

  // Only the lock's outright owner may clean: a replacement starts while the old process runs.
  auto rollback_job = [sweep = !handover] {
    if (sweep) {
      if (auto exe = update::current_exe_path()) update::remove_swap_leftovers(*exe);
    }
    return update::rollback_crash_looping_update();
  };
  const update::CrashLoopVerdict verdict = co_await util::spawn_blocking(std::move(rollback_job));
  if (!verdict.go_on) {
    exit_status_override = 70;
    co_return CommandOutcome{};
  }
  if (verdict.probation_stamp) {
    util::spawn(update::mark_update_stable(*verdict.probation_stamp,
                                           std::filesystem::path(update::kUpdateMarkerPath),
                                           update_probation()),
                "update probation");
  }

  CommandOutcome outcome = co_await run_worker();
  // The node lock is released when `lock` goes out of scope, after the worker has stopped.
  co_return outcome;
}

}  // namespace velmora::core
