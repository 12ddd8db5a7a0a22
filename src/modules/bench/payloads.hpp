// The payload records of the bench commands, read by the payload binder (util/binder.hpp):
//
//   "cmd:run_benchmark"             RunBenchmarkPayload
//   "cmd:cancel_benchmark"          CancelBenchmarkPayload
//   "cmd:cancel_benchmark_session"  CancelBenchmarkSessionPayload
//
// Reading rules: unknown keys are skipped; a known key twice, a missing required key, a wrong
// JSON type or an integer out of range fails with the binder's text. An std::optional member may
// be absent or null; a member with a default may be absent but not null. A json::OJson member
// holds any JSON value as given, null when absent (null counts as absent for all of them).
//
// The module reads only "runs", "engine"."failurePatterns" and "gpuIds"; the pipeline takes the
// whole request. Plain values: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "modules/bench/corpus.hpp"
#include "modules/staging/launch_recipe.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::bench {

inline constexpr std::uint32_t kDefaultMaxParallelRequests = 4;

// One run of a benchmark session.
struct BenchRun {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string load_profile;
  json::OJson pruning;  // null when absent
  std::optional<CorpusSpec> corpus;
};

// The engine to benchmark: the launch recipe's engine names, with "source" passed through as
// given (the staging module reads it when it launches).
struct EnginePayload {
  std::optional<std::string> name;
  std::string docker_image;
  std::optional<std::string> args_map;
  std::optional<std::string> process_command;
  std::optional<std::string> health_check;
  std::vector<staging::FailurePattern> failure_patterns;
  json::OJson source;  // null when absent
};

// The model to benchmark: "hfRepo" and the whole object as given (its other members kept, in
// order, for the launch).
struct ModelPayload {
  std::string hf_repo;
  json::OJson object;
};

struct RunBenchmarkPayload {
  std::vector<BenchRun> runs;
  std::int64_t recipe_id = 0;
  EnginePayload engine;
  ModelPayload model;
  staging::RecipeParams recipe_params;
  std::optional<std::string> fixed_args;
  std::uint32_t max_parallel_requests = kDefaultMaxParallelRequests;
  std::optional<std::vector<std::int64_t>> gpu_ids;
  std::vector<staging::EnginePolicyAction> engine_actions;
  std::optional<std::string> objective;
  json::OJson vram;  // null when absent
  std::optional<std::string> hf_token;
};

struct CancelBenchmarkPayload {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
};

struct CancelBenchmarkSessionPayload {
  std::int64_t benchmark_id = 0;
};

// The session's GPU indices: "gpuIds" as given (an empty list holds no GPU), or the single index
// 0 when it is absent or null.
std::vector<std::int64_t> gpu_ids_of(const RunBenchmarkPayload& request);

}  // namespace velmora::bench

namespace velmora::json {

template <>
struct Record<bench::CorpusSpec> {
  using T = bench::CorpusSpec;
  static constexpr std::string_view kName = "CorpusSpec";
  static constexpr auto kFields =
      std::make_tuple(field("sha256", &T::sha256), field("size", &T::size));
};

template <>
struct Record<bench::BenchRun> {
  using T = bench::BenchRun;
  static constexpr std::string_view kName = "BenchRun";
  static constexpr auto kFields = std::make_tuple(
      field("benchmarkId", &T::benchmark_id), field("resultId", &T::result_id),
      field("loadProfile", &T::load_profile), field("pruning", &T::pruning, kDefault),
      field("corpus", &T::corpus));
};

template <>
struct Record<bench::EnginePayload> {
  using T = bench::EnginePayload;
  static constexpr std::string_view kName = "EnginePayload";
  static constexpr auto kFields =
      std::make_tuple(field("name", &T::name), field("dockerImage", &T::docker_image),
                      field("argsMap", &T::args_map), field("processCommand", &T::process_command),
                      field("healthCheck", &T::health_check),
                      field("failurePatterns", &T::failure_patterns, kDefault),
                      field("source", &T::source, kDefault));
};

// An object with a string "hfRepo"; to_json gives the object back as it came.
template <>
struct Record<bench::ModelPayload> {
  static std::expected<bench::ModelPayload, BindError> bind(const Value& value);
  static OJson to_json(const bench::ModelPayload& model);
};

template <>
struct Record<bench::RunBenchmarkPayload> {
  using T = bench::RunBenchmarkPayload;
  static constexpr std::string_view kName = "RunBenchmarkPayload";
  static constexpr auto kFields = std::make_tuple(
      field("runs", &T::runs), field("recipeId", &T::recipe_id), field("engine", &T::engine),
      field("model", &T::model), field("recipeParams", &T::recipe_params, kDefault),
      field("fixedArgs", &T::fixed_args),
      field("maxParallelRequests", &T::max_parallel_requests, kDefault),
      field("gpuIds", &T::gpu_ids), field("engineActions", &T::engine_actions, kDefault),
      field("objective", &T::objective), field("vram", &T::vram, kDefault),
      field("hfToken", &T::hf_token));
};

template <>
struct Record<bench::CancelBenchmarkPayload> {
  using T = bench::CancelBenchmarkPayload;
  static constexpr std::string_view kName = "CancelBenchmarkPayload";
  static constexpr auto kFields =
      std::make_tuple(field("benchmarkId", &T::benchmark_id), field("resultId", &T::result_id));
};

template <>
struct Record<bench::CancelBenchmarkSessionPayload> {
  using T = bench::CancelBenchmarkSessionPayload;
  static constexpr std::string_view kName = "CancelBenchmarkSessionPayload";
  static constexpr auto kFields = std::make_tuple(field("benchmarkId", &T::benchmark_id));
};

}  // namespace velmora::json
