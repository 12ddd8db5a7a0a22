// A stand-in for libnvidia-ml.so.1, driven by a JSON scenario, so the GPU backend can be tested
// on machines without GPUs. Built as a shared library and loaded the way the real one is.
//
// Environment (read at nvmlInit_v2):
//   FAKE_NVML_SCENARIO   path of the scenario; unset or unreadable: DRIVER_NOT_LOADED,
//                        malformed or a known key of the wrong type: UNKNOWN.
//   FAKE_NVML_WRITE_LOG  one line per call of a write entry point: name, GPU, values.
//   FAKE_NVML_CALL_LOG   one line per call of any entry point: name, GPU or "-", integer arguments.
// The scenario's "returns" rules inject codes by function, GPU and call number (counted per
// function and GPU since the last successful init).
//
// Events: a GPU's "supportedEventTypes" (integer bits, absent: NOT_SUPPORTED) is what
// nvmlDeviceGetSupportedEventTypes answers and what nvmlDeviceRegisterEvents accepts. The
// top-level "xidEvents" schedules events:
//   "xidEvents": [{"gpu": 1, "afterMs": 200, "code": 79, "type": 8}]
// "gpu" is the device the event names (required; a GPU without "uuid" stands for a device the
// listener cannot name), "afterMs" the delay after the event set's creation (default 0), "code"
// the event data (required), "type" the event type bits (default 8, Xid). Every event set plays
// the whole schedule once, in "afterMs" order: nvmlEventSetWait_v2 hands out an event when it is
// due and the set holds a registration for its type (on any GPU), waits for the next one up to
// its time-out (TIMEOUT when none came), and never holds the library's mutex while waiting.
//
// Throttling that ends: a GPU's "throttleReasonsUntilMs" makes
// nvmlDeviceGetCurrentClocksThrottleReasons answer its "throttleReasons" until that many
// milliseconds after the process's first successful nvmlInit_v2, and 0 (no reason) from then on.
//
// Threads: every entry point takes one mutex. No exception leaves an entry point.
#include "gpu/nvml_api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Size of g_handle_slots and so the highest GPU count a scenario may have: scenario_of() refuses
// more, because handle_of() has no slot to point at beyond it.
constexpr unsigned kMaxGpus = 64;
// Stands both for a call that has no device and for a handle that slot_of() does not recognise. It
// is logged as "-" and serves as the GPU part of the key in g_calls.
constexpr int kNoGpu = -1;

// A scenario that does not fit the contract; its text goes to stderr.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The scenario must give total, used and free together, while reserved falls back to 0. The
// numbers are passed on as written, with no check that they add up.
struct Memory {
  unsigned long long total = 0, used = 0, free = 0, reserved = 0;
};

// Graphics, SM and memory clocks, indexed by nvmlClockType_t.
using Clocks = std::array<std::optional<unsigned>, 3>;

// The reading is kept both as a double and as an integer; type decides which of them
// nvmlDeviceGetFieldValues copies and into which member of the value union. code is the result of
// this one field, not of the whole call.
struct MemoryTemperature {
  int type = NVML_VALUE_TYPE_DOUBLE;
  double value = 0;
  long long integer = 0;  // the value as written, when it was an integer
  int code = NVML_SUCCESS;
};

// The position in Gpu::nvlinks is the link number. state is cast to the enum without a range
// check, so a scenario can make the library answer a state NVML does not define.
struct NvLink {
  long long state = 0;
  std::optional<std::string> remote_bus_id;
};

// For values behind a getter, an empty optional means the scenario left the key out, and the
// getter answers NOT_SUPPORTED (for memory_temperature, in the field's own code). Two members
// differ: an empty mig_parent means the entry is not a MIG device, and an empty compute_pids means
// a process count of 0.
struct Gpu {
  std::optional<std::string> name, uuid, serial, bus_id;
  std::optional<Memory> memory;
  std::optional<std::pair<unsigned, unsigned>> utilization;
  std::optional<unsigned> temperature, power_usage, enforced_limit, management_limit;
  std::optional<std::pair<unsigned, unsigned>> power_constraints;
  std::optional<MemoryTemperature> memory_temperature;
  std::optional<Clocks> clocks, max_clocks, applications_clocks;
  std::optional<unsigned long long> throttle_reasons;
  std::optional<unsigned long long> throttle_reasons_until_ms;
  std::optional<std::pair<int, int>> compute_capability;
  std::optional<unsigned> pcie_gen, pcie_gen_max, pcie_width, pcie_width_max;
  std::optional<unsigned> fan_speed;
  std::optional<std::pair<unsigned long long, unsigned long long>> ecc;  // corrected, uncorrected
  std::optional<std::pair<unsigned, unsigned>> retired_pages;            // single, double bit
  std::optional<bool> retired_pages_pending;
  std::optional<unsigned> pcie_replay_counter;
  std::optional<unsigned> mig_parent;
  std::vector<NvLink> nvlinks;
  std::vector<unsigned> compute_pids;
  // What both power limits become after an accepted write, whatever was asked for. With 200000
  // here, a request for 250000 succeeds but later reads answer 200000. Empty: the requested limit
  // is taken.
  std::optional<unsigned> enforces_after_power_write;
  std::optional<unsigned long long> supported_event_types;
  // Written by the set entry points.
  std::optional<bool> persistence;
  std::optional<std::pair<unsigned, unsigned>> locked_clocks;
};

// An empty gpu or call matches any GPU or any call. Calls are numbered from 1, and the first rule
// in scenario order that matches wins.
struct ReturnRule {
  std::string function;
  std::optional<unsigned> gpu, call;
  int code = 0;
};

// after_ms counts from the creation of each event set, not from init. type is a bit mask that
// nvmlEventSetWait_v2 compares with the types registered on the set.
struct ScheduledEvent {
  unsigned gpu = 0;
  unsigned long long after_ms = 0;
  unsigned long long code = 0;
  unsigned long long type = nvmlEventTypeXidCriticalError;
};

// Holds both what was read from the file and what the set entry points change, so a write lasts
// until the next successful init replaces the scenario or the last shutdown clears it.
struct Scenario {
  std::vector<ScheduledEvent> events;
  std::optional<std::string> driver_version;
  int init_return = NVML_SUCCESS;
  std::vector<Gpu> gpus;
  std::vector<ReturnRule> returns;
};

// --- scenario reading: every known key is checked for its type -------------------------------

const json* member(const json& object, const char* key, const std::string& where) {
  // An absent key gives nullptr and counts as "not given", but a key written as null is returned
  // like any other value and then fails the caller's type check. The pointer refers into the
  // parsed document, which must outlive it.
  if (!object.is_object()) throw ScenarioError(where + " is not an object");
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& object, const char* key, const std::string& where) {
  const json* v = member(object, key, where);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw ScenarioError(where + "." + key + " is not a text");
  return v->get<std::string>();
}

template <class T>
T integer_value(const json& v, const std::string& what) {
  // A number written with a fraction or exponent, such as 3.0, is stored by the JSON library as a
  // float and is refused here.
  if (!v.is_number_integer()) throw ScenarioError(what + " is not an integer");
  if constexpr (std::is_unsigned_v<T>) {
    // The JSON parser stores integers that are not negative as unsigned, so an integer of the
    // other kind has a minus sign.
    if (!v.is_number_unsigned()) throw ScenarioError(what + " is negative");
    auto n = v.get<unsigned long long>();
    // Compared in the widest type before narrowing. For a 32-bit field, 4294967296 is reported as
    // too large instead of wrapping to 0.
    if (n > std::numeric_limits<T>::max()) throw ScenarioError(what + " is too large");
    return static_cast<T>(n);
  } else {
    auto n = v.get<long long>();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
      throw ScenarioError(what + " is out of range");
    return static_cast<T>(n);
  }
}

// Gives nullopt only for an absent key; a value of the wrong type or range throws, so a mistyped
// scenario cannot pass as "not supported".
template <class T>
std::optional<T> integer_of(const json& object, const char* key, const std::string& where) {
  const json* v = member(object, key, where);
  if (!v) return std::nullopt;
  return integer_value<T>(*v, where + "." + key);
}

template <class T>
T required_integer(const json& object, const char* key, const std::string& where) {
  auto v = integer_of<T>(object, key, where);
  if (!v) throw ScenarioError(where + "." + key + " is missing");
  return *v;
}

// Each of the three clocks may be missing by itself: an object with only "sm" makes the graphics
// and memory clocks NOT_SUPPORTED. The order here must match the numbering of nvmlClockType_t,
// because clock_of() uses the type as an index.
std::optional<Clocks> clocks_of(const json& gpu, const char* key, const std::string& where) {
  const json* v = member(gpu, key, where);
  if (!v) return std::nullopt;
  const std::string at = where + "." + key;
  return Clocks{integer_of<unsigned>(*v, "graphics", at), integer_of<unsigned>(*v, "sm", at),
                integer_of<unsigned>(*v, "memory", at)};
}

// "type" may be a name from the table or a plain number. The number form also accepts types
// outside the table, which end in the default branch of nvmlDeviceGetFieldValues.
MemoryTemperature memory_temperature_of(const json& v, const std::string& at) {
  static const std::map<std::string, int> kTypes = {
      {"double", NVML_VALUE_TYPE_DOUBLE},
      {"uint", NVML_VALUE_TYPE_UNSIGNED_INT},
      {"ulong", NVML_VALUE_TYPE_UNSIGNED_LONG},
      {"ulonglong", NVML_VALUE_TYPE_UNSIGNED_LONG_LONG},
      {"slonglong", NVML_VALUE_TYPE_SIGNED_LONG_LONG},
      {"sint", NVML_VALUE_TYPE_SIGNED_INT}};
  MemoryTemperature t;
  const json* type = member(v, "type", at);
  if (!type) throw ScenarioError(at + ".type is missing");
  if (type->is_string()) {
    auto it = kTypes.find(type->get<std::string>());
    if (it == kTypes.end()) throw ScenarioError(at + ".type is not a known value type");
    t.type = it->second;
  } else {
    t.type = integer_value<int>(*type, at + ".type");
  }
  const json* value = member(v, "value", at);
  if (!value) throw ScenarioError(at + ".value is missing");
  if (!value->is_number()) throw ScenarioError(at + ".value is not a number");
  t.value = value->get<double>();
  // A fraction is cut towards zero for the integer types: 84.5 is answered as 84.5 for "double"
  // but as 84 for "uint".
  t.integer =
      value->is_number_integer() ? value->get<long long>() : static_cast<long long>(t.value);
  // A failure code here does not suppress the reading; the field then carries both the code and
  // the value.
  t.code = integer_of<int>(v, "return", at).value_or(NVML_SUCCESS);
  return t;
}

// Reads one entry of "gpus"; at is its place, such as "gpus[1]", so an error reads
// "gpus[1].memory.total is missing". No key is required at this level, but a group such as memory,
// utilization or ecc needs its values once it is present, while the members of pcie and the clock
// groups stay optional one by one.
Gpu gpu_of(const json& g, const std::string& at) {
  if (!g.is_object()) throw ScenarioError(at + " is not an object");
  Gpu gpu;
  gpu.name = text_of(g, "name", at);
  gpu.uuid = text_of(g, "uuid", at);
  gpu.serial = text_of(g, "serial", at);
  gpu.bus_id = text_of(g, "busId", at);
  if (const json* m = member(g, "memory", at)) {
    const std::string w = at + ".memory";
    gpu.memory = Memory{required_integer<unsigned long long>(*m, "total", w),
                        required_integer<unsigned long long>(*m, "used", w),
                        required_integer<unsigned long long>(*m, "free", w),
                        integer_of<unsigned long long>(*m, "reserved", w).value_or(0)};
  }
  if (const json* u = member(g, "utilization", at)) {
    const std::string w = at + ".utilization";
    gpu.utilization = {required_integer<unsigned>(*u, "gpu", w),
                       required_integer<unsigned>(*u, "memory", w)};
  }
  gpu.temperature = integer_of<unsigned>(g, "temperature", at);
  gpu.power_usage = integer_of<unsigned>(g, "powerUsage", at);
  gpu.enforced_limit = integer_of<unsigned>(g, "enforcedPowerLimit", at);
  gpu.management_limit = integer_of<unsigned>(g, "powerManagementLimit", at);
  if (const json* c = member(g, "powerConstraints", at)) {
    const std::string w = at + ".powerConstraints";
    gpu.power_constraints = {required_integer<unsigned>(*c, "min", w),
                             required_integer<unsigned>(*c, "max", w)};
  }
  if (const json* t = member(g, "memoryTemperature", at))
    gpu.memory_temperature = memory_temperature_of(*t, at + ".memoryTemperature");
  gpu.clocks = clocks_of(g, "clocks", at);
  gpu.max_clocks = clocks_of(g, "maxClocks", at);
  gpu.applications_clocks = clocks_of(g, "applicationsClocks", at);
  gpu.throttle_reasons = integer_of<unsigned long long>(g, "throttleReasons", at);
  gpu.throttle_reasons_until_ms = integer_of<unsigned long long>(g, "throttleReasonsUntilMs", at);
  if (const json* c = member(g, "computeCapability", at)) {
    const std::string w = at + ".computeCapability";
    gpu.compute_capability = {required_integer<int>(*c, "major", w),
                              required_integer<int>(*c, "minor", w)};
  }
  if (const json* p = member(g, "pcie", at)) {
    const std::string w = at + ".pcie";
    gpu.pcie_gen = integer_of<unsigned>(*p, "gen", w);
    gpu.pcie_gen_max = integer_of<unsigned>(*p, "genMax", w);
    gpu.pcie_width = integer_of<unsigned>(*p, "width", w);
    gpu.pcie_width_max = integer_of<unsigned>(*p, "widthMax", w);
  }
  gpu.fan_speed = integer_of<unsigned>(g, "fanSpeed", at);
  if (const json* e = member(g, "ecc", at)) {
    const std::string w = at + ".ecc";
    gpu.ecc = {required_integer<unsigned long long>(*e, "corrected", w),
               required_integer<unsigned long long>(*e, "uncorrected", w)};
  }
  if (const json* r = member(g, "retiredPages", at)) {
    const std::string w = at + ".retiredPages";
    gpu.retired_pages = {required_integer<unsigned>(*r, "singleBit", w),
                         required_integer<unsigned>(*r, "doubleBit", w)};
  }
  if (const json* p = member(g, "retiredPagesPending", at)) {
    if (!p->is_boolean()) throw ScenarioError(at + ".retiredPagesPending is not a bool");
    gpu.retired_pages_pending = p->get<bool>();
  }
  gpu.pcie_replay_counter = integer_of<unsigned>(g, "pcieReplayCounter", at);
  gpu.mig_parent = integer_of<unsigned>(g, "migParent", at);
  if (const json* links = member(g, "nvlinks", at)) {
    if (!links->is_array()) throw ScenarioError(at + ".nvlinks is not an array");
    for (std::size_t i = 0; i < links->size(); ++i) {
      const std::string w = at + ".nvlinks[" + std::to_string(i) + "]";
      gpu.nvlinks.push_back(NvLink{required_integer<long long>((*links)[i], "state", w),
                                   text_of((*links)[i], "remoteBusId", w)});
    }
  }
  if (const json* pids = member(g, "computePids", at)) {
    if (!pids->is_array()) throw ScenarioError(at + ".computePids is not an array");
    for (const json& pid : *pids) gpu.compute_pids.push_back(integer_value<unsigned>(pid, at));
  }
  gpu.enforces_after_power_write = integer_of<unsigned>(g, "enforcesAfterPowerWrite", at);
  gpu.supported_event_types = integer_of<unsigned long long>(g, "supportedEventTypes", at);
  return gpu;
}

// Builds the whole scenario or throws, and ignores keys it does not know. The GPUs are read first
// because the checks on migParent and on the events' "gpu" need their final number.
Scenario scenario_of(const json& root) {
  Scenario s;
  s.driver_version = text_of(root, "driverVersion", "scenario");
  s.init_return = integer_of<int>(root, "initReturn", "scenario").value_or(NVML_SUCCESS);
  if (const json* gpus = member(root, "gpus", "scenario")) {
    if (!gpus->is_array()) throw ScenarioError("scenario.gpus is not an array");
    if (gpus->size() > kMaxGpus) throw ScenarioError("scenario.gpus has too many entries");
    for (std::size_t i = 0; i < gpus->size(); ++i)
      s.gpus.push_back(gpu_of((*gpus)[i], "gpus[" + std::to_string(i) + "]"));
  }
  // Checked only after all GPUs are read, since a MIG entry may name a parent further down the
  // list. nvmlDeviceGetDeviceHandleFromMigDeviceHandle passes the index to handle_of() unchecked
  // and relies on this.
  for (std::size_t i = 0; i < s.gpus.size(); ++i)
    if (s.gpus[i].mig_parent && *s.gpus[i].mig_parent >= s.gpus.size())
      throw ScenarioError("gpus[" + std::to_string(i) + "].migParent names no GPU");
  if (const json* events = member(root, "xidEvents", "scenario")) {
    if (!events->is_array()) throw ScenarioError("scenario.xidEvents is not an array");
    for (std::size_t i = 0; i < events->size(); ++i) {
      const std::string w = "xidEvents[" + std::to_string(i) + "]";
      ScheduledEvent e;
      e.gpu = required_integer<unsigned>((*events)[i], "gpu", w);
      // nvmlEventSetWait_v2 turns this index into a handle without another check.
      if (e.gpu >= s.gpus.size()) throw ScenarioError(w + ".gpu names no GPU");
      e.after_ms = integer_of<unsigned long long>((*events)[i], "afterMs", w).value_or(0);
      e.code = required_integer<unsigned long long>((*events)[i], "code", w);
      e.type = integer_of<unsigned long long>((*events)[i], "type", w)
                   .value_or(nvmlEventTypeXidCriticalError);
      s.events.push_back(e);
    }
    // The wait stops at the first event that is not due yet, which is right only for a sorted
    // list. The sort is stable, so events with the same delay come out in the order they were
    // written.
    std::stable_sort(s.events.begin(), s.events.end(),
                     [](const auto& a, const auto& b) { return a.after_ms < b.after_ms; });
  }
  if (const json* rules = member(root, "returns", "scenario")) {
    if (!rules->is_array()) throw ScenarioError("scenario.returns is not an array");
    // A rule's gpu is not compared with the GPU list, so it may name an index that has no GPU:
    // nvmlDeviceGetHandleByIndex_v2 counts its calls under the index asked for, and such a rule
    // can match there.
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const std::string w = "returns[" + std::to_string(i) + "]";
      auto function = text_of((*rules)[i], "function", w);
      if (!function) throw ScenarioError(w + ".function is missing");
      s.returns.push_back(ReturnRule{*function, integer_of<unsigned>((*rules)[i], "gpu", w),
                                     integer_of<unsigned>((*rules)[i], "call", w),
                                     required_integer<int>((*rules)[i], "code", w)});
    }
  }
  return s;
}

// --- state ---------------------------------------------------------------------------------

// Handles point into this array, so they stay valid (and comparable) across init and shutdown.
std::array<char, kMaxGpus> g_handle_slots;

// Guards all the state below. It is not recursive, so a body that runs inside entry() must not
// call another entry point.
std::mutex g_mutex;
unsigned g_init_count = 0;  // NVML counts inits; the last shutdown uninitialises
Scenario g_scenario;
// Calls so far by function name and GPU slot, with kNoGpu as the slot of calls without a device.
// Cleared by each successful init, which starts the rules' call numbers again at 1.
std::map<std::pair<std::string, int>, unsigned> g_calls;
// Set once and kept through shutdown and later inits, so a second init does not restart the time
// that "throttleReasonsUntilMs" counts.
std::optional<std::chrono::steady_clock::time_point> g_first_init;

// One event set: its schedule (copied at creation) and what was registered on it.
struct EventSet {
  std::chrono::steady_clock::time_point created;
  std::vector<ScheduledEvent> pending;  // in due order
  // One mask for the whole set: registrations from different GPUs are merged, and the GPU that
  // registered a type is not remembered.
  unsigned long long registered_types = 0;
};
// The sets created and not yet freed. Membership here is what makes a caller's handle valid.
std::set<EventSet*> g_event_sets;

// Only compares the pointer and never follows it, so a freed or made-up handle gives nullptr
// instead of a bad read. Call it with g_mutex held, and keep the result no longer than the lock.
EventSet* event_set_of(nvmlEventSet_t set) {
  auto* p = reinterpret_cast<EventSet*>(set);
  return g_event_sets.contains(p) ? p : nullptr;
}

// The address serves only as a token and the slot's content is not read. index must be below
// kMaxGpus.
nvmlDevice_t handle_of(unsigned index) {
  return reinterpret_cast<nvmlDevice_t>(&g_handle_slots[index]);
}

// The slot a handle points at, or kNoGpu for anything else.
int slot_of(nvmlDevice_t device) {
  // Compared as integers, because ordering pointers to unrelated objects has no defined result.
  // Slots are one byte wide, so the distance from the first slot is the index: first + 3 gives 3.
  // The result can still be past the scenario's last GPU, which entry() checks.
  const auto p = reinterpret_cast<std::uintptr_t>(device);
  const auto first = reinterpret_cast<std::uintptr_t>(g_handle_slots.data());
  if (p < first || p >= first + g_handle_slots.size()) return kNoGpu;
  return static_cast<int>(p - first);
}

// Does nothing when the variable is unset or empty, and a file that cannot be opened is ignored,
// so logging does not change what an entry point answers. The file is opened for each line, so
// lines already written outlive a crash of the program.
void append_line(const char* variable, const std::string& line) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, out.data(), out.size());
  ::close(fd);
}

using Args = std::initializer_list<long long>;

// Builds the function name, the GPU or "-", and the numbers, separated by spaces: locking GPU 0 to
// 1200 MHz gives "nvmlDeviceSetGpuLockedClocks 0 1200 1200". args holds values listed at the call
// site, more a list whose length is known only at run time.
std::string log_line(const char* function, int gpu, Args args,
                     const std::vector<long long>& more = {}) {
  std::string line = function;
  line += ' ';
  line += gpu == kNoGpu ? std::string("-") : std::to_string(gpu);
  for (long long a : args) line += ' ' + std::to_string(a);
  for (long long a : more) line += ' ' + std::to_string(a);
  return line;
}

// Counts the call even when no rule matches, so it must run exactly once per call. A rule with
// "call": 2 and no "gpu" fires on the second call for GPU 0 and again on the second call for GPU
// 1, since each GPU has its own counter.
std::optional<nvmlReturn_t> injected(const char* function, int gpu) {
  unsigned call = ++g_calls[{function, gpu}];
  for (const ReturnRule& r : g_scenario.returns) {
    if (r.function != function) continue;
    if (r.gpu && static_cast<int>(*r.gpu) != gpu) continue;
    if (r.call && *r.call != call) continue;
    return static_cast<nvmlReturn_t>(r.code);
  }
  return std::nullopt;
}

// A write call also goes to the write log and needs an effective user id of 0.
enum class Kind { read, write };

// The frame of every entry point but init: logs, the init check, the handle check, the
// injected codes, then the body with the GPU (or nullptr for calls without a device).
template <class Body>
nvmlReturn_t entry(const char* function, int gpu, bool needs_gpu, Args args, Body&& body,
                   Kind kind = Kind::read, const std::vector<long long>& more = {}) {
  try {
    // Held until body returns, so bodies may use the shared state freely, but they must not sleep
    // or take the mutex again.
    std::lock_guard lock(g_mutex);
    // Logged before any check, so calls that are refused, for want of an init, a valid handle or
    // root, still appear in the logs.
    const std::string line = log_line(function, gpu, args, more);
    append_line("FAKE_NVML_CALL_LOG", line);
    if (kind == Kind::write) append_line("FAKE_NVML_WRITE_LOG", line);
    if (g_init_count == 0) return NVML_ERROR_UNINITIALIZED;
    Gpu* target = nullptr;
    if (needs_gpu) {
      // A handle can point at a valid slot with no GPU behind it, for example after an init with a
      // smaller scenario. This return comes before injected(), so calls with a bad handle are not
      // counted.
      if (gpu == kNoGpu || static_cast<std::size_t>(gpu) >= g_scenario.gpus.size())
        return NVML_ERROR_INVALID_ARGUMENT;
      target = &g_scenario.gpus[static_cast<std::size_t>(gpu)];
    }
    // Comes before the permission check, so an injected code is also seen by a caller that is not
    // root. The body is skipped whatever the code is, so a write with an injected code changes
    // nothing and a read leaves its output untouched.
    if (auto code = injected(function, gpu)) return *code;
    // Uses the real user of the process, so the result of a write depends on who runs the test.
    if (kind == Kind::write && ::geteuid() != 0) return NVML_ERROR_NO_PERMISSION;
    return body(target);
  } catch (...) {
    return NVML_ERROR_UNKNOWN;
  }
}

// Turns the handle into a slot and gives body a reference, which is sound because entry() with
// needs_gpu set returns before the body unless a GPU was found.
template <class Body>
nvmlReturn_t device_entry(const char* function, nvmlDevice_t device, Args args, Body&& body,
                          Kind kind = Kind::read, const std::vector<long long>& more = {}) {
  return entry(
      function, slot_of(device), true, args, [&](Gpu* gpu) { return body(*gpu); }, kind, more);
}

// A missing value is reported before a null buffer, and a null buffer before a short one; out is
// written only on success.
nvmlReturn_t copy_text(const std::optional<std::string>& value, char* out, unsigned length) {
  if (!value) return NVML_ERROR_NOT_SUPPORTED;
  if (!out) return NVML_ERROR_INVALID_ARGUMENT;
  // The terminating NUL needs room too: "abc" fits in a length of 4 but not of 3.
  if (value->size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(out, value->c_str(), value->size() + 1);
  return NVML_SUCCESS;
}

// The numeric counterpart of copy_text(), with the same order of checks. The value is cast to the
// output type, so the caller must pick types that hold it.
template <class T, class V>
nvmlReturn_t give(const std::optional<V>& value, T* out) {
  if (!value) return NVML_ERROR_NOT_SUPPORTED;
  if (!out) return NVML_ERROR_INVALID_ARGUMENT;
  *out = static_cast<T>(*value);
  return NVML_SUCCESS;
}

void fill_pci(const std::string& bus_id, nvmlPciInfo_t* pci) {
  *pci = nvmlPciInfo_t{};
  std::snprintf(pci->busId, sizeof pci->busId, "%s", bus_id.c_str());
  // The legacy form keeps the last 12 characters, which shortens the domain from eight digits to
  // four: "00000000:3B:00.0" becomes "0000:3B:00.0". A shorter id is used as it is.
  const std::string legacy = bus_id.size() > 12 ? bus_id.substr(bus_id.size() - 12) : bus_id;
  std::snprintf(pci->busIdLegacy, sizeof pci->busIdLegacy, "%s", legacy.c_str());
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  // The parts are hexadecimal, so bus "3B" becomes 59. Unless all four parts parse, the numeric
  // fields stay 0 while the text fields still hold the id; the function number is parsed only for
  // this test.
  if (std::sscanf(bus_id.c_str(), "%x:%x:%x.%x", &domain, &bus, &device, &function) == 4) {
    pci->domain = domain;
    pci->bus = bus;
    pci->device = device;
  }
}

nvmlReturn_t clock_of(const std::optional<Clocks>& clocks, nvmlClockType_t type, unsigned* out) {
  // The video clock is a valid NVML type but has no place in Clocks, so it is answered before the
  // range check, which would call it an invalid argument.
  if (type == NVML_CLOCK_VIDEO) return NVML_ERROR_NOT_SUPPORTED;
  if (static_cast<unsigned>(type) >= 3) return NVML_ERROR_INVALID_ARGUMENT;
  if (!clocks) return NVML_ERROR_NOT_SUPPORTED;
  return give((*clocks)[static_cast<unsigned>(type)], out);
}

// Serves both versions of the retired pages call. The scenario gives only the counts, so the
// addresses and times are made up from the page's position.
nvmlReturn_t retired_pages(const Gpu& gpu, nvmlPageRetirementCause_t cause, unsigned* count,
                           unsigned long long* addresses, unsigned long long* timestamps) {
  if (!gpu.retired_pages) return NVML_ERROR_NOT_SUPPORTED;
  if (!count) return NVML_ERROR_INVALID_ARGUMENT;
  unsigned pages;
  if (cause == NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS)
    pages = gpu.retired_pages->first;
  else if (cause == NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR)
    pages = gpu.retired_pages->second;
  else
    return NVML_ERROR_INVALID_ARGUMENT;
  // The caller's capacity has to be saved before the count overwrites it. With 3 pages, a capacity
  // of 0 asks only for the count and succeeds, while a capacity of 2 gets INSUFFICIENT_SIZE; in
  // both cases *count is 3 afterwards.
  const unsigned room = *count;
  *count = pages;
  if (room == 0) return NVML_SUCCESS;
  if (room < pages) return NVML_ERROR_INSUFFICIENT_SIZE;
  if (pages > 0 && !addresses) return NVML_ERROR_INVALID_ARGUMENT;
  for (unsigned i = 0; i < pages; ++i) {
    // Distinct and repeatable addresses: the first page is at 0x100000, the second at 0x200000.
    // The older entry point passes no timestamps.
    addresses[i] = 0x100000ULL * (i + 1);
    if (timestamps) timestamps[i] = 1700000000ULL + i;
  }
  return NVML_SUCCESS;
}

// The common path of getters that return one unsigned field: the pointer to member says which
// field of the GPU to read, and function is the name used for the logs and the rules.
nvmlReturn_t read_value(nvmlDevice_t device, const char* function,
                        std::optional<unsigned> Gpu::*limit, unsigned* out) {
  return device_entry(function, device, {}, [&](Gpu& g) { return give(g.*limit, out); });
}

}  // namespace

extern "C" {

// Does not go through entry(), which would refuse it before the first init. So "returns" rules do
// not apply to it, and a failing init is set up with "initReturn" instead.
nvmlReturn_t nvmlInit_v2(void) {
  try {
    std::lock_guard lock(g_mutex);
    append_line("FAKE_NVML_CALL_LOG", log_line("nvmlInit_v2", kNoGpu, {}));
    const char* path = std::getenv("FAKE_NVML_SCENARIO");
    if (!path || !*path) return NVML_ERROR_DRIVER_NOT_LOADED;
    std::ifstream in(path);
    if (!in) return NVML_ERROR_DRIVER_NOT_LOADED;
    std::stringstream content;
    content << in.rdbuf();
    // Parsed into a local, so a bad file leaves the running scenario, the call counts and the init
    // count as they were.
    Scenario scenario;
    try {
      scenario = scenario_of(json::parse(content.str()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake nvml: %s: %s\n", path, e.what());
      return NVML_ERROR_UNKNOWN;
    }
    // A scenario with an init failure must still be well formed, since it is parsed first. The
    // count is not raised, so the library stays uninitialised if it was so before.
    if (scenario.init_return != NVML_SUCCESS)
      return static_cast<nvmlReturn_t>(scenario.init_return);
    // Happens on a nested init too: the file is read again, and limits or locks written since the
    // previous init are lost.
    g_scenario = std::move(scenario);
    g_calls.clear();
    if (!g_first_init) g_first_init = std::chrono::steady_clock::now();
    ++g_init_count;
    return NVML_SUCCESS;
  } catch (...) {
    return NVML_ERROR_UNKNOWN;
  }
}

nvmlReturn_t nvmlShutdown(void) {
  return entry("nvmlShutdown", kNoGpu, false, {}, [](Gpu*) {
    // Cannot drop below 0, because entry() has already refused the call when the count is 0. After
    // two inits the first shutdown leaves the scenario in place and the second clears it. An
    // injected code skips this body and so leaves the count alone.
    if (--g_init_count == 0) g_scenario = Scenario{};
    return NVML_SUCCESS;
  });
}

// Needs no init, takes no lock and writes no log line. It returns string literals, which the
// caller must not free.
const char* nvmlErrorString(nvmlReturn_t result) {
  switch (result) {
    case NVML_SUCCESS:
      return "Success";
    case NVML_ERROR_UNINITIALIZED:
      return "Uninitialized";
    case NVML_ERROR_INVALID_ARGUMENT:
      return "Invalid Argument";
    case NVML_ERROR_NOT_SUPPORTED:
      return "Not Supported";
    case NVML_ERROR_NO_PERMISSION:
      return "Insufficient Permissions";
    case NVML_ERROR_ALREADY_INITIALIZED:
      return "Already Initialized";
    case NVML_ERROR_NOT_FOUND:
      return "Not Found";
    case NVML_ERROR_INSUFFICIENT_SIZE:
      return "Insufficient Size";
    case NVML_ERROR_INSUFFICIENT_POWER:
      return "Insufficient External Power";
    case NVML_ERROR_DRIVER_NOT_LOADED:
      return "Driver Not Loaded";
    case NVML_ERROR_TIMEOUT:
      return "Timeout";
    case NVML_ERROR_IRQ_ISSUE:
      return "Interrupt Request Issue";
    case NVML_ERROR_LIBRARY_NOT_FOUND:
      return "NVML Shared Library Not Found";
    case NVML_ERROR_FUNCTION_NOT_FOUND:
      return "Function Not Found";
    case NVML_ERROR_CORRUPTED_INFOROM:
      return "Corrupted infoROM";
    case NVML_ERROR_GPU_IS_LOST:
      return "GPU is lost";
    case NVML_ERROR_RESET_REQUIRED:
      return "GPU requires reset";
    case NVML_ERROR_OPERATING_SYSTEM:
      return "GPU access blocked by the operating system";
    case NVML_ERROR_LIB_RM_VERSION_MISMATCH:
      return "Driver/library version mismatch";
    case NVML_ERROR_IN_USE:
      return "In use by another client";
    case NVML_ERROR_MEMORY:
      return "Insufficient Memory";
    case NVML_ERROR_NO_DATA:
      return "No data";
    case NVML_ERROR_ARGUMENT_VERSION_MISMATCH:
      return "Argument version mismatch";
    case NVML_ERROR_NOT_READY:
      return "Not ready";
    default:
      return "Unknown Error";
  }
}

nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
  return entry("nvmlSystemGetDriverVersion", kNoGpu, false, {},
               [&](Gpu*) { return copy_text(g_scenario.driver_version, version, length); });
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
  return entry("nvmlDeviceGetCount_v2", kNoGpu, false, {}, [&](Gpu*) {
    // Wrapped in an optional only to reuse the null check and the cast in give(); the count itself
    // is known after an init.
    return give(std::optional<std::size_t>(g_scenario.gpus.size()), deviceCount);
  });
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  // Passed to entry() for the log and the rules, with needs_gpu false, so that the body checks the
  // range. An index of 64 or more is logged as "-".
  const int gpu = index < kMaxGpus ? static_cast<int>(index) : kNoGpu;
  return entry("nvmlDeviceGetHandleByIndex_v2", gpu, false, {}, [&](Gpu*) {
    if (index >= g_scenario.gpus.size() || !device) return NVML_ERROR_INVALID_ARGUMENT;
    *device = handle_of(index);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  int gpu = kNoGpu;
  {
    // The slot must be known before entry() writes its log line, so the search takes the mutex in
    // a scope of its own and releases it before entry() locks again. If two GPUs share a uuid the
    // later one wins, and a GPU without a uuid matches nothing.
    std::lock_guard lock(g_mutex);
    for (std::size_t i = 0; uuid && g_init_count > 0 && i < g_scenario.gpus.size(); ++i)
      if (g_scenario.gpus[i].uuid == std::string_view(uuid)) gpu = static_cast<int>(i);
  }
  return entry("nvmlDeviceGetHandleByUUID", gpu, false, {}, [&](Gpu*) {
    if (!uuid || !device) return NVML_ERROR_INVALID_ARGUMENT;
    // An unknown uuid is NOT_FOUND, while a null argument is INVALID_ARGUMENT.
    if (gpu == kNoGpu) return NVML_ERROR_NOT_FOUND;
    *device = handle_of(static_cast<unsigned>(gpu));
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
  return device_entry("nvmlDeviceGetName", device, {},
                      [&](Gpu& g) { return copy_text(g.name, name, length); });
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
  return device_entry("nvmlDeviceGetUUID", device, {},
                      [&](Gpu& g) { return copy_text(g.uuid, uuid, length); });
}

nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char* serial, unsigned int length) {
  return device_entry("nvmlDeviceGetSerial", device, {},
                      [&](Gpu& g) { return copy_text(g.serial, serial, length); });
}

nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
  return device_entry("nvmlDeviceGetPciInfo_v3", device, {}, [&](Gpu& g) {
    if (!g.bus_id) return NVML_ERROR_NOT_SUPPORTED;
    if (!pci) return NVML_ERROR_INVALID_ARGUMENT;
    fill_pci(*g.bus_id, pci);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
  return device_entry("nvmlDeviceGetMemoryInfo_v2", device, {}, [&](Gpu& g) {
    if (!memory) return NVML_ERROR_INVALID_ARGUMENT;
    // The caller must set version before the call. It is checked before the scenario's data, so a
    // wrong version is reported even for a GPU without memory figures.
    if (memory->version != nvmlMemory_v2) return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    if (!g.memory) return NVML_ERROR_NOT_SUPPORTED;
    memory->total = g.memory->total;
    memory->reserved = g.memory->reserved;
    memory->free = g.memory->free;
    memory->used = g.memory->used;
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
  return device_entry("nvmlDeviceGetUtilizationRates", device, {}, [&](Gpu& g) {
    if (!g.utilization) return NVML_ERROR_NOT_SUPPORTED;
    if (!utilization) return NVML_ERROR_INVALID_ARGUMENT;
    utilization->gpu = g.utilization->first;
    utilization->memory = g.utilization->second;
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType,
                                      unsigned int* temp) {
  return device_entry("nvmlDeviceGetTemperature", device, {sensorType}, [&](Gpu& g) {
    // Only the GPU sensor is accepted; the requested type is in the log line either way.
    if (sensorType != NVML_TEMPERATURE_GPU) return NVML_ERROR_INVALID_ARGUMENT;
    return give(g.temperature, temp);
  });
}

nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int valuesCount,
                                      nvmlFieldValue_t* values) {
  // The call log carries the count and then every field id.
  std::vector<long long> ids;
  try {
    // Runs before entry(), since the log line needs the ids, and so has a try block of its own. A
    // null array or a negative count gives no ids here and is refused in the body.
    for (int i = 0; values && i < valuesCount; ++i) ids.push_back(values[i].fieldId);
  } catch (...) {
    return NVML_ERROR_UNKNOWN;
  }
  return device_entry(
      "nvmlDeviceGetFieldValues", device, {valuesCount},
      [&](Gpu& gpu) {
        const Gpu* g = &gpu;
        if (valuesCount < 0 || (valuesCount > 0 && !values)) return NVML_ERROR_INVALID_ARGUMENT;
        // Microseconds since the epoch of the system clock, taken once so that all fields of a
        // call share one time.
        const long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        for (int i = 0; i < valuesCount; ++i) {
          nvmlFieldValue_t& f = values[i];
          f.timestamp = now;
          f.latencyUsec = 0;
          // Each field has its own result: one that is not the memory temperature is marked
          // NOT_SUPPORTED and the loop goes on. The call as a whole still succeeds, so callers
          // have to look at nvmlReturn of each field.
          if (f.fieldId != NVML_FI_DEV_MEMORY_TEMP || !g->memory_temperature) {
            f.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
            continue;
          }
          const MemoryTemperature& t = *g->memory_temperature;
          f.nvmlReturn = static_cast<nvmlReturn_t>(t.code);
          f.valueType = static_cast<nvmlValueType_t>(t.type);
          f.value = nvmlValue_t{};
          // Fills just the union member that belongs to the announced type. A reader that ignores
          // valueType would see the bits of another type.
          switch (t.type) {
            case NVML_VALUE_TYPE_DOUBLE:
              f.value.dVal = t.value;
              break;
            case NVML_VALUE_TYPE_UNSIGNED_INT:
              f.value.uiVal = static_cast<unsigned>(t.integer);
              break;
            case NVML_VALUE_TYPE_UNSIGNED_LONG:
              f.value.ulVal = static_cast<unsigned long>(t.integer);
              break;
            case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
              f.value.ullVal = static_cast<unsigned long long>(t.integer);
              break;
            case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
              f.value.sllVal = t.integer;
              break;
            case NVML_VALUE_TYPE_SIGNED_INT:
              f.value.siVal = static_cast<int>(t.integer);
              break;
            // Reached by type numbers given directly in the scenario that NVML does not define;
            // the value is still filled in, so a caller's handling of an unknown type can be
            // tested.
            default:
              f.value.ullVal = static_cast<unsigned long long>(t.integer);
              break;
          }
        }
        return NVML_SUCCESS;
      },
      Kind::read, ids);
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
  return read_value(device, "nvmlDeviceGetPowerUsage", &Gpu::power_usage, power);
}

nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* limit) {
  return read_value(device, "nvmlDeviceGetEnforcedPowerLimit", &Gpu::enforced_limit, limit);
}

nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t device, unsigned int* limit) {
  return read_value(device, "nvmlDeviceGetPowerManagementLimit", &Gpu::management_limit, limit);
}

nvmlReturn_t nvmlDeviceGetPowerManagementLimitConstraints(nvmlDevice_t device,
                                                          unsigned int* minLimit,
                                                          unsigned int* maxLimit) {
  return device_entry("nvmlDeviceGetPowerManagementLimitConstraints", device, {}, [&](Gpu& g) {
    if (!g.power_constraints) return NVML_ERROR_NOT_SUPPORTED;
    if (!minLimit || !maxLimit) return NVML_ERROR_INVALID_ARGUMENT;
    *minLimit = g.power_constraints->first;
    *maxLimit = g.power_constraints->second;
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                    unsigned int* clock) {
  return device_entry("nvmlDeviceGetClockInfo", device, {type},
                      [&](Gpu& g) { return clock_of(g.clocks, type, clock); });
}

nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                       unsigned int* clock) {
  return device_entry("nvmlDeviceGetMaxClockInfo", device, {type},
                      [&](Gpu& g) { return clock_of(g.max_clocks, type, clock); });
}

nvmlReturn_t nvmlDeviceGetApplicationsClock(nvmlDevice_t device, nvmlClockType_t clockType,
                                            unsigned int* clockMHz) {
  return device_entry("nvmlDeviceGetApplicationsClock", device, {clockType},
                      [&](Gpu& g) { return clock_of(g.applications_clocks, clockType, clockMHz); });
}

nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device,
                                                       unsigned long long* clocksThrottleReasons) {
  return device_entry("nvmlDeviceGetCurrentClocksThrottleReasons", device, {}, [&](Gpu& g) {
    // The switch to 0 is inclusive: with 500, the reasons are given at 499 ms and 0 from 500 ms
    // on. Without "throttleReasons" the answer stays NOT_SUPPORTED at any time. g_first_init is
    // set here, because entry() runs the body only after an init.
    if (g.throttle_reasons && g.throttle_reasons_until_ms &&
        std::chrono::steady_clock::now() - *g_first_init >=
            std::chrono::milliseconds(*g.throttle_reasons_until_ms)) {
      return give(std::optional<unsigned long long>(0), clocksThrottleReasons);
    }
    return give(g.throttle_reasons, clocksThrottleReasons);
  });
}

nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int* major, int* minor) {
  return device_entry("nvmlDeviceGetCudaComputeCapability", device, {}, [&](Gpu& g) {
    if (!g.compute_capability) return NVML_ERROR_NOT_SUPPORTED;
    if (!major || !minor) return NVML_ERROR_INVALID_ARGUMENT;
    *major = g.compute_capability->first;
    *minor = g.compute_capability->second;
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device, unsigned int* currLinkGen) {
  return read_value(device, "nvmlDeviceGetCurrPcieLinkGeneration", &Gpu::pcie_gen, currLinkGen);
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int* maxLinkGen) {
  return read_value(device, "nvmlDeviceGetMaxPcieLinkGeneration", &Gpu::pcie_gen_max, maxLinkGen);
}

nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int* currLinkWidth) {
  return read_value(device, "nvmlDeviceGetCurrPcieLinkWidth", &Gpu::pcie_width, currLinkWidth);
}

nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int* maxLinkWidth) {
  return read_value(device, "nvmlDeviceGetMaxPcieLinkWidth", &Gpu::pcie_width_max, maxLinkWidth);
}

// Left out of the partial build, which stands for an older driver's library.
#ifndef VLMR_FAKE_NVML_PARTIAL
nvmlReturn_t nvmlDeviceGetFanSpeed_v2(nvmlDevice_t device, unsigned int fan, unsigned int* speed) {
  return device_entry("nvmlDeviceGetFanSpeed_v2", device, {fan}, [&](Gpu& g) {
    // Each GPU has at most one fan, number 0. The missing value is checked first, so a GPU without
    // a fan answers NOT_SUPPORTED for any fan number.
    if (!g.fan_speed) return NVML_ERROR_NOT_SUPPORTED;
    if (fan != 0) return NVML_ERROR_INVALID_ARGUMENT;
    return give(g.fan_speed, speed);
  });
}
#endif

nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t errorType,
                                         nvmlEccCounterType_t counterType,
                                         unsigned long long* eccCounts) {
  return device_entry("nvmlDeviceGetTotalEccErrors", device, {errorType, counterType}, [&](Gpu& g) {
    if (!g.ecc) return NVML_ERROR_NOT_SUPPORTED;
    // The scenario has one pair of counts, so the volatile and the aggregate counter give the same
    // number; any other counter type is refused.
    if (counterType != NVML_VOLATILE_ECC && counterType != NVML_AGGREGATE_ECC)
      return NVML_ERROR_INVALID_ARGUMENT;
    if (errorType == NVML_MEMORY_ERROR_TYPE_CORRECTED)
      return give(std::optional(g.ecc->first), eccCounts);
    if (errorType == NVML_MEMORY_ERROR_TYPE_UNCORRECTED)
      return give(std::optional(g.ecc->second), eccCounts);
    return NVML_ERROR_INVALID_ARGUMENT;
  });
}

nvmlReturn_t nvmlDeviceGetRetiredPages(nvmlDevice_t device, nvmlPageRetirementCause_t cause,
                                       unsigned int* pageCount, unsigned long long* addresses) {
  return device_entry("nvmlDeviceGetRetiredPages", device, {cause}, [&](Gpu& g) {
    // The older call has no timestamps, which the null pointer tells the helper to leave out.
    return retired_pages(g, cause, pageCount, addresses, nullptr);
  });
}

#ifndef VLMR_FAKE_NVML_PARTIAL
nvmlReturn_t nvmlDeviceGetRetiredPages_v2(nvmlDevice_t device, nvmlPageRetirementCause_t cause,
                                          unsigned int* pageCount, unsigned long long* addresses,
                                          unsigned long long* timestamps) {
  return device_entry("nvmlDeviceGetRetiredPages_v2", device, {cause}, [&](Gpu& g) {
    return retired_pages(g, cause, pageCount, addresses, timestamps);
  });
}
#endif

nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device,
                                                    nvmlEnableState_t* isPending) {
  return device_entry("nvmlDeviceGetRetiredPagesPendingStatus", device, {}, [&](Gpu& g) {
    if (!g.retired_pages_pending) return NVML_ERROR_NOT_SUPPORTED;
    if (!isPending) return NVML_ERROR_INVALID_ARGUMENT;
    *isPending = *g.retired_pages_pending ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned int* value) {
  return read_value(device, "nvmlDeviceGetPcieReplayCounter", &Gpu::pcie_replay_counter, value);
}

nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device, unsigned int* infoCount,
                                                     nvmlProcessInfo_t* infos) {
  // Read before entry() so that the log shows the capacity the caller passed, not the count
  // written back later; -1 stands for a null pointer.
  const long long incoming = infoCount ? static_cast<long long>(*infoCount) : -1;
  return device_entry("nvmlDeviceGetComputeRunningProcesses_v3", device, {incoming}, [&](Gpu& g) {
    if (!infoCount) return NVML_ERROR_INVALID_ARGUMENT;
    const auto count = static_cast<unsigned>(g.compute_pids.size());
    const unsigned room = *infoCount;
    *infoCount = count;
    // Unlike with retired pages, a capacity of 0 is an error as soon as there is a process: with 2
    // processes it gives INSUFFICIENT_SIZE and sets the count to 2, so the caller can come back
    // with enough room. With none, it succeeds even if infos is null.
    if (room < count) return NVML_ERROR_INSUFFICIENT_SIZE;
    if (count > 0 && !infos) return NVML_ERROR_INVALID_ARGUMENT;
    for (unsigned i = 0; i < count; ++i)
      infos[i] = nvmlProcessInfo_t{g.compute_pids[i], 0, 0xFFFFFFFFU, 0xFFFFFFFFU};
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceIsMigDeviceHandle(nvmlDevice_t device, unsigned int* isMigDevice) {
  return device_entry("nvmlDeviceIsMigDeviceHandle", device, {}, [&](Gpu& g) {
    // A scenario entry is a MIG device exactly when it has "migParent", so this call always has an
    // answer and does not return NOT_SUPPORTED by itself.
    return give(std::optional(g.mig_parent ? 1U : 0U), isMigDevice);
  });
}

nvmlReturn_t nvmlDeviceGetDeviceHandleFromMigDeviceHandle(nvmlDevice_t migDevice,
                                                          nvmlDevice_t* device) {
  return device_entry("nvmlDeviceGetDeviceHandleFromMigDeviceHandle", migDevice, {}, [&](Gpu& g) {
    // A device that is not a MIG device has no parent to give and counts as an invalid argument.
    if (!g.mig_parent || !device) return NVML_ERROR_INVALID_ARGUMENT;
    *device = handle_of(*g.mig_parent);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link,
                                      nvmlEnableState_t* isActive) {
  return device_entry("nvmlDeviceGetNvLinkState", device, {link}, [&](Gpu& g) {
    // A link number beyond NVML's maximum is invalid, while one within it that the scenario does
    // not list is unsupported. With two links listed, 0 and 1 are answered and 2 is NOT_SUPPORTED.
    if (link >= NVML_NVLINK_MAX_LINKS) return NVML_ERROR_INVALID_ARGUMENT;
    if (link >= g.nvlinks.size()) return NVML_ERROR_NOT_SUPPORTED;
    if (!isActive) return NVML_ERROR_INVALID_ARGUMENT;
    *isActive = static_cast<nvmlEnableState_t>(g.nvlinks[link].state);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetNvLinkRemotePciInfo_v2(nvmlDevice_t device, unsigned int link,
                                                 nvmlPciInfo_t* pci) {
  return device_entry("nvmlDeviceGetNvLinkRemotePciInfo_v2", device, {link}, [&](Gpu& g) {
    if (link >= NVML_NVLINK_MAX_LINKS) return NVML_ERROR_INVALID_ARGUMENT;
    // A listed link without "remoteBusId" is unsupported here even though nvmlDeviceGetNvLinkState
    // still answers for it.
    if (link >= g.nvlinks.size() || !g.nvlinks[link].remote_bus_id) return NVML_ERROR_NOT_SUPPORTED;
    if (!pci) return NVML_ERROR_INVALID_ARGUMENT;
    fill_pci(*g.nvlinks[link].remote_bus_id, pci);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceSetPersistenceMode(nvmlDevice_t device, nvmlEnableState_t mode) {
  return device_entry(
      "nvmlDeviceSetPersistenceMode", device, {mode},
      [&](Gpu& g) {
        if (mode != NVML_FEATURE_DISABLED && mode != NVML_FEATURE_ENABLED)
          return NVML_ERROR_INVALID_ARGUMENT;
        g.persistence = mode == NVML_FEATURE_ENABLED;
        return NVML_SUCCESS;
      },
      Kind::write);
}

nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned int minGpuClockMHz,
                                          unsigned int maxGpuClockMHz) {
  return device_entry(
      "nvmlDeviceSetGpuLockedClocks", device, {minGpuClockMHz, maxGpuClockMHz},
      [&](Gpu& g) {
        // Equal values are accepted and lock the GPU to a single clock.
        if (minGpuClockMHz > maxGpuClockMHz) return NVML_ERROR_INVALID_ARGUMENT;
        g.locked_clocks = {minGpuClockMHz, maxGpuClockMHz};
        return NVML_SUCCESS;
      },
      Kind::write);
}

// Succeeds whether or not a lock was set, so it can be repeated.
nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) {
  return device_entry(
      "nvmlDeviceResetGpuLockedClocks", device, {},
      [&](Gpu& g) {
        g.locked_clocks.reset();
        return NVML_SUCCESS;
      },
      Kind::write);
}

nvmlReturn_t nvmlDeviceSetPowerManagementLimit(nvmlDevice_t device, unsigned int limit) {
  return device_entry(
      "nvmlDeviceSetPowerManagementLimit", device, {limit},
      [&](Gpu& g) {
        // Both bounds are allowed values: with 100000 to 300000, 100000 is accepted and 99999 is
        // refused. Without "powerConstraints" any limit is accepted.
        if (g.power_constraints &&
            (limit < g.power_constraints->first || limit > g.power_constraints->second))
          return NVML_ERROR_INVALID_ARGUMENT;
        const unsigned now = g.enforces_after_power_write.value_or(limit);
        // Both limits change together, so either getter shows the effect of the write. A value
        // from "enforcesAfterPowerWrite" is taken without comparing it with the constraints.
        g.enforced_limit = now;
        g.management_limit = now;
        return NVML_SUCCESS;
      },
      Kind::write);
}

nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t* set) {
  return entry("nvmlEventSetCreate", kNoGpu, false, {}, [&](Gpu*) {
    if (!set) return NVML_ERROR_INVALID_ARGUMENT;
    // The set gets its own copy of the schedule, so sets play it independently, and a later init
    // with another scenario does not alter a set that exists. The caller owns the set until
    // nvmlEventSetFree.
    auto* created = new EventSet{std::chrono::steady_clock::now(), g_scenario.events, 0};
    g_event_sets.insert(created);
    *set = reinterpret_cast<nvmlEventSet_t>(created);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set) {
  return entry("nvmlEventSetFree", kNoGpu, false, {}, [&](Gpu*) {
    // The set is looked up before it is deleted, so freeing it a second time finds nothing and
    // gives INVALID_ARGUMENT.
    EventSet* owned = event_set_of(set);
    if (!owned) return NVML_ERROR_INVALID_ARGUMENT;
    g_event_sets.erase(owned);
    delete owned;
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetSupportedEventTypes(nvmlDevice_t device, unsigned long long* eventTypes) {
  return device_entry("nvmlDeviceGetSupportedEventTypes", device, {},
                      [&](Gpu& g) { return give(g.supported_event_types, eventTypes); });
}

nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long eventTypes,
                                      nvmlEventSet_t set) {
  return device_entry(
      "nvmlDeviceRegisterEvents", device, {static_cast<long long>(eventTypes)}, [&](Gpu& g) {
        EventSet* target = event_set_of(set);
        if (!target) return NVML_ERROR_INVALID_ARGUMENT;
        // All or nothing: one unsupported bit refuses the whole request and registers none of it.
        // With supported types 8, a request for 9 leaves 9 & ~8 = 1 and is NOT_SUPPORTED.
        if (!g.supported_event_types || (eventTypes & ~*g.supported_event_types) != 0)
          return NVML_ERROR_NOT_SUPPORTED;
        // Adds to what is registered already, so repeated calls collect types and none of them
        // removes one.
        target->registered_types |= eventTypes;
        return NVML_SUCCESS;
      });
}

// Looks once through entry(), then sleeps and looks again until an event is due or the time is up.
// For example, with an event 200 ms after creation and a time-out of 1000 ms, a wait that starts
// at 50 ms sleeps about 150 ms and returns it.
nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t* data,
                                 unsigned int timeoutms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutms);
  // Hands out the first due event the set listens to; otherwise says when to look again.
  auto take = [&](Clock::time_point& next) -> nvmlReturn_t {
    // Looked up afresh each time, because another thread may have freed the set during the sleep,
    // when the mutex is not held.
    EventSet* target = event_set_of(set);
    if (!target || !data) return NVML_ERROR_INVALID_ARGUMENT;
    next = deadline;
    for (auto it = target->pending.begin(); it != target->pending.end(); ++it) {
      // An event of an unregistered type is passed over but stays pending, so it can still be
      // handed out once its type is registered.
      if ((it->type & target->registered_types) == 0) continue;
      const auto due = target->created + std::chrono::milliseconds(it->after_ms);
      // The list is sorted by delay, so nothing after this event can be due earlier; the search
      // ends here with the time of the next look.
      if (due > Clock::now()) {
        next = std::min(next, due);
        break;
      }
      *data = nvmlEventData_t{};
      data->device = handle_of(it->gpu);
      data->eventType = it->type;
      data->eventData = it->code;
      // Removing the event makes each set deliver it once. The iterator is invalid after this, so
      // the function has to return at once.
      target->pending.erase(it);
      return NVML_SUCCESS;
    }
    return NVML_ERROR_TIMEOUT;
  };
  Clock::time_point next;
  // Only the first look goes through entry(), so a wait is one log line and one counted call
  // however often it wakes up.
  nvmlReturn_t code =
      entry("nvmlEventSetWait_v2", kNoGpu, false, {timeoutms}, [&](Gpu*) { return take(next); });
  // A time-out of 0 never enters the loop and just polls. Otherwise next is at most the deadline,
  // so there is one last look after sleeping up to it, and an event due exactly then is still
  // delivered.
  while (code == NVML_ERROR_TIMEOUT && Clock::now() < deadline) {
    std::this_thread::sleep_until(std::min(next, deadline));
    try {
      std::lock_guard lock(g_mutex);
      // The library may have been shut down during the sleep, and this path does not pass through
      // the init check in entry().
      if (g_init_count == 0) return NVML_ERROR_UNINITIALIZED;
      code = take(next);
    } catch (...) {
      return NVML_ERROR_UNKNOWN;
    }
  }
  return code;
}

}  // extern "C"
