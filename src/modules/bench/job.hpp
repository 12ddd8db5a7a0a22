// The job file: how the worker describes one run's measurement to the harness. One compact JSON
// object (members in the order below, no trailing newline) in the state directory, named after
// the run's resultId and the time it was written, so that no two runs share a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::bench {

// Built by the pipeline from the run, the request and the session's facts. Absent optional facts
// are left out of the file, never written as null.
struct BenchJob {
  std::string base_url;                  // "http://{host}:{port}" of the engine's API
  std::string model;                     // the request's model "hfRepo"
  std::string profile;                   // the run's "loadProfile"
  std::optional<std::string> objective;  // written as null when absent
  json::OJson pruning;                   // the run's value, null when it has none
  std::uint32_t max_parallel = 4;
  std::vector<std::int64_t> gpu_ids;
  std::optional<std::uint32_t> locked_clock_mhz;
  std::uint32_t cpu_physical_cores = 0;
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
  std::optional<double> pcie_bandwidth_gbps;
  std::optional<std::string> corpus_dir;  // the directory holding "{profile}.jsonl"
};

// The file's whole text.
std::string bench_job_json(const BenchJob& job);

// `state_dir` / "bench-job-{result_id}-{unix_ms}.json".
std::filesystem::path job_file_path(const std::filesystem::path& state_dir, std::int64_t result_id,
                                    std::chrono::milliseconds unix_ms);

// Writes `job` to job_file_path with the current time, replacing a file of that name (through a
// temporary file and a rename, mode 0600: it is for the harness, which runs as this user).
// A missing `state_dir` is created first (its missing parents too), mode 0700; whatever stands
// at that name already is used as it is. Fails with "cannot write job file: {system error}". Blocks
// on the file system: call it on the blocking pool.
std::expected<std::filesystem::path, std::string> write_job_file(
    const std::filesystem::path& state_dir, std::int64_t result_id, const BenchJob& job);

}  // namespace velmora::bench

namespace velmora::json {

template <>
struct Record<bench::BenchJob> {
  using T = bench::BenchJob;
  static constexpr std::string_view kName = "BenchJob";
  static constexpr auto kFields = std::make_tuple(
      field("baseUrl", &T::base_url), field("model", &T::model), field("profile", &T::profile),
      field("objective", &T::objective), field("pruning", &T::pruning),
      field("maxParallel", &T::max_parallel), field("gpuIds", &T::gpu_ids),
      field("lockedClockMhz", &T::locked_clock_mhz, kSkipIfNone),
      field("cpuPhysicalCores", &T::cpu_physical_cores),
      field("pcieMinGen", &T::pcie_min_gen, kSkipIfNone),
      field("pcieMinWidth", &T::pcie_min_width, kSkipIfNone),
      field("pcieBandwidthGbps", &T::pcie_bandwidth_gbps, kSkipIfNone),
      field("corpusDir", &T::corpus_dir, kSkipIfNone));
};

}  // namespace velmora::json
