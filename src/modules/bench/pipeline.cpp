/*
 * Carries one benchmark session from start to end: it gathers host facts, prepares corpora,
 * launches one engine, measures the runs on it in turn and removes it. The order matters, because
 * the facts go into each job and the engine's identity serves the logs, the liveness check and the
 * removal. A run that drops out is reported at that point, so the next stage receives only runs
 * still without a report. Corpus downloads, the launch and the pauses between runs also wait on
 * the shared cancel state, and look at it again after each wake-up.
 */
#include "modules/bench/pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <limits>
#include <vector>

#include "config.hpp"
#include "gpu/cuda_bw.hpp"
#include "host_facts.hpp"
#include "module/host.hpp"
#include "modules/bench/harness_process.hpp"
#include "modules/bench/launch.hpp"
#include "modules/bench/measure.hpp"
#include "modules/pcie/aer.hpp"
#include "modules/staging/engine_env.hpp"
#include "modules/staging/failure_classifier.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPipelineLogTarget = "gpu_velmora_worker::modules::bench";
// A GPU already holding more than this (MiB) is in use: measuring its link would disturb that
// work and measure the work as much as the link.
constexpr std::uint64_t kPcieProbeVramLimitMib = 1024;

// The facts of the host gathered once per session; absent ones stay out of the job file.
struct EnvironmentFacts {
  std::optional<gpu::PowerClockState> telemetry;
  // The logical CPU count when the physical one is not known.
  std::uint32_t cpu_physical_cores = 0;
  // The PCIe facts are the lowest values over the session's GPUs, each minimum taken on its own;
  // the bandwidth is that of the slower copy direction.
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
  std::optional<double> pcie_bandwidth_gbps;
};

// A run that is still to be measured. `corpus_dir` is none when the run names no corpus.
struct PreparedRun {
  BenchRun run;
  std::optional<std::string> corpus_dir;
};

// A task of the pipeline's own (the progress reports, the engine's launch), aborted with the
// pipeline however it ends.
template <class T>
class ScopedTask {
 public:
  explicit ScopedTask(util::TaskHandle<T> task) : task_(std::move(task)) {}
  // Copies are ruled out because the first one destroyed would abort the task under the other.
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  ~ScopedTask() { task_.abort(); }

  const util::TaskHandle<T>& get() const { return task_; }

 private:
  util::TaskHandle<T> task_;
};

// The staging module's launch, which keeps the module object alive for as long as it runs.
util::Task<core::ModuleResult> launch_through(std::unique_ptr<core::Module> staging,
                                              json::Value payload,
                                              std::shared_ptr<core::ModuleContext> context) {
  auto launching =
      staging->handle(std::string(kLaunchRecipeCommand), std::move(payload), std::move(context));
  co_return co_await std::move(launching);
}

// Negative ids are dropped, so the list may be shorter than the input or empty: {-1, 2} gives {2}.
// Callers have to cope with an empty list.
std::vector<std::uint64_t> gpu_indices(const std::vector<std::int64_t>& ids) {
  std::vector<std::uint64_t> indices;
  for (std::int64_t id : ids) {
    if (id >= 0) indices.push_back(static_cast<std::uint64_t>(id));
  }
  return indices;
}

util::Task<std::optional<gpu::PowerClockState>> read_telemetry(
    std::shared_ptr<gpu::GpuBackend> backend, std::vector<std::int64_t> gpu_ids) {
  // Only the first GPU's state is read, and it stands for the whole session. The range is checked
  // before the narrowing cast, since 4294967296 would otherwise become 0 and read another GPU.
  if (gpu_ids.empty() || gpu_ids.front() < 0 ||
      gpu_ids.front() > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::nullopt;
  }
  const auto index = static_cast<std::uint32_t>(gpu_ids.front());
  // The closure owns a reference to the backend, which keeps it alive until the read is over.
  auto reading = util::spawn_blocking(
      [backend = std::move(backend), index] { return backend->read_power_clock_state(index); });
  co_return co_await std::move(reading);
}

// The PCIe link and copy bandwidth of the session's GPUs, unless VLMR_BENCH_PCIE_PROBE is "0",
// no session GPU is known to the backend, or one of them is already busy.
util::Task<void> probe_pcie(std::shared_ptr<gpu::GpuBackend> backend,
                            std::vector<std::int64_t> gpu_ids, gpu::BandwidthOptions options,
                            EnvironmentFacts& facts) {
  // The comparison is with exactly "0"; an unset variable or a value such as "false" leaves the
  // probe on.
  if (core::env_string("VLMR_BENCH_PCIE_PROBE") == std::optional<std::string>("0")) co_return;
  const std::vector<std::uint64_t> wanted = gpu_indices(gpu_ids);
  auto listing = util::spawn_blocking([backend] { return backend->read_gpu_details(); });
  gpu::GpuBackend::Result<std::vector<gpu::GpuDetails>> details = co_await std::move(listing);
  if (!details) co_return;
  std::vector<gpu::BandwidthTarget> targets;
  for (const gpu::GpuDetails& gpu : *details) {
    // GPUs outside the session are skipped before the memory test, so a busy one among them does
    // not stop the probe.
    if (std::find(wanted.begin(), wanted.end(), gpu.index) == wanted.end()) continue;
    // One busy session GPU ends the whole probe, including for targets already collected, and
    // leaves the PCIe facts unset. Exactly 1024 MiB still passes.
    if (gpu.vram_used > kPcieProbeVramLimitMib) co_return;
    targets.push_back({gpu.index, gpu.pci_bus_id});
  }
  if (targets.empty()) co_return;
  auto measuring = gpu::measure_pcie_bandwidth(std::move(targets), backend, std::move(options));
  std::expected<std::vector<gpu::BandwidthResult>, std::string> measured =
      co_await std::move(measuring);
  if (!measured) {
    log::warn(kPipelineLogTarget, "PCIe probe failed; the runs go without PCIe facts",
              {{"error", measured.error()}});
    co_return;
  }
  // Folds the results into session-wide minimums; value_or makes the first value its own minimum.
  // Generation and width are folded separately, so links of generation 4 width 8 and generation 3
  // width 16 give 3 and 8, a pair that neither GPU has.
  for (const gpu::BandwidthResult& result : *measured) {
    if (result.link_under_load) {
      const auto [generation, width] = *result.link_under_load;
      facts.pcie_min_gen = std::min(facts.pcie_min_gen.value_or(generation), generation);
      facts.pcie_min_width = std::min(facts.pcie_min_width.value_or(width), width);
    }
    // Both directions must have been measured for a GPU to count: 24.0 and 21.5 contribute 21.5,
    // while 24.0 alone contributes nothing.
    if (result.h2d_gbps && result.d2h_gbps) {
      const double slower = std::min(*result.h2d_gbps, *result.d2h_gbps);
      facts.pcie_bandwidth_gbps = std::min(facts.pcie_bandwidth_gbps.value_or(slower), slower);
    }
  }
}

util::Task<EnvironmentFacts> gather_facts(std::shared_ptr<gpu::GpuBackend> backend,
                                          std::vector<std::int64_t> gpu_ids,
                                          gpu::BandwidthOptions pcie_probe) {
  EnvironmentFacts facts;
  auto reading = read_telemetry(backend, gpu_ids);
  facts.telemetry = co_await std::move(reading);
  // The probe writes into `facts` by reference, so it has to be awaited here, while this frame
  // holds the object. Returning early, it just leaves its fields empty.
  auto probing = probe_pcie(backend, gpu_ids, std::move(pcie_probe), facts);
  co_await std::move(probing);
  auto counting = util::spawn_blocking([] {
    const std::uint32_t logical = link::logical_cpu_count();
    const std::uint32_t physical = link::read_cpu_facts(logical).physical_cores;
    // A physical count of 0 stands for unknown: 0 physical with 16 logical CPUs gives 16.
    return physical == 0 ? logical : physical;
  });
  facts.cpu_physical_cores = co_await std::move(counting);
  co_return facts;
}

// Joins the three sources of a job: the request shared by the session, the run's own profile,
// pruning and corpus, and the host facts. Facts that are none stay none in the job.
BenchJob job_for(const RunBenchmarkPayload& request, const PreparedRun& prepared,
                 const std::vector<std::int64_t>& gpu_ids, const EnvironmentFacts& facts,
                 const EngineEndpoint& engine) {
  BenchJob job;
  job.base_url = engine_base_url(engine);
  job.model = request.model.hf_repo;
  job.profile = prepared.run.load_profile;
  job.objective = request.objective;
  job.pruning = prepared.run.pruning;
  job.max_parallel = request.max_parallel_requests;
  job.gpu_ids = gpu_ids;
  if (facts.telemetry) job.locked_clock_mhz = facts.telemetry->sm_clock_locked_mhz;
  job.cpu_physical_cores = facts.cpu_physical_cores;
  job.pcie_min_gen = facts.pcie_min_gen;
  job.pcie_min_width = facts.pcie_min_width;
  job.pcie_bandwidth_gbps = facts.pcie_bandwidth_gbps;
  job.corpus_dir = prepared.corpus_dir;
  return job;
}

// The pipeline of one session; its members live as long as the session task.
class Pipeline {
 public:
  // `runs` must not be empty, since the progress state takes its first ids from runs.front(). The
  // initialisers read `in_` and `context_`, so those members have to stay declared ahead of the
  // ones built from them.
  Pipeline(BenchPipelineInputs inputs, BenchPipelineSettings settings)
      : in_(std::move(inputs)),
        settings_(std::move(settings)),
        context_(in_.context),
        reporter_(in_.reporter ? in_.reporter : std::make_shared<BenchReporter>(context_)),
        progress_(std::make_shared<ProgressState>(in_.request.runs.front().benchmark_id,
                                                  in_.request.runs.front().result_id)) {}

  util::Task<void> run() {
    // Started first so that progress is reported through every stage; being local to run(), it is
    // aborted on each of the returns below.
    const ScopedTask<void> progress_task(util::spawn(
        run_bench_progress(progress_, reporter_, settings_.progress_period), "bench progress"));
    set_phase(kLaunchingPhase);

    // A worker killed mid-run left its files behind; no run of this process has any yet.
    auto sweeping = util::spawn_blocking(
        [state_dir = context_->runtime_dir,
         stage_dirs = harness_stage_dirs(settings_.harness(context_->runtime_dir))] {
          remove_leftover_run_files(state_dir, stage_dirs);
        });
    co_await std::move(sweeping);

    auto gathering =
        gather_facts(core::gpu_backend_of(*context_), in_.gpu_ids, settings_.pcie_probe);
    // Has to be set before the first report goes out, because complete() attaches the telemetry
    // from `facts_`.
    facts_ = co_await std::move(gathering);

    auto preparing = prepare_runs();
    std::vector<PreparedRun> prepared = co_await std::move(preparing);
    // Every run has been reported by prepare_runs() by now, so no engine is started for nothing.
    if (prepared.empty()) co_return;

    auto launching = launch(prepared);
    const std::optional<EngineEndpoint> engine = co_await std::move(launching);
    // launch() has already reported each prepared run on every path that gives no engine.
    if (!engine) co_return;

    auto measuring = measure_runs(prepared, *engine);
    co_await std::move(measuring);

    // Reached whatever the runs came to, also when the engine was found gone or the rest of the
    // runs were skipped.
    set_phase(kCleanupPhase);
    auto removing = remove_engine(engine_);
    co_await std::move(removing);
  }

 private:
  bool cancelled(std::int64_t result_id) const { return is_run_cancelled(*in_.cancel, result_id); }

  // Clears the concurrency of the previous phase and sends a report at once instead of waiting for
  // the periodic one.
  void set_phase(std::string_view phase) {
    progress_->set_phase(std::string(phase), std::nullopt);
    send_benchmark_progress(*reporter_, progress_->snapshot());
  }

  // The duration runs from `started` to this point, so the caller's choice of `started` decides
  // what it covers.
  util::Task<void> complete(const BenchRun& run, Clock::time_point started, RunOutcome outcome,
                            std::optional<std::string> logs = std::nullopt) {
    auto queueing = build_benchmark_complete(reporter_, run, Clock::now() - started,
                                             facts_.telemetry, std::move(outcome), std::move(logs));
    co_await std::move(queueing);
  }

  // A corpus download raced against the cancel state: none when the run was cancelled meanwhile.
  util::Task<std::optional<std::expected<std::filesystem::path, std::string>>> corpus_of(
      const BenchRun& run) {
    // The download is a task of its own so that losing a race does not end it: a wake-up may
    // concern another run, and the loop then joins the same download again.
    util::TaskHandle<std::expected<std::filesystem::path, std::string>> download = util::spawn(
        prepare_corpus(run.load_profile, *run.corpus, settings_.corpus(context_->runtime_dir)),
        "bench corpus");
    for (;;) {
      auto racing = util::race(download.join(), in_.cancel->woken());
      auto first = co_await std::move(racing);
      if (first.index() == 0) {
        auto& joined = std::get<0>(first);
        // A download task that ended without a result is turned into the same kind of error text
        // as a failed preparation, so the caller has one failure path.
        if (!joined) co_return std::expected<std::filesystem::path, std::string>(
            std::unexpected(joined.error().to_string()));
        co_return std::move(*joined);
      }
      if (cancelled(run.result_id)) {
        download.abort();
        co_return std::nullopt;
      }
    }
  }

  // Each run either joins the returned list, in request order, or is reported here as cancelled or
  // failed; one bad corpus does not hold back the other runs.
  util::Task<std::vector<PreparedRun>> prepare_runs() {
    std::vector<PreparedRun> prepared;
    for (const BenchRun& run : in_.request.runs) {
      const Clock::time_point started = Clock::now();
      if (cancelled(run.result_id)) {
        auto reporting = complete(run, started, benchmark_cancelled_error());
        co_await std::move(reporting);
        continue;
      }
      std::optional<std::string> corpus_dir;
      if (run.corpus) {
        auto staging = corpus_of(run);
        std::optional<std::expected<std::filesystem::path, std::string>> corpus =
            co_await std::move(staging);
        // `corpus` has three states: none for cancelled, an error, or a path. The error is looked
        // at first, so a failed download is reported as a corpus failure even if the run has been
        // cancelled since.
        if (corpus && !*corpus) {
          auto reporting = complete(
              run, started,
              measurement_failure(MeasurementFailure{BenchErrorKind::kBenchCorpusError,
                                                     "corpus staging: " + corpus->error(),
                                                     std::nullopt}));
          co_await std::move(reporting);
          continue;
        }
        // The second test catches a cancellation that arrived while the download was finishing.
        // Past this point `corpus` holds a path and may be dereferenced twice.
        if (!corpus || cancelled(run.result_id)) {
          auto reporting = complete(run, started, benchmark_cancelled_error());
          co_await std::move(reporting);
          continue;
        }
        corpus_dir = (*corpus)->string();
      }
      prepared.push_back({run, std::move(corpus_dir)});
    }
    co_return prepared;
  }

  static std::vector<BenchRun> runs_of(const std::vector<PreparedRun>& prepared) {
    std::vector<BenchRun> runs;
    for (const PreparedRun& p : prepared) runs.push_back(p.run);
    return runs;
  }

  // True for an empty list as well; run() returns before the launch when no run was prepared, so
  // that case does not reach the launch.
  bool all_cancelled(const std::vector<PreparedRun>& prepared) const {
    return std::ranges::all_of(prepared,
                               [this](const PreparedRun& p) { return cancelled(p.run.result_id); });
  }

  // The launch's answer, raced against the cancel state: none when every prepared run was
  // cancelled before it answered (the launch is then aborted and has ended).
  util::Task<std::optional<core::ModuleResult>> launch_unless_cancelled(
      std::unique_ptr<core::Module> staging, const std::vector<PreparedRun>& prepared) {
    const ScopedTask<core::ModuleResult> launching(util::spawn(
        launch_through(std::move(staging),
                       json::from_ordered(launch_recipe_payload(in_.request, in_.gpu_ids)),
                       context_),
        "bench launch"));
    for (;;) {
      auto racing = util::race(launching.get().join(), in_.cancel->woken());
      auto first = co_await std::move(racing);
      if (first.index() == 0) {
        auto& joined = std::get<0>(first);
        if (joined) co_return std::move(*joined);
        // A launch task that ended without an answer becomes a module error, which launch() then
        // treats like one returned by the staging module.
        co_return core::ModuleResult(std::unexpected(
            core::ModuleError::failed("engine launch stopped: " + joined.error().to_string())));
      }
      // One run that is still wanted keeps the launch going: with two of three runs cancelled, the
      // loop goes back to waiting on the same task.
      if (!all_cancelled(prepared)) continue;
      launching.get().abort();
      auto joining = launching.get().join();
      auto joined = co_await std::move(joining);
      // An engine that was up before the abort arrived is measured no further and removed as
      // every launched engine is.
      if (joined && *joined) co_return std::move(*joined);
      co_return std::nullopt;
    }
  }

  // The engine through the staging module's launch; none when it failed, every prepared run then
  // reported with the failure, or when every prepared run was cancelled while it started, each
  // then reported cancelled once what the launch left is gone.
  util::Task<std::optional<EngineEndpoint>> launch(const std::vector<PreparedRun>& prepared) {
    // Also the start time of the first measured run, whose reported duration thus includes the
    // launch.
    launch_started_ = Clock::now();
    // Runtime and host are filled in before the launch because clearing up an abandoned launch
    // needs them while no engine id is known.
    engine_.runtime = staging::configured_engine_runtime();
    engine_.host = context_->host;
    engine_.docker_api = settings_.docker_api;
    // The dash closes the name, so that "m1-" is not also the beginning of "m10-".
    const std::string name_prefix =
        launch_recipe_payload(in_.request, in_.gpu_ids)["name"].get<std::string>() + "-";
    std::vector<std::string> workloads_before;
    // Listed before the launch, so the workloads that were there already can be told from those it
    // starts. For other runtimes the list stays empty.
    if (engine_.runtime == staging::EngineRuntime::kProcess) {
      auto listing = process_workloads_named(engine_.host, name_prefix);
      workloads_before = co_await std::move(listing);
    }
    std::unique_ptr<core::Module> staging;
    for (const core::ModuleCatalogEntry& entry : context_->host->catalog()) {
      if (entry.name == "staging") staging = entry.make(*context_->host);
    }
    // Preset with the error for a catalog without a staging module, which then takes the same path
    // as a failed launch.
    core::ModuleResult answer = std::unexpected(
        core::ModuleError::unavailable("staging module is not part of this build"));
    if (staging) {
      auto launching = launch_unless_cancelled(std::move(staging), prepared);
      std::optional<core::ModuleResult> launched = co_await std::move(launching);
      if (!launched) {
        auto removing = remove_abandoned_engine(engine_.runtime, engine_.host, name_prefix,
                                                std::move(workloads_before));
        co_await std::move(removing);
        for (const PreparedRun& p : prepared) {
          auto reporting = complete(p.run, launch_started_, benchmark_cancelled_error());
          co_await std::move(reporting);
        }
        co_return std::nullopt;
      }
      answer = std::move(*launched);
    }
    if (!answer) {
      const core::ModuleError error = answer.error();
      const std::vector<staging::FailurePattern> patterns = in_.request.engine.failure_patterns;
      // The callable owns copies of the error and the patterns, so it does not depend on this
      // frame's variables.
      auto failing = fail_all_runs(
          reporter_, runs_of(prepared),
          [error, patterns] { return map_launch_error(error, patterns); }, launch_started_,
          facts_.telemetry);
      co_await std::move(failing);
      co_return std::nullopt;
    }
    std::optional<EngineEndpoint> engine = engine_endpoint_of(*answer);
    // A launch that succeeded but names no endpoint cannot be measured, so it fails every prepared
    // run as well.
    if (!engine) {
      auto failing =
          fail_all_runs(reporter_, runs_of(prepared), engine_launch_missing_endpoint_failure,
                        launch_started_, facts_.telemetry);
      co_await std::move(failing);
      co_return std::nullopt;
    }
    // Completes `engine_`, which from here on is what the logs, the liveness check and the removal
    // work with; it has to be set before the first measurement.
    engine_.id = engine->container_id;
    progress_->set_engine(*engine);
    send_benchmark_progress(*reporter_, progress_->snapshot());
    co_return engine;
  }

  // The pause between runs, cut short by a cancellation of the run that follows it.
  util::Task<void> settle(std::int64_t result_id) {
    set_phase(kSettlingPhase);
    // The deadline is fixed once, so wake-ups meant for other runs do not lengthen the pause: with
    // a pause of 10 s and a wake-up after 4 s, 6 s remain.
    const Clock::time_point until = Clock::now() + settings_.settle;
    while (!cancelled(result_id)) {
      const Clock::duration left = until - Clock::now();
      if (left <= Clock::duration::zero()) co_return;
      auto waiting = util::with_timeout(left, in_.cancel->woken());
      // An empty answer means that the time ran out. A wake-up goes round the loop, which ends
      // only if this very run was cancelled.
      if (!co_await std::move(waiting)) co_return;
    }
  }

  util::Task<RunOutcome> measure(const PreparedRun& prepared, const EngineEndpoint& engine) {
    MeasureInputs inputs;
    inputs.result_id = prepared.run.result_id;
    inputs.job = job_for(in_.request, prepared, in_.gpu_ids, facts_, engine);
    inputs.state_dir = context_->runtime_dir;
    inputs.harness = settings_.harness(context_->runtime_dir);
    inputs.engine = engine_;
    inputs.watch_interval = settings_.watch_interval;
    inputs.harness_limit = settings_.harness_limit;
    // This callback and the ones below capture shared pointers and copies, never `this`, so they
    // do not depend on the pipeline object's lifetime.
    inputs.is_cancelled = [cancel = in_.cancel, id = prepared.run.result_id] {
      return is_run_cancelled(*cancel, id);
    };
    inputs.cancel_wakeup = [cancel = in_.cancel] { return cancel->woken(); };
    inputs.on_progress = [progress = progress_, reporter = reporter_](
                             const std::string& phase, std::optional<std::uint64_t> concurrency) {
      // The phase is set before the snapshot is taken, so the report sent at once already carries
      // it.
      progress->set_phase(phase, concurrency);
      send_benchmark_progress(*reporter, progress->snapshot());
    };
    inputs.read_aer = [backend = core::gpu_backend_of(*context_),
                       indices = gpu_indices(in_.gpu_ids)]() -> std::optional<pcie::AerTotals> {
      // Without a usable index the answer is none rather than totals of zero, so no PCIe error
      // counts are added to the metrics.
      if (indices.empty()) return std::nullopt;
      return pcie::sum_gpu_aer_counters(*backend, indices);
    };
    auto measuring = measure_run(std::move(inputs));
    RunMeasurement measured = co_await std::move(measuring);
    if (auto* outcome = std::get_if<MeasurementOutcome>(&measured)) {
      co_return to_run_outcome(std::move(*outcome));
    }
    // Besides an outcome, a measurement can end as cancelled or with the engine's own end; the
    // std::get below relies on these being the only alternatives.
    if (std::holds_alternative<RunCancelled>(measured)) co_return benchmark_cancelled_error();
    co_return engine_ended_failure(std::get<EngineEndedEvent>(measured));
  }

  util::Task<void> measure_runs(const std::vector<PreparedRun>& prepared,
                                const EngineEndpoint& engine) {
    // Once this holds a reason, the remaining runs are only reported as not run. That is tested
    // ahead of cancellation, so a cancelled run among them gets this reason too.
    std::optional<std::string> ended;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      const BenchRun& run = prepared[i].run;
      if (ended) {
        auto reporting = queue_not_run_event(reporter_, run, *ended);
        co_await std::move(reporting);
        continue;
      }
      if (i > 0 && !cancelled(run.result_id)) {
        auto settling = settle(run.result_id);
        co_await std::move(settling);
      }
      // Taken after the pause, so settling does not count towards a later run's duration; the
      // first run counts from the launch.
      const Clock::time_point started = i == 0 ? launch_started_ : Clock::now();
      // Tested again here because the cancellation may have come during the pause, which it cuts
      // short.
      if (cancelled(run.result_id)) {
        auto reporting = complete(run, started, benchmark_cancelled_error());
        co_await std::move(reporting);
        continue;
      }
      // Has to come before the measurement, so that its progress reports carry this run's ids and
      // not those of the previous one.
      progress_->point_at_run(run.benchmark_id, run.result_id);

      auto measuring = measure(prepared[i], engine);
      RunOutcome outcome = co_await std::move(measuring);
      std::optional<std::string> logs;
      // Logs are collected only for a failure, and here, because the engine is still to be removed
      // after the last run.
      if (auto* failure = std::get_if<BenchFailure>(&outcome)) {
        auto collecting = engine_logs(engine_);
        logs = co_await std::move(collecting);
        // An OOM-killed engine already names its class; a failure the recipe is blamed for is
        // explained from the engine's own last words when one of the patterns knows them.
        if (logs && failure->status == FailureStatus::kFailed &&
            failure->kind == FailureKind::kRecipe && !failure->classification) {
          failure->classification =
              staging::classify_failure(in_.request.engine.failure_patterns, *logs);
        }
      }
      auto reporting = complete(run, started, std::move(outcome), std::move(logs));
      co_await std::move(reporting);

      // Asked only after the current run's own report has gone out; the engine need not be checked
      // then, as no further run will use it.
      if (in_.cancel->all_cancelled()) {
        ended = std::string(kControllerLostReason);
        continue;
      }
      // A vanished engine ends the session's remaining runs at once, instead of letting each of
      // them fail against it.
      auto checking = check_engine(engine_);
      if (co_await std::move(checking) == EngineState::kGone) ended = std::string(kEngineGoneReason);
    }
  }

  BenchPipelineInputs in_;
  BenchPipelineSettings settings_;
  std::shared_ptr<core::ModuleContext> context_;
  std::shared_ptr<BenchReporter> reporter_;
  std::shared_ptr<ProgressState> progress_;
  EnvironmentFacts facts_;
  BenchEngine engine_;
  // Set by launch(), so it has no meaning in the stages before it.
  Clock::time_point launch_started_;
};

}  // namespace

util::Task<void> run_bench_pipeline(BenchPipelineInputs inputs, BenchPipelineSettings settings) {
  // run() works on the object's members across its suspensions, so this frame holds the object
  // until the awaited task is done.
  auto pipeline = std::make_shared<Pipeline>(std::move(inputs), std::move(settings));
  auto running = pipeline->run();
  co_await std::move(running);
}

BenchPipeline bench_pipeline(BenchPipelineSettings settings) {
  // The settings are copied for each call, so the returned function can start any number of
  // sessions.
  return [settings = std::move(settings)](BenchPipelineInputs inputs) {
    return run_bench_pipeline(std::move(inputs), settings);
  };
}

}  // namespace velmora::bench
