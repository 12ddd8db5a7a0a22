/*
 * Reads GPU details and writes clock locks and power limits through the GPU backend, as three
 * module commands. A single-card write goes from leniently bound JSON to a typed request, then to
 * a ThrottlePlan, whose steps are carried out in a fixed order. The batch command builds a lock or
 * reset plan for each entry itself and shares only that last stage. The details read and both
 * writes run on the blocking pool, and writes are refused up front when engines run as processes.
 * Status and write failures consult the same check for what blocks NVML writes.
 */
#include "modules/hwctl/hwctl.hpp"

#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/hwctl/inventory.hpp"
#include "modules/staging/engine_env.hpp"
#include "util/binder.hpp"
#include "util/text.hpp"

namespace velmora::gpu {

namespace {

// The keys the write commands read, each taken as it comes: a key of the wrong type counts as
// absent, so the checks stay with the handlers rather than the binder.
struct HostNvidiaPayload {
  json::Value gpu_index;
  json::Value target;
  json::Value mhz;
  json::Value max_mhz;
  json::Value watts;
};

struct ApplyThrottlesPayload {
  json::Value caps;
};

}  // namespace

}  // namespace velmora::gpu

// An explicit specialisation must be declared in a namespace enclosing its template and before its
// first use, so the surrounding namespaces are closed above and reopened below. Every key takes
// kDefault, even gpuIndex, whose absence read_host_nvidia_request reports.
template <>
struct velmora::json::Record<velmora::gpu::HostNvidiaPayload> {
  using T = velmora::gpu::HostNvidiaPayload;
  static constexpr std::string_view kName = "HostNvidiaPayload";
  static constexpr auto kFields =
      std::make_tuple(field("gpuIndex", &T::gpu_index, kDefault),
                      field("target", &T::target, kDefault), field("mhz", &T::mhz, kDefault),
                      field("maxMhz", &T::max_mhz, kDefault), field("watts", &T::watts, kDefault));
};

template <>
struct velmora::json::Record<velmora::gpu::ApplyThrottlesPayload> {
  using T = velmora::gpu::ApplyThrottlesPayload;
  static constexpr std::string_view kName = "ApplyThrottlesPayload";
  static constexpr auto kFields = std::make_tuple(field("caps", &T::caps, kDefault));
};

namespace velmora::gpu {

namespace {

constexpr std::string_view kProcessRuntimeRefusal = "hwctl writes unavailable in process runtime";
constexpr std::string_view kNoPlan = "could not build nvidia args (unknown GPU model; pass mhz)";
// A double holds 2^32 - 1 exactly, so comparing against this bound loses nothing to rounding.
constexpr double kMaxU32 = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// Binds the payload's keys; a payload that is not an object has none of them. Only a malformed
// object (a key given twice) is refused.
template <class P>
std::expected<P, core::ModuleError> bind_lenient(const json::Value& payload) {
  // A null or array payload thus reaches the reader's own checks and gets an answer such as
  // "gpuIndex is required".
  if (payload.if_object() == nullptr) return P{};
  return core::bind_payload<P>(payload);
}

// A GPU index: a non-negative integer that fits the backend's 32-bit indices.
std::optional<std::uint32_t> gpu_index_of(const json::Value& value) {
  const std::optional<std::uint64_t> index = value.as_u64();
  // The range test has to precede the cast: 4294967296 would otherwise wrap to 0 and address the
  // first GPU.
  if (!index || *index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*index);
}

// Halves away from zero, then saturated to [0, 2^32 - 1].
std::uint32_t round_to_u32(double value) {
  const double rounded = std::round(value);
  // Written as a negation so that NaN also gives 0. Converting a double outside the target range
  // is undefined, so both bounds are settled before the cast: 1409.5 gives 1410, -3 gives 0 and
  // 5e9 gives 4294967295.
  if (!(rounded > 0)) return 0;
  if (rounded >= kMaxU32) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// None means that the key was absent or no number. A negative number is still a value and becomes
// 0.
std::optional<std::uint32_t> mhz_of(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  return round_to_u32(*value.as_f64());
}

// Only the GPU name is lower-cased, so the entries of kBenchClockFamilies must be lower case to
// match. A family may stand anywhere in the name.
bool in_bench_family(const GpuDetails& details) {
  const std::string name = util::to_lower_ascii(details.name);
  for (std::string_view family : kBenchClockFamilies) {
    if (name.find(family) != std::string::npos) return true;
  }
  return false;
}

// A lock plan, with the power limit too when the request gives a usable one.
ThrottlePlan lock_plan(std::uint32_t min_mhz, std::uint32_t max_mhz,
                       const HostNvidiaRequest& request, const GpuDetails* details) {
  return ThrottlePlan{std::pair{min_mhz, max_mhz}, clamp_power_watts(details, request.watts),
                      false};
}

// With no clock to lock, the power limit is the only step left. Without usable watts the plan
// would be empty, so the request is refused with a hint to pass mhz.
std::expected<ThrottlePlan, std::string> power_only_plan(const HostNvidiaRequest& request,
                                                         const GpuDetails* details) {
  std::optional<std::uint32_t> watts = clamp_power_watts(details, request.watts);
  if (!watts) return std::unexpected(std::string(kNoPlan));
  return ThrottlePlan{std::nullopt, watts, false};
}

bool process_runtime() {
  return staging::configured_engine_runtime() == staging::EngineRuntime::kProcess;
}

json::OJson optional_number(const std::optional<std::uint32_t>& value) {
  return value ? json::OJson(*value) : json::OJson(nullptr);
}

}  // namespace

// The index is checked before the target, so a payload wrong in both reports gpuIndex. Clocks are
// rounded here, while watts stay as sent until clamp_power_watts has the card's range.
std::expected<HostNvidiaRequest, core::ModuleError> read_host_nvidia_request(
    const json::Value& payload) {
  std::expected<HostNvidiaPayload, core::ModuleError> bound =
      bind_lenient<HostNvidiaPayload>(payload);
  if (!bound) return std::unexpected(std::move(bound.error()));
  HostNvidiaRequest request;
  const std::optional<std::uint32_t> index = gpu_index_of(bound->gpu_index);
  if (!index) return std::unexpected(core::ModuleError::bad_payload("gpuIndex is required"));
  request.gpu_index = *index;
  // A target that is no string counts as absent, and the request is then planned from its numbers.
  // A string must be one of the three known words, compared with case.
  if (const std::string* target = bound->target.if_string()) {
    if (*target != "bench" && *target != "max" && *target != "unlock") {
      return std::unexpected(core::ModuleError::bad_payload("unknown target: " + *target));
    }
    request.target = *target;
  }
  request.mhz = mhz_of(bound->mhz);
  request.max_mhz = mhz_of(bound->max_mhz);
  if (bound->watts.is_number()) request.watts = bound->watts.as_f64();
  return request;
}

std::expected<std::vector<ThrottleCap>, core::ModuleError> read_throttle_caps(
    const json::Value& payload) {
  std::expected<ApplyThrottlesPayload, core::ModuleError> bound =
      bind_lenient<ApplyThrottlesPayload>(payload);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const json::Value::Array* caps = bound->caps.if_array();
  if (caps == nullptr) {
    return std::unexpected(core::ModuleError::bad_payload("caps must be an array"));
  }
  std::vector<ThrottleCap> entries;
  for (const json::Value& cap : *caps) {
    const json::Value* index_value = cap.find("gpuIndex");
    const std::optional<std::uint32_t> index =
        index_value ? gpu_index_of(*index_value) : std::nullopt;
    // An entry without a usable index names no card, so it is dropped and appears in neither the
    // applied count nor the failed list. Repeated indices are kept, in payload order.
    if (!index) continue;
    const json::Value* max_mhz = cap.find("maxMhz");
    // A missing or non-numeric maxMhz leaves the cap empty, which apply_throttles carries out as a
    // reset of the card's clocks.
    entries.push_back(ThrottleCap{*index, max_mhz ? mhz_of(*max_mhz) : std::nullopt});
  }
  return entries;
}

// None for a request that is absent, not finite or not positive. Otherwise the rounded watts are
// brought into the card's range: with limits 100 and 450, a request of 500 gives 450 and one of
// 60.4 gives 100.
std::optional<std::uint32_t> clamp_power_watts(const GpuDetails* details,
                                               std::optional<double> requested) {
  if (!requested || !std::isfinite(*requested) || !(*requested > 0)) return std::nullopt;
  double watts = std::round(*requested);
  if (details != nullptr) {
    // A limit of 0 or less counts as unknown and is not applied. The minimum comes last, so it
    // wins should the two limits contradict each other.
    if (details->power_max_limit > 0) watts = std::min(watts, std::round(details->power_max_limit));
    if (details->power_min_limit > 0) watts = std::max(watts, std::round(details->power_min_limit));
  }
  return round_to_u32(watts);
}

// The target decides first and the numbers only within it: "max" and "unlock" ignore mhz, maxMhz
// and watts, and "bench" ignores maxMhz. `details` may be null, which costs the family match and
// the power range but still allows an explicit clock. The error is always kNoPlan, from
// power_only_plan.
std::expected<ThrottlePlan, std::string> build_throttle_plan(const HostNvidiaRequest& request,
                                                             const GpuDetails* details) {
  if (request.target == "max") {
    ThrottlePlan plan;
    plan.reset = true;
    // Without a known maximum the plan only resets the clocks and leaves the power limit as it is.
    if (details != nullptr && details->power_max_limit > 0) {
      plan.power = round_to_u32(details->power_max_limit);
    }
    return plan;
  }
  // Unlike "max", this leaves the power limit alone.
  if (request.target == "unlock") return ThrottlePlan{std::nullopt, std::nullopt, true};
  if (request.target == "bench") {
    // An explicit clock beats the family's bench clock. A card outside the families, or one
    // without details, gets a power limit only.
    if (request.mhz) return lock_plan(*request.mhz, *request.mhz, request, details);
    if (details != nullptr && in_bench_family(*details)) {
      return lock_plan(kBenchClockMhz, kBenchClockMhz, request, details);
    }
    return power_only_plan(request, details);
  }
  // mhz pins the clock by using one value for both ends, while maxMhz only caps it. With mhz 1500,
  // maxMhz 1800 and watts 300, the lock is 1500 to 1500 and the 1800 goes unused.
  if (request.mhz) return lock_plan(*request.mhz, *request.mhz, request, details);
  if (request.max_mhz) return lock_plan(0, *request.max_mhz, request, details);
  return power_only_plan(request, details);
}

// `label` must be a verb phrase that completes "could not ...", such as "set power limit to 300
// W". The blocker, when there is one, follows the backend's error and does not replace it.
std::string describe_nvml_write_failure(const GpuBackend& backend, std::string_view label,
                                        std::string_view error,
                                        const std::filesystem::path& status_file) {
  std::string text = fmt::format("could not {}: {}", label, error);
  if (std::optional<std::string> blocker = nvml_write_blocker(backend, status_file)) {
    text += " — " + *blocker;
  }
  return text;
}

// Runs the plan's steps in the order reset, lock, power and returns the first failure's text, or
// none on success. Nothing is rolled back: if the power limit fails, a clock lock set just before
// stays in force.
std::optional<std::string> apply_throttle_plan(const GpuBackend& backend, std::uint32_t index,
                                               const ThrottlePlan& plan,
                                               const std::filesystem::path& status_file) {
  auto failure = [&](std::string_view label, const std::string& error) {
    return describe_nvml_write_failure(backend, label, error, status_file);
  };
  if (plan.reset) {
    if (auto done = backend.reset_gpu_locked_clocks(index); !done) {
      return failure("reset locked clocks", done.error());
    }
  }
  if (plan.lock) {
    const auto [min_mhz, max_mhz] = *plan.lock;
    // Comes before the lock because, without persistence mode, the NVIDIA driver may unload once
    // its last client is gone, and the clock lock goes with it.
    if (auto done = backend.set_persistence_mode(index, true); !done) {
      return failure("enable persistence mode", done.error());
    }
    if (auto done = backend.lock_gpu_clocks(index, min_mhz, max_mhz); !done) {
      return failure(fmt::format("lock clocks to {}–{} MHz", min_mhz, max_mhz), done.error());
    }
  }
  if (plan.power) {
    if (auto done = backend.set_power_limit(index, *plan.power); !done) {
      return failure(fmt::format("set power limit to {} W", *plan.power), done.error());
    }
  }
  return std::nullopt;
}

// The keys are snake_case, unlike the camelCase of the write commands' answers. fan_speed is null
// when the backend has no reading for the card.
json::OJson gpu_details_json(const std::vector<GpuDetails>& details) {
  json::OJson gpus = json::OJson::array();
  for (const GpuDetails& d : details) {
    json::OJson gpu = json::OJson::object();
    gpu["index"] = d.index;
    gpu["name"] = d.name;
    gpu["pci_bus_id"] = d.pci_bus_id;
    gpu["serial"] = d.serial;
    gpu["vram_total"] = d.vram_total;
    gpu["vram_used"] = d.vram_used;
    gpu["vram_free"] = d.vram_free;
    gpu["vram_physical_gb"] = d.vram_physical_gb;
    gpu["utilization"] = d.utilization;
    gpu["temperature"] = d.temperature;
    gpu["power_draw"] = d.power_draw;
    gpu["power_limit"] = d.power_limit;
    gpu["power_max_limit"] = d.power_max_limit;
    gpu["clock_graphics_mhz"] = d.clock_graphics_mhz;
    gpu["clock_graphics_max_mhz"] = d.clock_graphics_max_mhz;
    gpu["clock_memory_mhz"] = d.clock_memory_mhz;
    gpu["clock_memory_max_mhz"] = d.clock_memory_max_mhz;
    gpu["compute_capability"] = d.compute_capability;
    gpu["pcie_gen"] = d.pcie_gen;
    gpu["pcie_gen_max"] = d.pcie_gen_max;
    gpu["pcie_width"] = d.pcie_width;
    gpu["pcie_width_max"] = d.pcie_width_max;
    gpu["fan_speed"] = optional_number(d.fan_speed);
    gpu["power_min_limit"] = d.power_min_limit;
    gpu["interconnect_peers"] = d.interconnect_peers;
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

// Blocked writes do not make the module unavailable, since the details command needs only reads;
// the blocker goes into the text instead. A failed count or a count of zero does.
core::ModuleStatus hwctl_status(const GpuBackend& backend,
                                const std::filesystem::path& status_file) {
  GpuBackend::Result<std::uint32_t> count = backend.count_gpus();
  if (!count) return core::ModuleStatus{"hwctl", false, count.error()};
  if (*count == 0) return core::ModuleStatus{"hwctl", false, "no GPU present"};
  std::optional<std::string> blocker = nvml_write_blocker(backend, status_file);
  if (!blocker) {
    return core::ModuleStatus{"hwctl", true, fmt::format("{} GPU(s), NVML writes enabled", *count)};
  }
  return core::ModuleStatus{
      "hwctl", true, fmt::format("{} GPU(s), NVML writes unavailable — {}", *count, *blocker)};
}

// The handlers capture `this`, so the module must stay at its address and outlive the tasks they
// return.
HwctlModule::HwctlModule(WriteAccessOptions options) : options_(std::move(options)) {
  table_
      .on<json::Value>(kGpuDetailsCommand,
                       [this](json::Value, std::shared_ptr<core::ModuleContext> context) {
                         return gpu_details(std::move(context));
                       })
      .on<json::Value>(kHostNvidiaCommand,
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return host_nvidia(std::move(payload), std::move(context));
                       })
      .on<json::Value>(kApplyThrottlesCommand,
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return apply_throttles(std::move(payload), std::move(context));
                       });
}

core::ModuleStatus HwctlModule::status(const core::ModuleContext& context) const {
  // Counts the GPUs on the calling thread, without the blocking pool that the commands use.
  return hwctl_status(*core::gpu_backend_of(context), options_.status_file);
}

// `registration` is held by reference across the wait, so it must outlive the task.
util::Task<void> HwctlModule::contribute(core::RegistrationContributions& registration,
                                         std::shared_ptr<core::ModuleContext> context) const {
  auto reading = read_gpu_inventory(core::gpu_backend_of(*context));
  registration.gpus = co_await std::move(reading);
}

util::Task<core::ModuleResult> HwctlModule::gpu_details(
    std::shared_ptr<core::ModuleContext> context) const {
  std::shared_ptr<GpuBackend> backend = core::gpu_backend_of(*context);
  // The closure holds its own reference to the backend, which keeps it alive for as long as the
  // pool runs the read.
  auto read = [backend] { return backend->read_gpu_details(); };
  auto reading = util::spawn_blocking(std::move(read));
  GpuBackend::Result<std::vector<GpuDetails>> details = co_await std::move(reading);
  if (!details) co_return std::unexpected(core::ModuleError::failed(details.error()));
  co_return gpu_details_json(*details);
}

util::Task<core::ModuleResult> HwctlModule::host_nvidia(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  // Tested before the payload is read, so in the process runtime even a malformed request is
  // answered as unavailable.
  if (process_runtime()) {
    co_return std::unexpected(core::ModuleError::unavailable(std::string(kProcessRuntimeRefusal)));
  }
  std::expected<HostNvidiaRequest, core::ModuleError> request = read_host_nvidia_request(payload);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::shared_ptr<GpuBackend> backend = core::gpu_backend_of(*context);
  auto write = [backend, request = std::move(*request),
                status_file = options_.status_file]() -> core::ModuleResult {
    // Without details there is simply no family or power range to go on.
    GpuBackend::Result<std::vector<GpuDetails>> all = backend->read_gpu_details();
    const GpuDetails* details = nullptr;
    if (all) {
      for (const GpuDetails& gpu : *all) {
        // Cards are matched by their reported index, not by their position in the list. `details`
        // points into `all`, which therefore has to stay in scope until the plan is built.
        if (gpu.index == request.gpu_index) {
          details = &gpu;
          break;
        }
      }
    }
    std::expected<ThrottlePlan, std::string> plan = build_throttle_plan(request, details);
    // A request that yields no plan is the sender's to correct, hence a bad payload. A step
    // refused by the backend is a failed command.
    if (!plan) return std::unexpected(core::ModuleError::bad_payload(std::move(plan.error())));
    if (auto failed = apply_throttle_plan(*backend, request.gpu_index, *plan, status_file)) {
      return std::unexpected(core::ModuleError::failed(std::move(*failed)));
    }
    // Reports the plan as carried out, with null for what was left alone. A request with only mhz
    // 1500 gives reset false, both lock ends 1500 and powerW null. powerW is the clamped value, so
    // it can differ from the watts sent.
    json::OJson applied = json::OJson::object();
    applied["reset"] = plan->reset;
    applied["lockMinMhz"] = plan->lock ? json::OJson(plan->lock->first) : json::OJson(nullptr);
    applied["lockMaxMhz"] = plan->lock ? json::OJson(plan->lock->second) : json::OJson(nullptr);
    applied["powerW"] = optional_number(plan->power);
    json::OJson answer = json::OJson::object();
    answer["ok"] = true;
    answer["gpuIndex"] = request.gpu_index;
    answer["applied"] = std::move(applied);
    return answer;
  };
  auto writing = util::spawn_blocking(std::move(write));
  co_return co_await std::move(writing);
}

util::Task<core::ModuleResult> HwctlModule::apply_throttles(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  if (process_runtime()) {
    co_return std::unexpected(core::ModuleError::unavailable(std::string(kProcessRuntimeRefusal)));
  }
  std::expected<std::vector<ThrottleCap>, core::ModuleError> caps = read_throttle_caps(payload);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  std::shared_ptr<GpuBackend> backend = core::gpu_backend_of(*context);
  auto write = [backend, caps = std::move(*caps), status_file = options_.status_file] {
    std::uint64_t applied = 0;
    json::OJson failed = json::OJson::array();
    for (const ThrottleCap& cap : caps) {
      ThrottlePlan plan;
      // A cap locks the range from 0 to maxMhz, and no cap resets the clocks; neither touches the
      // power limit. For GPU 0 with maxMhz 1500 and GPU 1 without one, GPU 0 is locked to 0–1500
      // and GPU 1 is reset.
      if (cap.max_mhz) {
        plan.lock = std::pair{std::uint32_t{0}, *cap.max_mhz};
      } else {
        plan.reset = true;
      }
      // One card's failure does not stop the rest. The command still succeeds and lists that card
      // under "failed", so a caller has to read that list to learn of it.
      if (auto error = apply_throttle_plan(*backend, cap.gpu_index, plan, status_file)) {
        json::OJson failure = json::OJson::object();
        failure["gpuIndex"] = cap.gpu_index;
        failure["error"] = std::move(*error);
        failed.push_back(std::move(failure));
      } else {
        ++applied;
      }
    }
    json::OJson answer = json::OJson::object();
    answer["applied"] = applied;
    answer["failed"] = std::move(failed);
    return answer;
  };
  auto writing = util::spawn_blocking(std::move(write));
  json::OJson answer = co_await std::move(writing);
  co_return answer;
}

std::unique_ptr<core::Module> make_hwctl_module(core::ModuleHost& host) {
  // The host need not offer these options: without the service the defaults apply. The module
  // takes a copy, so later changes to the service's object do not reach it.
  std::shared_ptr<WriteAccessOptions> options = host.service<WriteAccessOptions>();
  return std::make_unique<HwctlModule>(options ? *options : WriteAccessOptions{});
}

}  // namespace velmora::gpu
