// The GPU management backend as the worker core sees it, and the effective-user check that
// decides whether GPU clock and power writes can work.
//
// This build carries no GPU management library binding: the backend always opens in its
// unavailable state, and every operation fails with the text it was opened with. Callers treat
// that like a host whose library failed to initialise, which they must handle anyway.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::gpu {

class GpuBackend {
 public:
  // An unavailable backend carrying `init_error` ("NVML init failed: <reason>").
  static std::shared_ptr<GpuBackend> unavailable(std::string init_error);

  bool available() const { return !init_error_; }
  // The text every operation fails with while unavailable.
  const std::optional<std::string>& init_error() const { return init_error_; }

  // Number of GPUs, or the error text.
  std::expected<std::uint32_t, std::string> count_gpus() const;

 private:
  explicit GpuBackend(std::optional<std::string> init_error) : init_error_(std::move(init_error)) {}

  std::optional<std::string> init_error_;
};

// Opens the backend once at start-up. Never fails: an unusable library gives the unavailable
// backend. Thread-safe; blocks briefly.
std::shared_ptr<GpuBackend> open_gpu_backend();

// True when the effective user id in `<proc_root>/self/status` is 0. Unreadable: false.
bool effective_uid_is_root(const std::filesystem::path& proc_root = "/proc");

}  // namespace velmora::gpu
