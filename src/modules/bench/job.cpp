#include "modules/bench/job.hpp"

#include <fmt/format.h>

#include "modules/bench/file_names.hpp"
#include "util/fs.hpp"

namespace velmora::bench {

std::string bench_job_json(const BenchJob& job) { return json::dump_compact(json::to_json(job)); }

std::filesystem::path job_file_path(const std::filesystem::path& state_dir, std::int64_t result_id,
                                    std::chrono::milliseconds unix_ms) {
  return state_dir / fmt::format("bench-job-{}-{}.json", result_id, unix_ms.count());
}

std::expected<std::filesystem::path, std::string> write_job_file(
    const std::filesystem::path& state_dir, std::int64_t result_id, const BenchJob& job) {
  const std::filesystem::path path = job_file_path(
      state_dir, result_id, std::chrono::milliseconds(static_cast<std::int64_t>(unix_millis())));
  util::WriteFileOptions options;
  options.mode = 0600;
  if (auto written = util::write_file_atomic(path, bench_job_json(job), options); !written) {
    return std::unexpected(
        fmt::format("cannot write job file: {}", written.error().system_message()));
  }
  return path;
}

}  // namespace velmora::bench
