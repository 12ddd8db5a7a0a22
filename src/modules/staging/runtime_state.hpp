// The process runtime's state file, "process-workloads.json" in the runtime directory: the
// engine process groups one worker instance owns, so that the next instance can end what an
// earlier one left running (after a crash or a hand-over) before it starts engines of its own.
//
// The file is rewritten whole after every change of the supervised processes, always through a
// temporary file and a rename, one writer at a time (ProcessStateFile::writers), so it is never
// seen half-written and the last snapshot taken is the last one written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/host.hpp"
#include "util/binder.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::staging {

inline constexpr std::string_view kProcessStateFileName = "process-workloads.json";

// The error of the process runtime's operations. `kind_number` is the kind a launch or command
// error carries: 10 for the state file, 0 for serialisation, 6 for a spawn.
struct ProcessRuntimeError {
  enum class Kind : std::uint8_t { kStateFile, kSerialization, kSpawn };
  Kind kind = Kind::kStateFile;
  std::string text;

  std::uint8_t kind_number() const;
};

struct PersistedProcess {
  std::string workload_id;
  std::int32_t pgid = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string engine;
  std::string engine_image;
  std::vector<std::uint32_t> gpu_ids;
};

struct PersistedProcessState {
  std::uint32_t supervisor_pid = 0;
  std::optional<std::string> supervisor_instance_token;  // left out of the file when absent
  std::vector<PersistedProcess> workloads;
};

// The state file's process-wide part, a host service: the lock its writers hold one at a time
// (saves and the reap's rewrite), and the reap's pause and the /proc/stat it reads the boot time
// from, which tests shorten or move.
struct ProcessStateFile {
  util::AsyncMutex writers;
  std::chrono::milliseconds reap_grace{500};
  std::filesystem::path proc_stat = "/proc/stat";
};

// `runtime_dir` joined with "process-workloads.json".
std::filesystem::path process_state_path(const std::filesystem::path& runtime_dir);

// The items of `text` split at ",", trimmed, that are unsigned 32-bit numbers, in order
// ("0, 1,x,3" gives 0, 1, 3).
std::vector<std::uint32_t> parse_gpu_list(std::string_view text);

// Compact JSON, members in declaration order, no trailing newline.
std::string process_state_json(const PersistedProcessState& state);

// The reader's rules: unknown members skipped, every member but the token required, the array
// form (members by position) accepted for both records. Fails with the reader's message.
std::expected<PersistedProcessState, std::string> parse_process_state(std::string_view text);

// Writes `state` to `path` through "<stem>.tmp-<worker pid>" beside it (synced) and a rename,
// creating missing parent directories first. Blocking: call it on the blocking pool with
// ProcessStateFile::writers held. Failures ("create process state directory: ...",
// "write process state: ...", "commit process state: ...") name the step and the system error;
// on failure the old file is untouched and the temporary file removed. Serialising cannot fail
// (the compact writer replaces invalid UTF-8).
std::expected<void, ProcessRuntimeError> write_process_state(const std::filesystem::path& path,
                                                             const PersistedProcessState& state);

// Ends the engine groups an earlier worker instance recorded in the state file of
// `runtime_dir`, and takes the file over for this instance:
// - no file: nothing to do;
// - unreadable: "read process state: ..."; malformed: "parse process state: ..." (nothing is
//   signalled or rewritten);
// - this instance's token: left alone;
// - written before this boot (its modification time is before "btime" of /proc/stat): its
//   process group ids belong to no process of ours any more, so nothing is signalled and no GPU
//   is registered;
// - otherwise every listed group gets SIGTERM, after the grace SIGKILL (only groups
//   util::may_signal_process_group allows), and each listed workload with GPUs is registered and
//   every listed workload marked ended in the host's GpuWorkloadRegistry (so its GPUs linger as
//   held);
// then the file is rewritten with this worker's pid and token and no workloads, like a save
// ("clear process state: ..."). ProcessStateFile::writers is held from the read to the
// rewrite, so a save made meanwhile is never overwritten by the cleared state.
util::Task<std::expected<void, ProcessRuntimeError>> reap_previous_process_workloads(
    std::shared_ptr<core::ModuleHost> host, std::filesystem::path runtime_dir);

}  // namespace velmora::staging

namespace velmora::json {

template <>
struct Record<staging::PersistedProcess> {
  using T = staging::PersistedProcess;
  static constexpr std::string_view kName = "PersistedProcess";
  static constexpr auto kFields =
      std::make_tuple(field("workload_id", &T::workload_id), field("pgid", &T::pgid),
                      field("host", &T::host), field("port", &T::port), field("engine", &T::engine),
                      field("engine_image", &T::engine_image), field("gpu_ids", &T::gpu_ids));
};

template <>
struct Record<staging::PersistedProcessState> {
  using T = staging::PersistedProcessState;
  static constexpr std::string_view kName = "PersistedProcessState";
  static constexpr auto kFields = std::make_tuple(
      field("supervisor_pid", &T::supervisor_pid),
      field("supervisor_instance_token", &T::supervisor_instance_token, kSkipIfNone),
      field("workloads", &T::workloads));
};

}  // namespace velmora::json
