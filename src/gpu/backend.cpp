#include "gpu/backend.hpp"

#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace velmora::gpu {

std::shared_ptr<GpuBackend> GpuBackend::unavailable(std::string init_error) {
  return std::shared_ptr<GpuBackend>(new GpuBackend(std::move(init_error)));
}

std::expected<std::uint32_t, std::string> GpuBackend::count_gpus() const {
  if (init_error_) return std::unexpected(*init_error_);
  return 0;
}

std::shared_ptr<GpuBackend> open_gpu_backend() {
  return GpuBackend::unavailable(
      fmt::format("NVML init failed: {}", "GPU management is not part of this build"));
}

bool effective_uid_is_root(const std::filesystem::path& proc_root) {
  auto status = util::read_file(proc_root / "self" / "status", 1 << 20);
  if (!status) return false;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::string real;
    std::string effective;
    if (!(fields >> real >> effective)) return false;
    return effective == "0";
  }
  return false;
}

}  // namespace velmora::gpu
