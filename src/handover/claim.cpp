/*
 * Claims a prepared hand-over record for a replacement and later takes the node lock over from the
 * old process. The claim runs under the state lock: it checks the record, creates the claim file
 * and only then records "claimed". The take-over polls for the node lock, moves the descriptor
 * into the shared state, tries the systemd transfer and finally completes the record. A failed
 * transfer is only logged, while a failed completion leaves the consumed flag unset.
 */
#include "handover/claim.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "config.hpp"
#include "handover/systemd.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace velmora::update {
namespace {

constexpr std::string_view kLogTarget = "gpu_velmora_worker::node_lock";

}  // namespace

HandoverResult<void> claim_handover(const std::filesystem::path& dir, const HandoverEnv& env,
                                    std::string_view artifact_sha256) {
  // Held until return, so the record checked here is the one apply_replacement_update rereads
  // below. That function takes no lock itself; update_handover_as_replacement would try to take
  // this one again.
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_checked_handover_record(handover_record_path(dir));
  if (!record) return std::unexpected(std::move(record.error()));

  // A record expiring in the current millisecond still passes, in line with the strict comparison
  // in record_process_alive. Start ticks are compared along with the pid because the kernel reuses
  // pids.
  const bool matches = record->state == HandoverState::Prepared &&
                       record->expires_at_ms >= unix_now_ms() &&
                       record->generation == env.generation && record->token == env.token &&
                       record->old_pid == env.old_pid && record->gateway_port == env.gateway_port &&
                       record->expected_artifact_sha256 == artifact_sha256 &&
                       process_is_same(record->old_pid, record->old_start_ticks);
  if (!matches) {
    return std::unexpected(HandoverError::state(
        "handover authorization does not match the live lock holder and replacement"));
  }

  // A hard link never replaces an existing claim, nor follows a symbolic link planted there.
  auto claim = util::write_file_atomic(handover_claim_path(dir), fmt::format("{}\n", ::getpid()),
                                       {.mode = 0600, .replace_existing = false});
  if (!claim) {
    switch (claim.error().step) {
      case util::WriteStep::kPublish:
        if (claim.error().code == std::errc::file_exists) {
          return std::unexpected(
              HandoverError::state("handover authorization was already claimed"));
        }
        return std::unexpected(handover_io_error("persist handover claim", claim.error().code));
      // Only the directory sync failed, so the claim file already exists. Returning an error would
      // make a second attempt fail as already claimed.
      case util::WriteStep::kSyncDirectory:
        break;
      default:
        return std::unexpected(handover_io_error("persist handover claim", claim.error().code));
    }
  }
  auto claimed = apply_replacement_update(dir, env, HandoverState::Claimed);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return {};
}

TakeOverOptions default_take_over_options() {
  TakeOverOptions options;
  options.runtime_dir = runtime_dir();
  options.exit_process = [](int status) {
    // std::_Exit runs no destructors or atexit handlers and need not write out stdio buffers, so
    // they are flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return options;
}

util::Task<void> take_over_node_lock(std::shared_ptr<core::NodeLockState> state,
                                     std::filesystem::path path) {
  return take_over_node_lock(std::move(state), std::move(path), default_take_over_options());
}

util::Task<void> take_over_node_lock(std::shared_ptr<core::NodeLockState> state,
                                     std::filesystem::path path, TakeOverOptions options) {
  using core::WorkerError;
  for (;;) {
    // Jobs are named locals: GCC 12 destroys a capturing temporary in a co_await expression twice.
    auto open_job = [path] { return core::open_node_lock(path); };
    auto opened = co_await util::spawn_blocking(std::move(open_job));
    if (opened) {
      util::UniqueFd fd;
      {
        // The inner scope releases this mutex before the one of the target state is taken, so the
        // two are not held together.
        std::lock_guard lock(opened->state()->mutex);
        fd = std::move(opened->state()->fd);
      }
      std::lock_guard lock(state->mutex);
      state->fd = std::move(fd);
      break;
    }
    // Only a lock held elsewhere is worth waiting for; other errors would not go away by polling.
    if (opened.error().kind() != WorkerError::Kind::NodeLockHeld) {
      log::error(kLogTarget,
                 "replacement could not acquire the node lock after old generation exit",
                 {{"error", opened.error().to_string()}});
      options.exit_process(70);
      co_return;
    }
    co_await util::sleep_for(options.retry_interval);
  }

  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto transfer_job = [pid] { return transfer_systemd_main_pid(pid); };
  auto transferred = co_await util::spawn_blocking(std::move(transfer_job));
  if (!transferred) {
    log::error(kLogTarget,
               "replacement acquired the node lock but could not refresh systemd MainPID",
               {{"error", transferred.error().to_string()}});
  }

  // "Complete" is accepted from each state between Claimed and Committing, so the old process may
  // exit at any of those points. After an abort request it is refused, and the task ends with the
  // error logged.
  auto complete_job = [dir = options.runtime_dir] {
    return advance_handover_as_replacement(HandoverState::Complete, dir);
  };
  auto completed = co_await util::spawn_blocking(std::move(complete_job));
  if (!completed) {
    log::error(kLogTarget,
               "replacement owns the node lock but could not complete its handover record",
               {{"error", completed.error().to_string()}});
    co_return;
  }
  // Stored before the notification, so that a woken waiter finds the flag already set.
  core::handover_env_consumed().store(true, std::memory_order_release);
  notify_handover_change();
}

}  // namespace velmora::update
