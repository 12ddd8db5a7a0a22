// Feeds arbitrary bytes, read as JSON, to the checks of the GPU test commands' payloads, and
// checks what the module relies on: an accepted payload is an object of the command's keys only,
// with GPU UUIDs of 1 to 128 bytes, a torture length within its bounds and a burn-in list without
// duplicates of at most 64 entries; a refusal is always a bad payload with one of the known texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "modules/gpu_reintegration/mod.hpp"
#include "util/json.hpp"

namespace {

using velmora::core::ModuleError;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_refusal(const ModuleError& error) {
  check(error.kind() == ModuleError::Kind::BadPayload);
  static const std::set<std::string, std::less<>> kTexts = {
      "payload must be an object",
      "gpuUuid must be a GPU UUID of 1..=128 characters",
      "durationSec must be an integer in 60..=3600",
      "gpuUuids must be an array",
      "gpuUuids holds at most 64 entries",
      "gpuUuids[] must be a GPU UUID of 1..=128 characters",
  };
  check(kTexts.contains(error.message()) || error.message().starts_with("unexpected field "));
}

bool only_keys(const velmora::json::Value& payload, std::set<std::string_view> keys) {
  const auto* members = payload.if_object();
  if (members == nullptr) return false;
  return std::ranges::all_of(*members, [&](const auto& m) { return keys.contains(m.key); });
}

bool is_gpu_uuid(const std::string& uuid) { return !uuid.empty() && uuid.size() <= 128; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gpu = velmora::gpu;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto payload = velmora::json::parse(in);
  if (!payload) return 0;

  if (auto start = gpu::parse_torture_start(*payload)) {
    check(only_keys(*payload, {"gpuUuid", "durationSec"}));
    check(is_gpu_uuid(start->gpu_uuid));
    check(start->duration_sec >= 60 && start->duration_sec <= 3600);
  } else {
    check_refusal(start.error());
  }

  if (auto cancel = gpu::parse_torture_cancel(*payload)) {
    check(only_keys(*payload, {"gpuUuid"}));
    check(is_gpu_uuid(*cancel));
  } else {
    check_refusal(cancel.error());
  }

  if (auto gpus = gpu::parse_burn_in(*payload)) {
    check(only_keys(*payload, {"gpuUuids"}));
    check(gpus->size() <= 64);
    check(std::set<std::string>(gpus->begin(), gpus->end()).size() == gpus->size());
    check(std::ranges::all_of(*gpus, is_gpu_uuid));
  } else {
    check_refusal(gpus.error());
  }
  return 0;
}
