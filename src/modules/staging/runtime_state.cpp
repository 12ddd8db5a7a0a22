#include "modules/staging/runtime_state.hpp"

namespace velmora::staging {

std::uint8_t ProcessRuntimeError::kind_number() const {
  switch (kind) {
    case Kind::kStateFile:
      return 10;
    case Kind::kSerialization:
      return 0;
    case Kind::kSpawn:
      return 6;
  }
  return 0;
}

std::filesystem::path process_state_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kProcessStateFileName;
}

std::vector<std::uint32_t> parse_gpu_list(std::string_view) { return {}; }

std::string process_state_json(const PersistedProcessState&) { return {}; }

std::expected<PersistedProcessState, std::string> parse_process_state(std::string_view) {
  return std::unexpected(std::string("not built yet"));
}

std::expected<void, ProcessRuntimeError> write_process_state(const std::filesystem::path&,
                                                             const PersistedProcessState&) {
  return std::unexpected(ProcessRuntimeError{ProcessRuntimeError::Kind::kStateFile, "not built"});
}

bool may_signal_process_group(pid_t) { return false; }
void signal_process_group(pid_t, int) {}

util::Task<std::expected<void, ProcessRuntimeError>> reap_previous_process_workloads(
    std::shared_ptr<core::ModuleHost>, std::filesystem::path) {
  co_return std::expected<void, ProcessRuntimeError>{};
}

}  // namespace velmora::staging
