/*
 * Answers the three benchmark commands and winds their sessions down when the controller session
 * closes. A run request passes its checks, takes a GPU lease and hands that lease to a session
 * task, which is given a start signal that the registry fires on accepting the session. The cancel
 * commands and the shutdown hook reach a session through that registry, by the cancel state,
 * finished signal, reporter and task handle stored in its entry. The module and its handlers share
 * the registry by pointer.
 */
#include "modules/bench/bench.hpp"

#include <expected>
#include <utility>
#include <vector>

#include "config.hpp"
#include "module/host.hpp"
#include "modules/bench/pipeline.hpp"
#include "modules/staging/failure_classifier.hpp"
#include "util/log.hpp"

namespace velmora::bench {
namespace {

using core::ModuleError;
using core::ModuleResult;

constexpr std::string_view kBenchLogTarget = "gpu_velmora_worker::modules::bench";

json::OJson started_answer() {
  json::OJson answer = json::OJson::object();
  answer["started"] = true;
  return answer;
}

// A busy GPU is a successful result with started=false; errors are kept for bad payloads and
// failed registration.
json::OJson gpu_busy_answer() {
  json::OJson answer = json::OJson::object();
  answer["started"] = false;
  answer["reason"] = "gpu_busy";
  return answer;
}

json::OJson cancelled_answer(bool cancelled) {
  json::OJson answer = json::OJson::object();
  answer["cancelled"] = cancelled;
  return answer;
}

}  // namespace

util::Task<ModuleResult> run_benchmark(RunBenchmarkPayload request,
                                       std::shared_ptr<core::ModuleContext> context,
                                       std::shared_ptr<BenchRunRegistry> sessions,
                                       BenchPipeline pipeline) {
  // Compiled only to learn whether the patterns are valid: the result is dropped, and the task
  // gets the request with its patterns as sent. A bad pattern thus fails the command before any
  // GPU is reserved.
  if (auto checked = staging::compile_failure_patterns(request.engine.failure_patterns); !checked) {
    co_return std::unexpected(ModuleError::bad_payload(std::move(checked.error())));
  }
  // Must come before runs.front() below, which is undefined on an empty vector.
  if (request.runs.empty()) {
    co_return std::unexpected(
        ModuleError::bad_payload("cmd:run_benchmark carries no run to measure"));
  }
  // The ids are copied out now because the request is moved into the task further down, while the
  // registry entry still needs them.
  std::vector<BenchRunIds> runs;
  runs.reserve(request.runs.size());
  for (const BenchRun& run : request.runs) runs.push_back({run.benchmark_id, run.result_id});
  // The first run's result id stands for the whole session: runs with result ids 7, 8 and 9 are
  // filed under 7.
  const std::int64_t key = runs.front().result_id;

  // gpu_ids_of reads the request, so the lease has to be taken before the request is moved. Moving
  // the lease into the task then ties the GPUs to the task rather than to this coroutine.
  std::optional<BenchGpuLease> lease =
      context->host->service_or_default<BenchGpuSet>()->reserve(gpu_ids_of(request));
  if (!lease) co_return gpu_busy_answer();

  // These three are shared: the task takes one reference to each and the registry entry the other,
  // so neither side depends on the other's lifetime.
  auto cancel = std::make_shared<BenchCancelState>();
  auto finished = std::make_shared<BenchFinishedSignal>();
  auto reporter = std::make_shared<BenchReporter>(context);
  auto [start, start_received] = util::oneshot<std::monostate>();
  // The session belongs to the node: the end of this controller session only cancels it (the
  // shutdown hook), and it keeps its GPUs until its engine is gone. A task the node gate refuses
  // (the worker is stopping) is dropped unrun, and with it the receiving end of its start signal:
  // registering it then fails as a task that stopped before launch.
  std::optional<util::TaskHandle<void>> task =
      context->host->node_gate().spawn(run_bench_session(
                                           BenchSessionTask{
                                               std::move(request),
                                               std::move(*lease),
                                               cancel,
                                               finished,
                                               std::move(start_received),
                                               context,
                                               sessions,
                                               key,
                                               reporter,
                                           },
                                           std::move(pipeline)),
                                       "bench-session");
  // A refused spawn yields no handle, so an empty one takes its place and registration can report
  // the failure on its usual path. The moves are fine here because the task already took its
  // copies.
  BenchSession session{std::move(runs), std::move(cancel), std::move(finished),
                       task.value_or(util::TaskHandle<void>()), std::move(reporter)};
  // Registering and starting are one step ahead of the answer, so a cancellation sent after the
  // started answer can find the session.
  if (auto registered = sessions->register_and_start(key, std::move(session), start); !registered) {
    co_return std::unexpected(ModuleError::failed(std::move(registered.error())));
  }
  co_return started_answer();
}

util::Task<ModuleResult> cancel_benchmark(json::Value payload,
                                          std::shared_ptr<BenchRunRegistry> sessions) {
  // The table passes this payload on as raw JSON and it is bound here, which lets an unreadable
  // one be logged before it is refused.
  auto bound = core::bind_payload<CancelBenchmarkPayload>(payload);
  if (!bound) {
    log::warn(kBenchLogTarget, "rejected benchmark cancellation",
              {{"command", kCancelBenchmarkCommand}, {"error", bound.error().message()}});
    co_return std::unexpected(std::move(bound.error()));
  }
  // Benchmark id 0 is accepted here, unlike in the session command: ids 0 and 5 go on to the
  // registry, 0 and 0 are refused.
  if (bound->benchmark_id < 0 || bound->result_id < 1) {
    log::warn(kBenchLogTarget, "rejected benchmark cancellation",
              {{"command", kCancelBenchmarkCommand},
               {"benchmark_id", bound->benchmark_id},
               {"result_id", bound->result_id}});
    co_return std::unexpected(
        ModuleError::bad_payload("benchmarkId must be non-negative and resultId must be positive"));
  }
  // Only asks for the cancellation: the answer goes out without waiting for the run to stop.
  co_return cancelled_answer(sessions->cancel_run({bound->benchmark_id, bound->result_id}));
}

util::Task<ModuleResult> cancel_benchmark_session(json::Value payload,
                                                  std::shared_ptr<BenchRunRegistry> sessions) {
  auto bound = core::bind_payload<CancelBenchmarkSessionPayload>(payload);
  if (!bound) {
    log::warn(kBenchLogTarget, "rejected benchmark session cancellation",
              {{"command", kCancelBenchmarkSessionCommand}, {"error", bound.error().message()}});
    co_return std::unexpected(std::move(bound.error()));
  }
  if (bound->benchmark_id < 1) {
    log::warn(kBenchLogTarget, "rejected benchmark session cancellation",
              {{"command", kCancelBenchmarkSessionCommand}, {"benchmark_id", bound->benchmark_id}});
    co_return std::unexpected(
        ModuleError::bad_payload("benchmarkId must identify a managed benchmark session"));
  }
  auto matching = sessions->sessions_with_benchmark(bound->benchmark_id);
  if (matching.empty()) co_return cancelled_answer(false);
  // Every session is cancelled before the first wait, so they wind down side by side and the total
  // wait is about that of the slowest, not the sum.
  for (const auto& [cancel, _] : matching) cancel->cancel_all();
  for (const auto& [_, finished] : matching) {
    auto ending = finished->wait();
    co_await std::move(ending);
  }
  co_return cancelled_answer(true);
}

BenchModule::BenchModule(BenchPipeline pipeline, std::optional<std::string> signing_key,
                         std::chrono::steady_clock::duration shutdown_deadline)
    : signing_key_(std::move(signing_key)), shutdown_deadline_(shutdown_deadline) {
  // The handlers capture the registry pointer and not the module, so a command still in flight
  // keeps the registry alive by itself. The pipeline is copied on each call because a run takes
  // its own by value.
  table_.on<RunBenchmarkPayload>(
      kRunBenchmarkCommand,
      [sessions = sessions_, pipeline = std::move(pipeline)](
          RunBenchmarkPayload request, std::shared_ptr<core::ModuleContext> context) {
        return run_benchmark(std::move(request), std::move(context), sessions, pipeline);
      });
  table_.on<json::Value>(
      kCancelBenchmarkCommand,
      [sessions = sessions_](json::Value payload, std::shared_ptr<core::ModuleContext>) {
        return cancel_benchmark(std::move(payload), sessions);
      });
  table_.on<json::Value>(
      kCancelBenchmarkSessionCommand,
      [sessions = sessions_](json::Value payload, std::shared_ptr<core::ModuleContext>) {
        return cancel_benchmark_session(std::move(payload), sessions);
      });
}

util::Task<ModuleResult> BenchModule::handle(std::string type, json::Value payload,
                                             std::shared_ptr<core::ModuleContext> context) const {
  // Asked first so that an unknown type gets an error naming this module. This function is no
  // coroutine, so ready wraps the finished result as a task.
  if (!table_.owns(type)) {
    return core::CommandTable::ready(std::unexpected(
        ModuleError::unavailable(std::string(kBenchModuleName) + " owns no command " + type)));
  }
  return table_.handle(type, std::move(payload), std::move(context));
}

core::ModuleStatus BenchModule::status(const core::ModuleContext&) const {
  // Availability rests on the key alone; a module whose GPUs are all reserved still reports itself
  // available.
  if (!signing_key_) return core::ModuleStatus{name(), false, std::string(kBenchNoKeyDetail)};
  return core::ModuleStatus{name(), true, std::string(kBenchAvailableDetail)};
}

util::Task<void> BenchModule::shutdown() const {
  // The local vector owns the entries from here on, which keeps their task handles usable during
  // the waits below.
  std::vector<BenchSession> taken = sessions_->take_all();
  if (taken.empty()) co_return;
  for (const BenchSession& session : taken) {
    // Its complete events no longer belong to this controller session, whose channel is closing.
    if (session.reporter) session.reporter->detach();
    session.cancel->cancel_all();
  }
  // One deadline covers all the waits, and it starts once every session has been told to stop.
  // With 35 seconds and a first task that takes 20, the second gets at most 15.
  const auto deadline = std::chrono::steady_clock::now() + shutdown_deadline_;
  for (const BenchSession& session : taken) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return;
    auto waiting = util::with_timeout(left, session.task.join());
    // A timeout here has used up all the time that was left, so the remaining sessions are not
    // waited for either.
    if (!co_await std::move(waiting)) co_return;
  }
}

// The host is not needed for construction; run requests reach it through their context.
std::unique_ptr<core::Module> make_bench_module(core::ModuleHost&) {
  return std::make_unique<BenchModule>(bench_pipeline(), core::update_public_key());
}

}  // namespace velmora::bench
