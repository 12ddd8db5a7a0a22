// The bench harness executable: found on this host or fetched from the controller, verified
// against the embedded key, and staged as a private copy for one run. Nothing is executed
// without a key (fail-closed).
//
// prepare_harness blocks on files and waits on downloads: call it from a task; its file work
// runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release_files.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::bench {

inline constexpr std::string_view kHarnessName = "gpu-velmora-bench";

// What the preparation works from; production takes each from the process (harness_inputs).
struct HarnessInputs {
  std::optional<std::string> public_key;    // update_public_key(); none refuses to run
  std::string floor_build_id;               // this worker's build id
  std::optional<std::string> release_base;  // release_endpoint_url()
  std::filesystem::path state_dir;          // the session's state directory, second stage dir
  std::filesystem::path first_stage_dir = "/var/lib/gpu-velmora";
  std::filesystem::path default_harness_dir = "/usr/local/lib/gpu-velmora";
  core::ReleaseDownloadOptions download;
};

HarnessInputs harness_inputs(const std::filesystem::path& state_dir);

// Where verified copies are staged, in the order tried: VLMR_BENCH_EXEC_DIR when set, else the
// first stage directory and then the state directory.
std::vector<std::filesystem::path> harness_stage_dirs(const HarnessInputs& inputs);

// The name prefix of every staged copy; "<pid>-<unix ms>-<counter>" follows it.
inline constexpr std::string_view kStagedHarnessPrefix = "gpu-velmora-bench.verified.";

// A verified copy of the harness, private to one run. `fd` is that very file, opened read-only:
// execute through it (execveat with AT_EMPTY_PATH), so that nothing put at `path` later runs.
// The caller deletes `path` once the harness has exited or could not be started.
struct StagedHarness {
  std::filesystem::path path;
  util::UniqueFd fd;
  std::string build_id;  // as signed
};

// Errors are the run's texts as the operator reads them ("bench execution refused: no signing
// key embedded (fail-closed)", "cannot read P: E", "bench signature verification failed: E", the
// long downgrade text, "cannot stage bench binary in D: E", …).
util::Task<std::expected<StagedHarness, std::string>> prepare_harness(HarnessInputs inputs);

// A local harness's signature: VLMR_BENCH_SIG when set, else "<harness>.minisig". Blocks.
std::expected<std::string, std::string> bench_signature_path(const std::filesystem::path& harness);

}  // namespace velmora::bench
