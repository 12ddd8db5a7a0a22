/*
 * Takes an old worker generation through giving way to its replacement child: wait for the
 * controller's authorization, drain the gateway to zero streams, mark the record Committing, then
 * pass on systemd's MainPID and exit. The record on disk is how the driver learns of the
 * controller's decisions, so each wait polls it or the child process or both. A failure on the way
 * leads into one recovery step, which either stops the child and rolls the update back, or, after
 * an operator abort, rolls back and lets the child run on. A separate task later waits for the
 * aborted child to exit, removes the record and reports completion. File work and the stopping of
 * the child block, so the coroutines hand them to the blocking pool.
 */
#include "modules/selfupdate/handover_driver.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "handover.hpp"
#include "handover/systemd.hpp"
#include "modules/selfupdate/marker.hpp"
#include "modules/selfupdate/swap.hpp"
#include "util/exit.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace velmora::update {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDriverLogTarget = "gpu_velmora_worker::modules::selfupdate::handover";
// How often a replacement being stopped is looked at.
constexpr std::chrono::milliseconds kStopPoll{20};

// What a phase says when its replacement child ends or can no longer be watched.
struct ChildTexts {
  // Put before the child's exit status text when the child has ended.
  std::string_view exited;
  // Put before the wait error when the child's status cannot be read.
  std::string_view unobservable;
};

constexpr ChildTexts kAuthorizationChild{"replacement worker exited before proxy quorum",
                                         "cannot wait for replacement worker"};
constexpr ChildTexts kDrainChild{"replacement worker exited during inference drain",
                                 "cannot monitor replacement worker during inference drain"};
constexpr ChildTexts kHandoffChild{"replacement worker exited before systemd handoff",
                                   "cannot monitor replacement worker before systemd handoff"};

// Cast to the unsigned type in which the record's old_pid is compared.
std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The step is raised to at least 1 ms, so a poll setting of zero cannot turn the loops into busy
// spinning, and the result is capped at the deadline. With 5 ms left, a step of 20 ms gives 5 ms
// from now; a step of 0 with 50 ms left gives 1 ms.
Clock::time_point next_poll_deadline(std::chrono::milliseconds step, Clock::time_point deadline) {
  return std::min(Clock::now() + std::max(step, std::chrono::milliseconds(1)), deadline);
}

// The failure of the phase when the replacement has ended (reaping it) or cannot be waited for.
std::optional<HandoverError> replacement_gone(util::ChildProcess& child, const ChildTexts& texts) {
  // There are three outcomes: an error means the child cannot be watched, an empty value means it
  // still runs, and a status means it has ended.
  auto polled = child.try_wait();
  if (!polled) {
    return HandoverError::state(
        fmt::format("{}: {}", texts.unobservable, polled.error().to_string()));
  }
  if (*polled) return HandoverError::state(fmt::format("{}: {}", texts.exited, (*polled)->text()));
  return std::nullopt;
}

// Sleeps `duration` while looking at the replacement every `poll`.
util::Task<std::optional<HandoverError>> pause_watching(util::ChildProcess& child,
                                                        std::chrono::milliseconds duration,
                                                        std::chrono::milliseconds poll,
                                                        ChildTexts texts) {
  const Clock::time_point deadline = Clock::now() + duration;
  for (;;) {
    // The child is looked at before the clock, so an end during the last sleep is still reported,
    // and even a zero duration checks once.
    if (auto gone = replacement_gone(child, texts)) co_return gone;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    auto sleeping = util::sleep_for(next_poll_deadline(poll, deadline) - now);
    co_await std::move(sleeping);
  }
}

// The state of the record, which must still be this generation's: the driver never acts on a
// record that another hand-over put in its place.
util::Task<HandoverResult<HandoverState>> read_own_state(const HandoverDriverContext& context) {
  auto loading = load_handover_record_async(context.record_path);
  HandoverResult<HandoverRecord> record = co_await std::move(loading);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // Both the generation and the old pid must match; a record with the same generation but written
  // for another old process is refused too.
  if (record->generation != context.generation || record->old_pid != own_pid()) {
    co_return std::unexpected(
        HandoverError::state("handover record no longer belongs to the old generation"));
  }
  co_return record->state;
}

// One period of the wait for the controller's drain authorization: success once authorized.
util::Task<HandoverResult<void>> await_drain_authorization(HandoverDriverContext& context,
                                                           const HandoverTimings& timings) {
  // This bounds one period, not the whole wait: the caller logs the timeout and calls again.
  const Clock::time_point deadline = Clock::now() + timings.authorization_period;
  for (;;) {
    if (auto gone = replacement_gone(context.replacement, kAuthorizationChild)) {
      co_return std::unexpected(std::move(*gone));
    }
    auto reading = read_own_state(context);
    HandoverResult<HandoverState> state = co_await std::move(reading);
    if (!state) co_return std::unexpected(std::move(state.error()));
    switch (*state) {
      // These states come before the authorization, so they just mean another poll.
      case HandoverState::Prepared:
      case HandoverState::Claimed:
      case HandoverState::ReplacementReady:
        break;
      case HandoverState::DrainAuthorized:
        co_return HandoverResult<void>{};
      // An abort comes back as an error of its own kind, because recovery treats it differently
      // from a failed replacement.
      case HandoverState::AbortRequested:
        co_return std::unexpected(HandoverError::operator_aborted());
      default:
        co_return std::unexpected(HandoverError::state(fmt::format(
            "handover state {} cannot wait for drain authorization", to_string(*state))));
    }
    // Checked after the record has been read, so an authorization that arrives just before the
    // deadline is still accepted in this period.
    if (Clock::now() >= deadline) {
      co_return std::unexpected(HandoverError::timeout(
          context.generation, timings.authorization_period,
          "controller authorization to drain the old gateway", std::string(to_string(*state)),
          "keep both gateways active, inspect proxy quorum, then retry or abort from the "
          "controller"));
    }
    auto sleeping =
        util::sleep_for(next_poll_deadline(timings.authorization_poll, deadline) - Clock::now());
    co_await std::move(sleeping);
  }
}

// What the abort watcher makes of the record while the old gateway drains: none keeps waiting.
std::optional<HandoverError> abort_watch_verdict(HandoverState state) {
  // Draining counts as normal here because drain_old_gateway writes that state itself. From
  // Committing on it is too late to abort, so those states end the wait with an error.
  switch (state) {
    case HandoverState::DrainAuthorized:
    case HandoverState::Draining:
      return std::nullopt;
    case HandoverState::AbortRequested:
      return HandoverError::operator_aborted();
    case HandoverState::Committing:
    case HandoverState::Complete:
      return HandoverError::state("worker handover can no longer be aborted");
    default:
      return HandoverError::state(
          fmt::format("handover state {} cannot wait for an abort request", to_string(state)));
  }
}

// Drains the old gateway to zero streams, reporting the count whenever it changes, while the abort
// watcher looks at the record in periods of its own. Success once no stream is open.
util::Task<HandoverResult<void>> drain_old_gateway(HandoverDriverContext& context,
                                                   const HandoverDriverSettings& settings) {
  const HandoverTimings& timings = settings.timings;
  Clock::time_point watch_deadline = Clock::now() + timings.abort_watch_period;
  // Set to now, so that the first pass that still has open streams also reads the record instead
  // of waiting one poll first.
  Clock::time_point next_record_read = Clock::now();
  for (;;) {
    const std::uint64_t streams = local_active_streams(*settings.drain);
    // The record is written when the count differs from the last one reported, which keeps a fast
    // drain poll from rewriting the file on each pass. With counts of 3, 3 and 0 on successive
    // passes, the second writes nothing and the third writes 0 before the drain ends.
    if (streams != context.last_reported_streams) {
      auto reporting = util::spawn_blocking([&context, streams] {
        return update_handover_as_old(context.old_generation(), HandoverState::Draining, streams);
      });
      HandoverResult<HandoverRecord> reported = co_await std::move(reporting);
      if (!reported) co_return std::unexpected(std::move(reported.error()));
      // Updated after the write succeeded, so the remembered count is one that the record really
      // holds.
      context.last_reported_streams = streams;
    }
    // Placed after the report, so the final zero reaches the record, and before the child and
    // record checks, which are skipped once nothing is left to drain.
    if (streams == 0) co_return HandoverResult<void>{};

    if (auto gone = replacement_gone(context.replacement, kDrainChild)) {
      co_return std::unexpected(std::move(*gone));
    }
    // The record is read at its own, separately set pace, while the stream count is looked at on
    // each pass.
    if (Clock::now() >= next_record_read) {
      auto reading = read_own_state(context);
      HandoverResult<HandoverState> state = co_await std::move(reading);
      if (!state) co_return std::unexpected(std::move(state.error()));
      if (auto verdict = abort_watch_verdict(*state)) {
        co_return std::unexpected(std::move(*verdict));
      }
      // Expiry does not end the drain. It logs a warning and starts a new period, so long streams
      // may go on for as long as they need while aborts are still noticed.
      if (Clock::now() >= watch_deadline) {
        // Built for its text alone; this error is logged and not returned.
        const HandoverError expired = HandoverError::timeout(
            context.generation, timings.abort_watch_period,
            "an operator abort request while the old gateway drains",
            std::string(to_string(*state)),
            "inspect active inference streams and retry or finalize the handover from the "
            "controller");
        log::warn(kDriverLogTarget,
                  "old gateway is still draining; rearming the bounded abort watcher",
                  {{"error", expired.to_string()}, {"generation", context.generation}});
        watch_deadline = Clock::now() + timings.abort_watch_period;
      }
      // Capped at the watch deadline, so the warning is not held back by a long poll: with a poll
      // of 1000 ms and 300 ms left in the period, the next read comes after 300 ms.
      next_record_read =
          std::min(Clock::now() + std::max(timings.abort_watch_poll, std::chrono::milliseconds(1)),
                   watch_deadline);
    }
    // Sleeps for the drain poll or until the next record read is due, whichever comes first.
    auto sleeping =
        util::sleep_for(next_poll_deadline(timings.drain_poll, next_record_read) - Clock::now());
    co_await std::move(sleeping);
  }
}

// Counts one failed main-process hand-off in this generation's record.
HandoverResult<void> record_barrier_failure(const HandoverDriverContext& context) {
  // The lock is held from the read to the write, so that a change made by another holder of it in
  // between is not overwritten.
  auto lock = lock_handover_state(context.record_path.parent_path());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_checked_handover_record(context.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  // The count belongs to one hand-over, so a record that has since been replaced is left
  // untouched.
  if (record->generation != context.generation || record->old_pid != own_pid()) {
    return std::unexpected(
        HandoverError::state("cannot record a barrier failure for another handover"));
  }
  // The counter stops at its maximum instead of wrapping to 0, which would look like a fall in the
  // number of failures.
  if (record->systemd_barrier_failures < std::numeric_limits<std::uint64_t>::max()) {
    ++record->systemd_barrier_failures;
  }
  return write_handover_record(context.record_path, *record);
}

// SIGTERM, up to `grace` for it to end, then SIGKILL; reaped either way. A replacement left
// running would keep its controller session and gateway port and later take the node over with
// the build that was just rolled back.
void stop_replacement(util::ChildProcess& child, std::chrono::milliseconds grace) {
  // No signal is sent when the child has already ended or cannot be waited for: once it is reaped,
  // its pid may belong to an unrelated process.
  auto polled = child.try_wait();
  if (!polled || *polled) return;
  const pid_t pid = child.pid();
  log::warn(kDriverLogTarget, "stopping the replacement worker of the abandoned handover",
            {{"pid", pid}});
  (void)::kill(pid, SIGTERM);
  // The grace period limits the wait for SIGTERM alone. After SIGKILL the loop goes on until the
  // child is reaped or waiting fails.
  const Clock::time_point deadline = Clock::now() + grace;
  bool killed = false;
  for (;;) {
    polled = child.try_wait();
    if (!polled) {
      log::error(kDriverLogTarget, "cannot wait for the stopped replacement worker",
                 {{"pid", pid}, {"error", polled.error().to_string()}});
      return;
    }
    if (*polled) return;
    // SIGKILL is sent once, and the child is polled first on each pass, so one that ended just in
    // time is not signalled again. With a grace of 0, SIGKILL follows on the first pass that finds
    // the child still running.
    if (!killed && Clock::now() >= deadline) {
      log::warn(kDriverLogTarget, "replacement worker outlived SIGTERM; killing it",
                {{"pid", pid}, {"grace_ms", grace.count()}});
      (void)::kill(pid, SIGKILL);
      killed = true;
    }
    // Blocks the thread, so this function must not run on the event loop; recover calls it through
    // the blocking pool.
    std::this_thread::sleep_for(kStopPoll);
  }
}

// The aborted replacement ends itself once the abort is finalised; until then it is looked at
// from time to time so that its end is collected without anyone blocking on it.
util::Task<void> reap_replacement_when_it_exits(util::ChildProcess child,
                                                std::chrono::milliseconds poll) {
  // The child is owned by this coroutine, so it stays watched after the driver and its context are
  // gone.
  for (;;) {
    auto polled = child.try_wait();
    // A failed wait ends the watch without a log entry.
    if (!polled) co_return;
    if (*polled) {
      log::info(kDriverLogTarget, "the replacement worker of the aborted handover exited",
                {{"pid", child.pid()}, {"status", (*polled)->text()}});
      co_return;
    }
    auto sleeping = util::sleep_for(std::max(poll, std::chrono::milliseconds(1)));
    co_await std::move(sleeping);
  }
}

// Puts the previous executable back and marks the update rolled back, unless the record now
// belongs to another generation: that hand-over owns the executable, its rollback copy and the
// marker, and restoring would put this generation's build over its install. A missing or
// unreadable record is still this generation's to clean up. False when the node was left alone.
bool roll_back_own_update(const HandoverDriverContext& context, const std::string& reason,
                          std::string_view restore_failure) {
  // Held across the check and the restore, so that no preparation lands in between.
  auto lock = lock_handover_state(context.record_path.parent_path());
  // A record that cannot be read fails this condition and falls through to the rollback.
  if (auto record = read_handover_record(context.record_path);
      record && record->generation != context.generation) {
    log::warn(kDriverLogTarget,
              "handover record belongs to another generation; leaving the executable as it is",
              {{"generation", context.generation}, {"record_generation", record->generation}});
    return false;
  }
  // A failed restore is logged and does not stop the function: the marker is still changed and
  // true is returned, so the caller goes on to settle the record.
  if (auto restored = restore_binary_backup(context.executable_path); !restored) {
    log::error(kDriverLogTarget, restore_failure, {{"error", restored.error()}});
  }
  mark_update_rolled_back(context.marker_path, reason);
  return true;
}

// Fills in what the caller left empty and keeps what was set. The driver passes its own copy, so
// the caller's settings do not change. A drain state created here is shared with no gateway
// outside the driver.
void fill_driver_defaults(HandoverDriverSettings& settings) {
  if (!settings.drain) settings.drain = std::make_shared<gateway::GatewayDrainState>();
  if (!settings.transfer_main_pid) {
    settings.transfer_main_pid = [](std::uint32_t pid) { return transfer_systemd_main_pid(pid); };
  }
  if (!settings.exit_process)
    settings.exit_process = [](int status) { util::exit_process_now(status); };
}

// Runs the recovery on the blocking pool and settles the replacement: the failure road has
// stopped and reaped it; after an operator abort it is reaped once it has ended by itself.
util::Task<HandoverDriverEnd> recover(HandoverDriverContext& context, HandoverError error,
                                      const HandoverDriverSettings& settings) {
  auto recovering = util::spawn_blocking([&context, &error, &settings] {
    return recover_after_handover_error(context, error, settings);
  });
  const HandoverDriverEnd end = co_await std::move(recovering);
  // An abandoned hand-over needs nothing more here, while a resumed one may have left its child
  // running.
  if (end == HandoverDriverEnd::kResumed) {
    auto polled = context.replacement.try_wait();
    // The child moves into a detached task, so context.replacement must not be used afterwards. A
    // child that has already ended was reaped by this poll and needs no task.
    if (polled && !*polled) {
      util::spawn(reap_replacement_when_it_exits(std::move(context.replacement),
                                                 settings.timings.cleanup_poll),
                  "handover replacement reaper");
    }
  }
  co_return end;
}

// Deletes the record under the state lock, after checking that it belongs to this generation. It
// may be repeated: a record that is already gone counts as success.
util::Task<HandoverResult<void>> remove_finalized_record(std::filesystem::path record_dir,
                                                         std::string generation) {
  auto cleaning = util::spawn_blocking([&record_dir, &generation]() -> HandoverResult<void> {
    auto lock = lock_handover_state(record_dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    const std::filesystem::path path = handover_record_path(record_dir);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing and goes on to
    // the checked read instead of passing for a missing record.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(handover_io_error("inspect aborted handover record", ec));
    }
    if (!exists) return {};
    auto record = read_checked_handover_record(path);
    if (!record) return std::unexpected(std::move(record.error()));
    // A newer hand-over may have written its own record since the abort; deleting that one would
    // take away its state.
    if (record->generation != generation) {
      return std::unexpected(
          HandoverError::state("refusing to clean a handover record from another generation"));
    }
    // The final state is written before the file is removed. If the removal then fails, what stays
    // on disk says Aborted, and a repeated call skips the transition and goes straight to the
    // unlink.
    if (record->state != HandoverState::Aborted) {
      if (auto moved = transition_handover_state(*record, HandoverState::Aborted); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
      if (auto written = write_handover_record(path, *record); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(handover_io_error("remove aborted handover record"));
    }
    return {};
  });
  HandoverResult<void> cleaned = co_await std::move(cleaning);
  co_return cleaned;
}

util::Task<HandoverResult<void>> clean_finalized_abort(std::filesystem::path record_dir,
                                                       std::string generation,
                                                       AbortedReplacement replacement,
                                                       HandoverTimings timings) {
  // Without a recorded pid there is nothing to wait for, and the record is removed at once.
  if (replacement.pid) {
    const Clock::time_point deadline = Clock::now() + timings.cleanup_wait;
    // The pid is compared together with the process start time, because the system may give the
    // pid of an ended process to a new one. A missing start time is passed as 0.
    while (process_is_same(*replacement.pid, replacement.start_ticks.value_or(0))) {
      if (Clock::now() >= deadline) {
        // Read for the state named in the error text alone; if that fails, the text says
        // "unknown". The record stays in place after this timeout, so the clean-up can be tried
        // again.
        auto loading = load_handover_record_async(handover_record_path(record_dir));
        HandoverResult<HandoverRecord> record = co_await std::move(loading);
        co_return std::unexpected(HandoverError::timeout(
            generation, timings.cleanup_wait, "the aborted replacement process to exit",
            record ? std::string(to_string(record->state)) : std::string("unknown"),
            "inspect the replacement process and retry abort finalization after it exits"));
      }
      auto sleeping =
          util::sleep_for(next_poll_deadline(timings.cleanup_poll, deadline) - Clock::now());
      co_await std::move(sleeping);
    }
  }
  // Reached once the replacement is gone, so a process that is still shutting down does not lose
  // its record.
  auto removing = remove_finalized_record(std::move(record_dir), std::move(generation));
  HandoverResult<void> removed = co_await std::move(removing);
  co_return removed;
}

}  // namespace

void begin_gateway_drain(gateway::GatewayDrainState& drain) { (void)drain.begin_drain(); }

// Must be called on each failure path after begin_gateway_drain, or the old gateway would go on
// refusing new work while it is meant to serve.
void end_gateway_drain(gateway::GatewayDrainState& drain) { drain.end_drain(); }

std::uint64_t local_active_streams(const gateway::GatewayDrainState& drain) {
  return drain.in_flight();
}

// Context and settings are taken by value and live in this coroutine, since the steps below use
// them by reference across their waits. It returns once the MainPID has been handed over or
// recovery has finished.
util::Task<HandoverDriverEnd> drive_handover_old_generation(HandoverDriverContext context,
                                                            HandoverDriverSettings settings) {
  fill_driver_defaults(settings);
  const HandoverTimings& timings = settings.timings;

  // There is no limit on the number of periods: a timeout leaves both gateways serving and waits
  // again, while other errors go to recovery. The drain has not begun yet, so recovery has no
  // admission to reopen here.
  for (;;) {
    auto waiting = await_drain_authorization(context, timings);
    HandoverResult<void> authorized = co_await std::move(waiting);
    if (authorized) break;
    if (authorized.error().kind() != HandoverError::Kind::Timeout) {
      auto recovering = recover(context, std::move(authorized.error()), settings);
      co_return co_await std::move(recovering);
    }
    log::warn(kDriverLogTarget,
              "proxy quorum is still pending; keeping both worker gateways active",
              {{"error", authorized.error().to_string()}, {"generation", context.generation}});
  }

  log::info(kDriverLogTarget, "controller authorized the drain; draining the old gateway",
            {{"generation", context.generation}});
  // Begins after the authorization, because from here on the old gateway stops taking new streams
  // and the replacement has to carry them.
  begin_gateway_drain(*settings.drain);
  auto draining = drain_old_gateway(context, settings);
  HandoverResult<void> drained = co_await std::move(draining);
  if (drained) {
    // Committing is written with zero streams and before systemd is touched; from that state on,
    // abort_watch_verdict no longer accepts an abort.
    auto committing = util::spawn_blocking([&context] {
      return update_handover_as_old(context.old_generation(), HandoverState::Committing, 0);
    });
    HandoverResult<HandoverRecord> committed = co_await std::move(committing);
    // A failed commit is folded into the drain result, so both failures share the recovery below.
    if (!committed) drained = std::unexpected(std::move(committed.error()));
  }
  if (!drained) {
    // Admission is reopened before recovery, which may take as long as the replacement needs to
    // stop.
    end_gateway_drain(*settings.drain);
    auto recovering = recover(context, std::move(drained.error()), settings);
    co_return co_await std::move(recovering);
  }

  log::info(kDriverLogTarget, "worker handover committed; handing systemd MainPID over",
            {{"generation", context.generation}, {"pid", context.replacement.pid()}});
  const auto replacement_pid = static_cast<std::uint32_t>(context.replacement.pid());
  // The hand-over is committed, so a failed transfer is retried without a limit and the record is
  // no longer checked for aborts. Besides success, the end of the replacement, or losing the
  // ability to watch it, leaves this loop.
  for (;;) {
    auto transferring = util::spawn_blocking(
        [&settings, replacement_pid] { return settings.transfer_main_pid(replacement_pid); });
    HandoverResult<void> transferred = co_await std::move(transferring);
    if (transferred) {
      // The old process ends here with status 0. What follows matters when the supplied
      // exit_process returns.
      settings.exit_process(0);
      (void)context.replacement.try_wait();
      co_return HandoverDriverEnd::kHandedOff;
    }
    // The result is dropped on purpose: a failure that cannot be counted must not stop the next
    // transfer attempt.
    auto counting = util::spawn_blocking([&context] { return record_barrier_failure(context); });
    (void)co_await std::move(counting);
    log::warn(kDriverLogTarget,
              "could not transfer systemd MainPID; keeping both generations alive",
              {{"error", transferred.error().to_string()}, {"generation", context.generation}});
    // The child is polled at the shorter of the two intervals, so its end is noticed during a long
    // retry pause. With a retry of 5000 ms and a drain poll of 200 ms, it is looked at about every
    // 200 ms.
    auto pausing =
        pause_watching(context.replacement, timings.handoff_retry,
                       std::min(timings.handoff_retry, timings.drain_poll), kHandoffChild);
    if (std::optional<HandoverError> gone = co_await std::move(pausing)) {
      // Admission was closed for the drain; the old generation serves on once it is abandoned.
      end_gateway_drain(*settings.drain);
      auto recovering = recover(context, std::move(*gone), settings);
      co_return co_await std::move(recovering);
    }
  }
}

// Chooses the road by error kind: an operator abort leaves the child running, anything else stops
// it. Both roads block, and the returned value tells recover whether a child may still need
// reaping.
HandoverDriverEnd recover_after_handover_error(HandoverDriverContext& context,
                                               const HandoverError& error,
                                               const HandoverDriverSettings& settings) {
  if (error.kind() == HandoverError::Kind::OperatorAborted) {
    resume_after_operator_abort(context);
    return HandoverDriverEnd::kResumed;
  }
  recover_failed_handover(context, error.to_string(), settings);
  return HandoverDriverEnd::kAbandoned;
}

void recover_failed_handover(HandoverDriverContext& context, const std::string& reason,
                             const HandoverDriverSettings& settings) {
  log::warn(kDriverLogTarget, "replacement failed; abandoning worker handover",
            {{"reason", reason}, {"generation", context.generation}});
  // Stopped first, so that it neither changes the record nor holds its ports while the old
  // generation takes them back.
  stop_replacement(context.replacement, settings.timings.replacement_stop_grace);
  // When the record belongs to another generation, that record is left alone as well as the
  // executable.
  if (!roll_back_own_update(context, reason,
                            "cannot restore worker backup after failed handover")) {
    return;
  }
  remove_aborted_handover_record(context.old_generation());
}

// The steps run in a fixed order: roll the executable back, record OldResumed, then clear the
// process-wide flags. A failure of the record update returns early and leaves the flags as they
// were.
void resume_after_operator_abort(HandoverDriverContext& context) {
  const std::string reason = HandoverError::operator_aborted().to_string();
  if (!roll_back_own_update(context, reason, "cannot restore worker backup after handover abort")) {
    return;
  }
  auto resumed = update_handover_as_old(context.old_generation(), HandoverState::OldResumed, 0);
  if (!resumed) {
    log::error(kDriverLogTarget, "cannot resume old worker generation after handover abort",
               {{"error", resumed.error().to_string()}, {"generation", context.generation}});
    return;
  }
  // Cleared last, so the process does not count as free of the hand-over before the record says
  // that the old generation has resumed.
  set_handover_active(false);
  set_gateway_yield_requested(false);
}

// Cleans up after a finalised abort and then announces its completion. The failure count is handed
// in because the record that held it has been deleted by the time the event is built. When the
// clean-up fails, no event is sent and the error is returned.
util::Task<HandoverResult<void>> run_handover_task(std::filesystem::path record_dir,
                                                   std::string generation,
                                                   AbortedReplacement replacement,
                                                   std::uint64_t barrier_failures,
                                                   std::string node_id, EventSender send,
                                                   HandoverTimings timings) {
  // Passed as copies, since the generation is needed again for the log entry and the event.
  auto cleaning = clean_finalized_abort(record_dir, generation, replacement, timings);
  HandoverResult<void> cleaned = co_await std::move(cleaning);
  if (!cleaned) {
    log::error(kDriverLogTarget, "could not clean the finalized worker handover abort",
               {{"error", cleaned.error().to_string()}, {"generation", generation}});
    co_return cleaned;
  }
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = node_id;
  payload["generation"] = generation;
  payload["aborted"] = true;
  payload["systemdBarrierFailures"] = barrier_failures;
  // An empty sender skips the event, and the outcome of sending is ignored; the clean-up has
  // succeeded either way.
  if (send)
    (void)send(core::worker_message(std::string(kHandoverCompleteEvent), std::move(payload)));
  co_return cleaned;
}

}  // namespace velmora::update
