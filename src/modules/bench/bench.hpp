// The bench module: the controller's entry to benchmarking on this node. "cmd:run_benchmark"
// reserves the request's GPUs against every other benchmark of the process, registers a session
// and starts its task as node-owned work, and answers before anything is measured;
// "cmd:cancel_benchmark" cancels one run; "cmd:cancel_benchmark_session" cancels every session
// holding a benchmark and answers once they have ended.
//
// The module object owns the session registry of one controller session; the GPU reservations
// are a service of the module host, so they hold across sessions until each session task ends.
// A session task outlives its controller session: the shutdown hook cancels it and sends its
// later events through the host's event sink, and it ends on its own once its engine is gone.
// Without the embedded signing key the harness cannot be verified: the module is then
// unavailable and the dispatch refuses its commands.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/bench/payloads.hpp"
#include "modules/bench/session.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::bench {

inline constexpr std::string_view kBenchModuleName = "bench";
inline constexpr std::string_view kRunBenchmarkCommand = "cmd:run_benchmark";
inline constexpr std::string_view kCancelBenchmarkCommand = "cmd:cancel_benchmark";
inline constexpr std::string_view kCancelBenchmarkSessionCommand = "cmd:cancel_benchmark_session";

inline constexpr std::string_view kBenchAvailableDetail =
    "signing key present; bench binary verified before every exec";
inline constexpr std::string_view kBenchNoKeyDetail =
    "unavailable: no VLMR_UPDATE_PUBKEY embedded — cannot verify the bench binary";

// How long the shutdown hook waits, in all, for the cancelled session tasks to end.
inline constexpr std::chrono::steady_clock::duration kBenchShutdownDeadline =
    std::chrono::seconds(35);

class BenchModule final : public core::Module {
 public:
  // `signing_key`: the embedded public key that verifies the harness, none when the build has
  // none. `pipeline` runs each started session.
  BenchModule(BenchPipeline pipeline, std::optional<std::string> signing_key,
              std::chrono::steady_clock::duration shutdown_deadline = kBenchShutdownDeadline);

  std::string_view name() const override { return kBenchModuleName; }
  std::span<const std::string_view> commands() const override { return table_.types(); }
  // A type outside the three commands is unavailable "bench owns no command <type>".
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  core::ModuleStatus status(const core::ModuleContext& context) const override;
  // Takes every session out of the registry, cancels them all (their events from now on going
  // through the host's event sink) and waits for their tasks, one after the other, until the
  // shutdown deadline; tasks still running then are left to end on their own, holding their GPUs.
  util::Task<void> shutdown() const override;

  const std::shared_ptr<BenchRunRegistry>& sessions() const { return sessions_; }

 private:
  std::optional<std::string> signing_key_;
  std::chrono::steady_clock::duration shutdown_deadline_;
  std::shared_ptr<BenchRunRegistry> sessions_ = std::make_shared<BenchRunRegistry>();
  core::CommandTable table_;
};

// "cmd:run_benchmark". Nothing is awaited: the failure patterns are checked, then the runs (at
// least one), then the GPUs are reserved in the host's BenchGpuSet ({"started":false,
// "reason":"gpu_busy"} when one is held), the session task is spawned on the node gate and the
// session registered and started ({"started":true}). A refused request leaves no entry, and its
// GPUs go back when its unstarted task ends.
util::Task<core::ModuleResult> run_benchmark(RunBenchmarkPayload request,
                                             std::shared_ptr<core::ModuleContext> context,
                                             std::shared_ptr<BenchRunRegistry> sessions,
                                             BenchPipeline pipeline);

// "cmd:cancel_benchmark": {"cancelled":b}, b true when a registered run matched. A payload that
// does not read, or ids out of range (benchmarkId < 0, resultId < 1), are refused and logged.
util::Task<core::ModuleResult> cancel_benchmark(json::Value payload,
                                                std::shared_ptr<BenchRunRegistry> sessions);

// "cmd:cancel_benchmark_session": {"cancelled":false} at once when no session holds the
// benchmark; otherwise cancels every such session and answers {"cancelled":true} once all of
// them have ended, without a time limit. benchmarkId < 1 is refused and logged.
util::Task<core::ModuleResult> cancel_benchmark_session(json::Value payload,
                                                        std::shared_ptr<BenchRunRegistry> sessions);

// The module of the product: the embedded signing key (core::update_public_key()) and the
// benchmark pipeline (pipeline.hpp).
std::unique_ptr<core::Module> make_bench_module(core::ModuleHost& host);

}  // namespace velmora::bench
