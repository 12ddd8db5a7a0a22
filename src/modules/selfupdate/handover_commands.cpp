/*
 * Carries out the hand-over commands on both sides of a worker replacement and reports the
 * replacement's progress. Drain and abort run in the replacement, which its hand-over environment
 * identifies, and move the record on disk forward. Finalising an abort belongs to the old process:
 * it closes the record, remembers the replacement in the host's AbortFinalizationSlot and starts
 * the clean-up from there. Work on the record goes through util::spawn_blocking, and its errors
 * reach the controller through handover_module_error.
 */
#include "modules/selfupdate/handover_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "config.hpp"
#include "gateway/relay.hpp"
#include "handover.hpp"
#include "handover/systemd.hpp"
#include "module/host.hpp"
#include "node_lock.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::update {
namespace {

using core::ModuleError;
using core::ModuleResult;

constexpr std::string_view kHandoverCommandsLogTarget = "gpu_velmora_worker::modules::selfupdate";

// The commands and the report all take their directory from here, so they meet at the same record;
// without a configured state directory it is the context's runtime directory.
std::filesystem::path handover_dir_of(const core::ModuleContext& context,
                                      const SelfUpdateSettings& settings) {
  return settings.state_dir.empty() ? context.runtime_dir : settings.state_dir;
}

ModuleError missing_generation() {
  return ModuleError::bad_payload("handover command requires generation");
}

json::OJson generation_answer(const std::string& generation) {
  json::OJson answer = json::OJson::object();
  answer["ok"] = true;
  answer["generation"] = generation;
  return answer;
}

// Under the record lock: the record must be this process's own hand-over of `generation`; it
// becomes "abort_finalized" and loses what a replacement could still act on.
HandoverResult<HandoverRecord> finalize_abort_record(const std::filesystem::path& dir,
                                                     const std::string& generation) {
  // Held until the function returns, so that reading, checking and writing the record form one
  // step for everyone who takes this lock.
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::filesystem::path path = handover_record_path(dir);
  auto record = read_checked_handover_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  // A process id can be reused, so the start ticks must match as well: a record left by an earlier
  // process with the same id is refused.
  if (record->generation != generation ||
      record->old_pid != static_cast<std::uint32_t>(::getpid()) ||
      !process_is_same(record->old_pid, record->old_start_ticks)) {
    return std::unexpected(
        HandoverError::state("handover abort does not belong to this old generation"));
  }
  // Asked before anything on disk changes, so a refused transition leaves both the claim and the
  // record file alone.
  if (auto moved = transition_handover_state(*record, HandoverState::AbortFinalized); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  record->token.clear();
  record->expires_at_ms = 0;
  std::error_code ignored;
  // A claim that is absent or cannot be removed does not stop the finalisation. If the write below
  // fails, the caller stores nothing in the slot, so a repeated command comes through this
  // function again.
  std::filesystem::remove(handover_claim_path(dir), ignored);
  if (auto written = write_handover_record(path, *record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*record);
}

util::Task<void> run_abort_cleanup(std::filesystem::path dir, std::string generation,
                                   AbortedReplacement replacement, std::uint64_t barrier_failures,
                                   std::string node_id, std::shared_ptr<core::ModuleHost> host,
                                   HandoverTimings timings) {
  // The task logs its own failure; nobody waits for its result.
  EventSender send = [host](core::WsMessage message) {
    // The sender owns a share of the host, not of a session's context, so the clean-up can still
    // send its events after the session that asked for it has ended.
    return host->events().send(std::move(message));
  };
  auto cleaning = run_handover_task(std::move(dir), std::move(generation), replacement,
                                    barrier_failures, std::move(node_id), std::move(send), timings);
  (void)co_await std::move(cleaning);
}

// The node-owned part of an abort finalisation: the record moved to "abort_finalized" once per
// generation and the clean-up started under the node gate. A session that ends in between would
// otherwise leave a finalised record that no clean-up removes and that refuses every later
// update.
util::Task<ModuleResult> finalize_abort(std::filesystem::path dir, std::string generation,
                                        std::string node_id, std::shared_ptr<core::ModuleHost> host,
                                        HandoverTimings timings) {
  const std::shared_ptr<AbortFinalizationSlot> slot =
      host->service_or_default<AbortFinalizationSlot>();
  // A repeated command finds the replacement here and skips the record, which is already finalised
  // and may have been removed by the clean-up.
  std::optional<AbortedReplacement> replacement = slot->replacement_of(generation);
  if (!replacement) {
    // The lambda may borrow `dir` and `generation` because they live in this coroutine's frame,
    // which waits for the work before it goes on.
    auto finalizing = util::spawn_blocking(
        [&dir, &generation] { return finalize_abort_record(dir, generation); });
    const HandoverResult<HandoverRecord> finalized = co_await std::move(finalizing);
    if (!finalized) co_return std::unexpected(handover_module_error(finalized.error()));
    replacement =
        AbortedReplacement{finalized->replacement_pid, finalized->replacement_start_ticks};
    // Stored only once the record is finalised; from here on a repeat for this generation goes
    // straight to the clean-up.
    slot->store(generation, *replacement);
  }

  auto reading = util::spawn_blocking([&dir] { return load_handover_record(dir); });
  const std::optional<HandoverSummary> summary = co_await std::move(reading);
  // A record that can't be summarised counts as 0 failures and does not hold up the clean-up.
  const std::uint64_t barrier_failures = summary ? summary->systemd_barrier_failures : 0;
  // The callback runs before this call returns, so it may capture by reference; the clean-up
  // itself outlives this coroutine and therefore gets copies.
  slot->start_cleanup_once(generation, [&]() -> std::optional<util::TaskHandle<void>> {
    std::optional<util::TaskHandle<void>> task = host->node_gate().spawn(
        run_abort_cleanup(dir, generation, *replacement, barrier_failures, node_id, host, timings),
        "handover abort clean-up");
    // The gate takes no new work while the worker stops. The command still answers ok, because the
    // record itself is finalised.
    if (!task) {
      log::warn(kHandoverCommandsLogTarget,
                "the worker is stopping; the finalized handover abort is not cleaned",
                {{"generation", generation}});
    }
    return task;
  });
  co_return generation_answer(generation);
}

json::OJson handover_report_payload(const std::string& node_id, const std::string& generation,
                                    std::uint64_t barrier_failures) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = node_id;
  payload["generation"] = generation;
  payload["systemdBarrierFailures"] = barrier_failures;
  return payload;
}

// Runs until the hand-over environment is consumed. Each round reads the record, sends the failure
// count if it has grown, then either sends the completion event and ends or waits for the next
// round.
util::Task<void> run_handover_report(std::shared_ptr<core::ModuleContext> context,
                                     std::string generation, std::filesystem::path dir,
                                     std::chrono::milliseconds period) {
  std::uint64_t reported = 0;
  for (;;) {
    // Taken before the record is read: a change that arrives during the read is then newer than
    // `seen`, and the wait below does not sleep through it.
    const std::uint64_t seen = handover_notification().version();
    auto reading = util::spawn_blocking([dir] { return load_handover_record(dir); });
    const std::optional<HandoverSummary> summary = co_await std::move(reading);
    const std::uint64_t failures = summary ? summary->systemd_barrier_failures : 0;
    // Only growth is sent: counts of 0, 2, 2 and 3 in four rounds give two events, with 2 and 3.
    if (summary && failures > reported) {
      core::send_worker_event(
          context->outbound,
          core::worker_message(std::string(kHandoverMetricEvent),
                               handover_report_payload(context->node_id, generation, failures)));
      reported = failures;
    }
    // Tested after the count, so new failures found in the last round go out before the completion
    // event.
    if (core::handover_env_consumed().load(std::memory_order_acquire)) {
      core::send_worker_event(
          context->outbound,
          core::worker_message(std::string(kHandoverCompleteEvent),
                               handover_report_payload(context->node_id, generation, failures)));
      co_return;
    }
    // Whichever ends first starts the next round: a notification brings it forward, and the period
    // covers changes to the record that raise none in this process.
    auto pause = util::race(util::sleep_for(period), handover_notification().changed(seen));
    co_await std::move(pause);
  }
}

}  // namespace

// Record errors carry a code of their own, so the controller can tell them from other failures
// without reading the text.
ModuleError handover_module_error(const HandoverError& error) {
  if (error.is_record_error())
    return ModuleError::failed(error.to_string(), kHandoverRecordErrorCode);
  return ModuleError::failed(error.to_string());
}

// Gives nothing for another generation, so a new abort can't pick up the identity of an earlier
// replacement.
std::optional<AbortedReplacement> AbortFinalizationSlot::replacement_of(
    std::string_view generation) const {
  std::lock_guard lock(mu_);
  if (generation_ != generation) return std::nullopt;
  return replacement_;
}

void AbortFinalizationSlot::store(std::string generation, AbortedReplacement replacement) {
  std::lock_guard lock(mu_);
  // Compared before generation_ is overwritten. Without the reset, a clean-up still running for
  // the old generation would keep start_cleanup_once from starting one for the new; storing the
  // same generation again keeps its handle.
  if (generation_ != generation) cleanup_ = {};
  generation_ = std::move(generation);
  replacement_ = replacement;
}

void AbortFinalizationSlot::start_cleanup_once(
    std::string_view generation,
    const std::function<std::optional<util::TaskHandle<void>>()>& start) {
  // `start` runs under this lock, so two sessions can't both start a clean-up; it must not call
  // back into this slot, whose methods take the same lock.
  std::lock_guard lock(mu_);
  // Another generation may have been stored since the caller's own store; its clean-up must not be
  // mixed with this one.
  if (generation_ != generation) return;
  // At most one clean-up runs at a time, and a call after it has ended starts another. A default
  // handle has to count as finished, or the first clean-up would never start.
  if (!cleanup_.is_finished()) return;
  // When `start` gives nothing, the slot falls back to a default handle, and a later command can
  // try again.
  cleanup_ = start().value_or(util::TaskHandle<void>());
}

util::Task<ModuleResult> handover_status(std::shared_ptr<core::ModuleContext> context,
                                         SelfUpdateSettings settings) {
  struct Facts {
    std::optional<HandoverSummary> summary;
    SystemdReadiness systemd;
    bool owns_lock = false;
  };
  // The three lookups share one blocking task, which works on copies of the directory, the lock
  // path and the systemd settings.
  auto gathering =
      util::spawn_blocking([dir = handover_dir_of(*context, settings),
                            lock_path = settings.node_lock_path, systemd = settings.systemd] {
        return Facts{load_handover_record(dir), check_main_pid_transfer(systemd),
                     core::owns_node_lock(lock_path)};
      });
  const Facts facts = co_await std::move(gathering);

  json::OJson systemd = json::OJson::object();
  systemd["required"] = facts.systemd.required;
  systemd["ready"] = facts.systemd.ready;
  systemd["detail"] = facts.systemd.detail;
  json::OJson answer = json::OJson::object();
  // Without a readable summary the key is still there, with null as its value.
  answer["handover"] = facts.summary ? json::to_json(*facts.summary) : json::OJson(nullptr);
  answer["systemdHandover"] = std::move(systemd);
  answer["localActiveStreams"] = gateway::gateway_drain_state(*context->host)->in_flight();
  answer["ownsKernelLock"] = facts.owns_lock;
  co_return answer;
}

util::Task<ModuleResult> handover_drain(HandoverCommandRequest request,
                                        std::shared_ptr<core::ModuleContext> context,
                                        SelfUpdateSettings settings) {
  if (!request.generation) co_return std::unexpected(missing_generation());
  const std::optional<HandoverEnv> env = read_handover_env();
  if (!env)
    co_return std::unexpected(ModuleError::failed("this worker is not a handover replacement"));
  // The generation is compared before the record is touched, so a command meant for another
  // hand-over changes nothing.
  if (*request.generation != env->generation) {
    co_return std::unexpected(ModuleError::failed("handover generation mismatch"));
  }
  auto advancing = util::spawn_blocking([dir = handover_dir_of(*context, settings)] {
    return advance_handover_as_replacement(HandoverState::DrainAuthorized, dir);
  });
  const HandoverResult<HandoverRecord> advanced = co_await std::move(advancing);
  if (!advanced) co_return std::unexpected(handover_module_error(advanced.error()));
  co_return generation_answer(*request.generation);
}

util::Task<ModuleResult> handover_abort(HandoverCommandRequest request,
                                        std::shared_ptr<core::ModuleContext> context,
                                        SelfUpdateSettings settings) {
  if (!request.generation) co_return std::unexpected(missing_generation());
  // Tested before the environment is read, so a committed replacement gets this answer whatever
  // its environment still holds.
  if (core::handover_env_consumed().load(std::memory_order_acquire)) {
    co_return std::unexpected(
        ModuleError::failed("handover already committed and cannot be aborted"));
  }
  std::optional<HandoverEnv> env = read_handover_env();
  if (!env)
    co_return std::unexpected(ModuleError::failed("this worker is not a handover replacement"));
  if (*request.generation != env->generation) {
    co_return std::unexpected(ModuleError::failed("handover generation mismatch"));
  }
  // `env` is moved into the task, so it must not be used after this; the answer takes the
  // generation from the request, which was found equal above.
  auto requesting =
      util::spawn_blocking([dir = handover_dir_of(*context, settings), env = std::move(*env)] {
        return update_handover_as_replacement(env, HandoverState::AbortRequested, dir);
      });
  const HandoverResult<HandoverRecord> requested = co_await std::move(requesting);
  if (!requested) co_return std::unexpected(handover_module_error(requested.error()));
  // Set only after the record holds the abort request, so a failed update does not leave this
  // process marked as aborting.
  set_replacement_abort_requested();
  json::OJson answer = generation_answer(*request.generation);
  answer["oldResuming"] = true;
  co_return answer;
}

util::Task<ModuleResult> handover_abort_finalize(HandoverCommandRequest request,
                                                 std::shared_ptr<core::ModuleContext> context,
                                                 SelfUpdateSettings settings) {
  if (!request.generation) co_return std::unexpected(missing_generation());
  // The work gets copies and the host pointer but not the context, so it can run to its end as the
  // host's work when the session goes away.
  auto finalizing = core::await_node_work(
      *context->host, "handover abort finalization",
      finalize_abort(handover_dir_of(*context, settings), *request.generation, context->node_id,
                     context->host, settings.handover_driver.timings));
  std::optional<ModuleResult> finalized = co_await std::move(finalizing);
  // Two layers of failure: an empty optional means the work gave no result because the worker is
  // stopping, while errors of the finalisation itself are inside the result returned below.
  if (!finalized) {
    co_return std::unexpected(
        ModuleError::failed("the worker is stopping; the handover abort was not finalized"));
  }
  co_return std::move(*finalized);
}

std::optional<util::TaskHandle<void>> start_handover_report(
    std::shared_ptr<core::ModuleContext> context, const SelfUpdateSettings& settings) {
  // No task is started when the hand-over is already committed or when this process is not a
  // replacement.
  if (core::handover_env_consumed().load(std::memory_order_acquire)) return std::nullopt;
  std::optional<HandoverEnv> env = read_handover_env();
  if (!env) return std::nullopt;
  // Worked out before `context` is moved into the call below: arguments have no fixed order of
  // evaluation, so inside the call it could read a pointer already moved from.
  std::filesystem::path dir = handover_dir_of(*context, settings);
  return util::spawn(run_handover_report(std::move(context), std::move(env->generation),
                                         std::move(dir), settings.handover_report_period),
                     "handover report");
}

}  // namespace velmora::update

std::expected<velmora::update::HandoverCommandRequest, velmora::json::BindError>
velmora::json::Record<velmora::update::HandoverCommandRequest>::bind(const Value& payload) {
  velmora::update::HandoverCommandRequest request;
  // A missing generation, or one that is not a string, is left empty instead of failing the bind;
  // the drain, abort and finalise handlers then answer that a generation is required.
  if (const Value* generation = payload.find("generation")) {
    if (const std::string* text = generation->if_string()) request.generation = *text;
  }
  return request;
}
