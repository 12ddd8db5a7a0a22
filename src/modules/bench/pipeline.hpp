// The benchmark pipeline: one session's runs measured one after the other against one inference
// engine that the session launches through the staging module. Every run of the request gets
// exactly one "worker:benchmark_complete" event, whatever happens, unless the task itself is
// aborted; progress goes out as "worker:benchmark_progress" on every phase change and every 30 s.
//
// The pipeline is the session task's one job (session.hpp); it never fails as a whole. It waits
// on the cancel state wherever a wait may be long (a corpus download, the engine's launch, a
// running harness, the settling pause) and watches the engine, through the runtime that launched
// it, while each harness runs. It returns only once the engine it launched is gone (removed at
// the end, or, for a launch given up on cancellation, once what the launch left is removed), so
// that the session's GPUs are never given back under a running engine. Aborting its task (the
// worker is stopping) kills the running harness's group, deletes the run's files and aborts a
// launch under way, whose container the launch itself then removes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "gpu/cuda_bw.hpp"
#include "modules/bench/corpus.hpp"
#include "modules/bench/engine_session.hpp"
#include "modules/bench/events.hpp"
#include "modules/bench/harness.hpp"
#include "modules/bench/measure.hpp"
#include "modules/bench/session.hpp"
#include "util/task.hpp"

namespace velmora::bench {

inline constexpr std::chrono::seconds kSettleBetweenRuns{5};
inline constexpr std::string_view kSettlingPhase = "settling";
inline constexpr std::string_view kCleanupPhase = "cleanup";

// What production takes from the process and tests set: the harness's and the corpus's sources
// (from the session's state directory), the Engine API version, the pipeline's pauses and the
// CUDA library of the PCIe probe.
struct BenchPipelineSettings {
  std::function<HarnessInputs(const std::filesystem::path& state_dir)> harness =
      [](const std::filesystem::path& dir) { return harness_inputs(dir); };
  std::function<CorpusInputs(const std::filesystem::path& state_dir)> corpus =
      [](const std::filesystem::path& dir) { return corpus_inputs(dir); };
  std::string docker_api = std::string(docker::kEngineApiVersion);
  std::chrono::steady_clock::duration settle = kSettleBetweenRuns;
  std::chrono::steady_clock::duration progress_period = kProgressPeriod;
  std::chrono::steady_clock::duration watch_interval = kEngineWatchInterval;
  std::chrono::steady_clock::duration harness_limit = kHarnessRunLimit;
  gpu::BandwidthOptions pcie_probe;
};

util::Task<void> run_bench_pipeline(BenchPipelineInputs inputs, BenchPipelineSettings settings);

// The pipeline the bench module runs each session with.
BenchPipeline bench_pipeline(BenchPipelineSettings settings = {});

}  // namespace velmora::bench
