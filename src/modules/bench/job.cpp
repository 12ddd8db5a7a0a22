#include "modules/bench/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "modules/bench/file_names.hpp"
#include "util/fs.hpp"

namespace velmora::bench {

namespace {

// The state directory lives on a tmpfs and may be missing after a boot. It is made for the worker
// alone; mkdir never follows a link in its place, and the mode is set through the new directory
// itself, so that a link swapped in meanwhile is not what gets it.
std::expected<void, std::string> ensure_state_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    if (errno != ENOENT) return std::unexpected(util::errno_message());
    if (dir.has_parent_path()) {
      if (auto parents = util::create_directories(dir.parent_path()); !parents) {
        return std::unexpected(parents.error().system_message());
      }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(util::errno_message());
    }
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::errno_message());
  const util::UniqueFd opened(fd);
  if (::fchmod(opened.get(), 0700) != 0) return std::unexpected(util::errno_message());
  return {};
}

}  // namespace

std::string bench_job_json(const BenchJob& job) { return json::dump_compact(json::to_json(job)); }

std::filesystem::path job_file_path(const std::filesystem::path& state_dir, std::int64_t result_id,
                                    std::chrono::milliseconds unix_ms) {
  return state_dir / fmt::format("bench-job-{}-{}.json", result_id, unix_ms.count());
}

std::expected<std::filesystem::path, std::string> write_job_file(
    const std::filesystem::path& state_dir, std::int64_t result_id, const BenchJob& job) {
  const std::filesystem::path path = job_file_path(
      state_dir, result_id, std::chrono::milliseconds(static_cast<std::int64_t>(unix_millis())));
  if (auto made = ensure_state_dir(state_dir); !made) {
    return std::unexpected(fmt::format("cannot write job file: {}", made.error()));
  }
  util::WriteFileOptions options;
  options.mode = 0600;
  if (auto written = util::write_file_atomic(path, bench_job_json(job), options); !written) {
    return std::unexpected(
        fmt::format("cannot write job file: {}", written.error().system_message()));
  }
  return path;
}

}  // namespace velmora::bench
