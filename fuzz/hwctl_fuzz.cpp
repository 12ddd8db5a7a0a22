// Feeds arbitrary bytes to the hardware control module's readers of the controller's write
// payloads. Whatever the payload, a request names a GPU the backend can address, a target is one
// of the three words, and a plan that builds has something to do and never exceeds the card's
// power range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/hwctl/hwctl.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::gpu;
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  auto payload = json::parse(in);
  if (!payload) return 0;

  if (auto request = read_host_nvidia_request(*payload)) {
    check(!request->target || *request->target == "bench" || *request->target == "max" ||
          *request->target == "unlock");
    GpuDetails details;
    details.name = "NVIDIA GeForce GTX 1080";
    details.power_min_limit = 90;
    details.power_max_limit = 217;
    const GpuDetails *const choices[] = {nullptr, &details};
    for (const GpuDetails *known : choices) {
      auto plan = build_throttle_plan(*request, known);
      if (!plan) continue;
      check(plan->reset || plan->lock || plan->power);
      if (plan->lock) check(plan->lock->first <= plan->lock->second);
      if (known != nullptr && plan->power) check(*plan->power >= 90 && *plan->power <= 217);
    }
  }

  if (auto caps = read_throttle_caps(*payload)) {
    const json::Value::Array *given = payload->find("caps")->if_array();
    check(given != nullptr && caps->size() <= given->size());
  }
  return 0;
}
