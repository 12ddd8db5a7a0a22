// A stand-in for libcuda.so.1, driven by a JSON scenario, so the CUDA users of the worker can be
// tested on machines without GPUs. Built as a shared library and loaded the way the real one is.
//
// Environment (read at every cuInit, so one process may switch scenarios):
//   FAKE_CUDA_SCENARIO   path of the scenario; unset or unreadable: cuInit answers
//                        CUDA_ERROR_NO_DEVICE, malformed (bad JSON, unknown key, wrong type):
//                        CUDA_ERROR_UNKNOWN. Either way the library stays uninitialised.
//
// Scenario (every key optional; a key in "devices[i]" overrides the top-level one for calls on
// that device, i.e. with that device as argument or its context current):
//   "devices": [{"uuid": "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", "busId": "0000:3b:00.0",
//                "smCount": 132, "freeMemory": bytes, "totalMemory": bytes, ...overrides}]
//   "inject": {"cuMemAllocHost_v2": 2}   every call of that entry point answers that code
//                                        ("cuInit" too: it then stays uninitialised);
//             {"cuMemcpyHtoD_v2": {"code": 719, "after": 3}}   the first 3 calls since cuInit
//                                        (counted over all devices) succeed, the later ones fail
//   "allocFailAbove": bytes              cuMemAlloc_v2 of more bytes answers OUT_OF_MEMORY
//   "jitFailure": {"code": 218, "log": "text"}   cuModuleLoadDataEx fails, the log goes into
//                                        the CU_JIT_ERROR_LOG_BUFFER option
//   "bitFlips": n                        every fill leaves n words of its range flipped
//   "copyRate": bytes per second         a copy sleeps size / rate (absent: no sleep)
//   "kernelRate": bytes per second       a fill or check launch of n words sleeps 4n / rate
//                                        (absent: no sleep), so a memory pass takes time
//   "burnIterationNanos": ns             a burn launch sleeps its iteration count (its second
//                                        parameter) times this (absent: no sleep); a huge value
//                                        on one device leaves its launches stuck in the driver
// cuMemGetInfo_v2 answers the device's "freeMemory"/"totalMemory" as written, whatever is
// allocated, so a test pins exactly what a caller sees.
//
// Device memory has no backing except for small allocations (counters): per allocation the fake
// keeps the last fill (pointer, words, base, pattern, mode), and a check kernel with the same
// pointer, words, base and mode computes the mismatches the real kernels would find. Kernels are
// recognised by function name (vlmr_fill, vlmr_check, vlmr_burn) and run at launch.
// cuModuleLoadDataEx refuses PTX without the three entries and their parameter lists.
//
// For tests (exported beside the cu* entry points):
//   unsigned long long vlmr_fake_cuda_live(const char* kind)
//     "device", "host", "contexts" (primary-context retains not released), "modules"; null: the
//     sum; an unknown kind: ~0. Kept across cuInit: a leak of an earlier user stays visible.
//   unsigned long long vlmr_fake_cuda_calls(const char* name)
//     calls of entry point `name` since the last cuInit (that cuInit counts).
//
// Threads: every entry point takes one mutex, released while a copy or a kernel sleeps. No
// exception leaves an entry point.
#include "gpu/cuda_api.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
// Both test hooks take the same mutex as the entry points but do not ask for a successful cuInit,
// so a test can read them before the first one or after a failed one.
unsigned long long vlmr_fake_cuda_live(const char* kind);
unsigned long long vlmr_fake_cuda_calls(const char* name);
}

namespace {

using nlohmann::json;

// Sizes both State::retains and g_context_tags. read_scenario refuses a longer device list, so an
// index that passed valid_device is in range for both arrays.
constexpr int kMaxDevices = 64;
// Allocations up to this size get real bytes (counters are read back); larger ones are records.
constexpr std::size_t kBackedBytes = 65536;
// cuInit returns this one before it touches the stored scenario; after kScenarioMalformed the
// stored scenario has been emptied.
constexpr CUresult kScenarioMissing = CUDA_ERROR_NO_DEVICE;
constexpr CUresult kScenarioMalformed = CUDA_ERROR_UNKNOWN;

// Carries the text that cuInit prints to stderr. cuInit catches std::exception, so this type and
// the JSON library's parse errors end in the same answer.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Settings a device may override.
struct Injection {
  // A device rule with code 0 is still a rule: it hides the top-level rule of the same name, which
  // exempts that device from a failure injected everywhere else.
  int code = 0;
  unsigned long long after = 0;  // calls that still succeed
};

// Overriding works per field, and within inject per entry point name. An empty optional means "ask
// the top level", so a device that sets only bitFlips still gets the top-level kernelRate.
struct Settings {
  std::map<std::string, Injection, std::less<>> inject;
  std::optional<unsigned long long> alloc_fail_above;
  std::optional<unsigned long long> bit_flips;
  std::optional<double> kernel_rate;
  std::optional<unsigned long long> burn_iteration_nanos;
};

// Defaults hold for keys the scenario leaves out: an all-zero uuid, an empty bus id, one SM and no
// memory.
struct Device {
  unsigned char uuid[16] = {};
  std::string bus_id;
  int sm_count = 1;
  unsigned long long free_memory = 0, total_memory = 0;
  Settings settings;
};

// jit_failure and copy_rate sit here and not in Settings, so they exist at the top level alone; a
// device entry naming either key is refused as unknown.
struct Scenario {
  std::vector<Device> devices;
  Settings settings;
  std::optional<std::pair<int, std::string>> jit_failure;
  std::optional<double> copy_rate;
};

// What a check needs to know about memory that has no bytes. Each allocation holds one such
// record, so filling a second range of the same allocation forgets the first.
struct Fill {
  CUdeviceptr pointer = 0;
  std::uint64_t words = 0, base = 0, flips = 0;
  std::uint32_t pattern = 0, mode = 0;
};

// An empty bytes vector is the mark of an unbacked allocation, and the kernels and copies branch
// on it. That works because cuMemAlloc_v2 refuses a size of zero.
struct Allocation {
  std::size_t size = 0;
  int device = 0;
  std::vector<unsigned char> bytes;  // empty unless size <= kBackedBytes
  std::optional<Fill> fill;
};

enum class Kernel { fill, check, burn };

// Each Kernel lives behind its own unique_ptr so that its address is stable and unique. That
// address is the CUfunction handed to callers, and it dies with the module on unload.
struct Module {
  int device = 0;
  std::map<std::string, std::unique_ptr<Kernel>, std::less<>> functions;
};

// Everything here is guarded by mu. cuInit replaces initialised, scenario and calls, and leaves
// the allocations, retains and modules of earlier use in place.
struct State {
  std::mutex mu;
  bool initialised = false;
  Scenario scenario;
  std::map<CUdeviceptr, Allocation> device_memory;
  // Starts at 4 GiB, so a device pointer cut down to 32 bits (the first one becomes 0) falls below
  // every allocation. Freeing does not move it back, so a stale pointer does not land in a newer
  // allocation.
  CUdeviceptr next_pointer = 0x100000000ULL;
  std::map<void*, std::size_t> host_memory;
  int retains[kMaxDevices] = {};
  std::map<CUmodule, std::unique_ptr<Module>> modules;
  std::map<std::string, unsigned long long, std::less<>> calls;
};

// The static local makes the first call from any thread create the state exactly once, and leaking
// it leaves the mutex usable during process exit.
State& state() {
  static State* s = new State;  // never destroyed: threads may call in during exit
  return *s;
}

// One byte per device, its address the primary context's handle.
unsigned char g_context_tags[kMaxDevices];
// Belongs to the thread and is not cleared when the context is released or cuInit runs again, so
// current_device checks it anew at each use.
thread_local CUcontext t_current = nullptr;

// The address of an array element is not null, which leaves nullptr free to mean "no context".
CUcontext context_of(int device) { return reinterpret_cast<CUcontext>(&g_context_tags[device]); }

// Turns a handle back into an index by its distance from the first tag: tag 3 gives device 3. A
// handle outside the array gives nullopt; whether the device exists and is retained is left to the
// caller.
std::optional<int> device_of(CUcontext context) {
  auto* tag = reinterpret_cast<unsigned char*>(context);
  if (tag < g_context_tags || tag >= g_context_tags + kMaxDevices) return std::nullopt;
  return static_cast<int>(tag - g_context_tags);
}

// --- scenario reading ----------------------------------------------------------------------

unsigned long long unsigned_of(const json& v, const std::string& what) {
  // The parser marks plain non-negative integers as unsigned, so -1 is refused, and so are 1.0 and
  // 1e9, which it reads as floating point.
  if (!v.is_number_unsigned()) throw ScenarioError(what + " is not an unsigned integer");
  return v.get<unsigned long long>();
}

int int_of(const json& v, const std::string& what) {
  if (!v.is_number_integer()) throw ScenarioError(what + " is not an integer");
  auto n = v.get<long long>();
  // The range is tested while the value still has 64 bits, so 2147483648 is refused instead of
  // being narrowed to a negative code.
  if (n < INT32_MIN || n > INT32_MAX) throw ScenarioError(what + " is out of range");
  return static_cast<int>(n);
}

// Walks the five digit groups, checks each hyphen between them and gathers the hex digits, then
// turns pairs of digits into bytes. The out array is written only once the whole text has passed.
void parse_uuid(const std::string& text, unsigned char out[16], const std::string& what) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  if (text.rfind("GPU-", 0) != 0) throw ScenarioError(what + " does not start with GPU-");
  std::string hex;
  // Position 4 is the first character after "GPU-".
  std::size_t at = 4;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') throw ScenarioError(what + " is malformed");
      ++at;
    }
    for (std::size_t k = 0; k < kGroups[g]; ++k, ++at) {
      if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])))
        throw ScenarioError(what + " is malformed");
      hex += text[at];
    }
  }
  // The groups may be complete with text still following, so the end has to be checked as well.
  if (at != text.size()) throw ScenarioError(what + " is malformed");
  // hex holds exactly 32 digits here. Byte i comes from digits 2i and 2i + 1, so "3b" at the front
  // gives out[0] = 0x3b.
  for (int i = 0; i < 16; ++i)
    out[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

// The readers erase each key they understand from the object, so whatever is left is unknown. A
// new key must be erased after reading too, or every scenario using it is refused.
void refuse_rest(const json& object, const std::string& where) {
  if (!object.empty()) throw ScenarioError(where + " has the unknown key " + object.begin().key());
}

// Takes the overridable keys out of `object`.
void read_settings(json& object, Settings& settings, const std::string& where) {
  // Each block below finds a key, reads it and erases it last, because the erase ends the life of
  // the iterator.
  if (auto it = object.find("inject"); it != object.end()) {
    if (!it->is_object()) throw ScenarioError(where + ".inject is not an object");
    for (auto& [name, rule] : it->items()) {
      const std::string at = where + ".inject." + name;
      Injection injection;
      // Two spellings are accepted: a bare 2 becomes code 2 with after 0, so it fails from the
      // first call on, while {"code": 719, "after": 3} sets both fields.
      if (rule.is_object()) {
        // Works on a copy, so keys can be erased for refuse_rest without changing the object that
        // the loop is walking.
        json r = rule;
        auto code = r.find("code");
        if (code == r.end()) throw ScenarioError(at + ".code is missing");
        injection.code = int_of(*code, at + ".code");
        r.erase(code);
        if (auto after = r.find("after"); after != r.end()) {
          injection.after = unsigned_of(*after, at + ".after");
          r.erase(after);
        }
        refuse_rest(r, at);
      } else {
        injection.code = int_of(rule, at);
      }
      settings.inject[name] = injection;
    }
    object.erase(it);
  }
  if (auto it = object.find("allocFailAbove"); it != object.end()) {
    settings.alloc_fail_above = unsigned_of(*it, where + ".allocFailAbove");
    object.erase(it);
  }
  if (auto it = object.find("bitFlips"); it != object.end()) {
    settings.bit_flips = unsigned_of(*it, where + ".bitFlips");
    object.erase(it);
  }
  if (auto it = object.find("kernelRate"); it != object.end()) {
    // Zero is refused as well as negative numbers, because kernel_time divides by the rate. To
    // have no sleep the key must be left out.
    if (!it->is_number() || it->get<double>() <= 0)
      throw ScenarioError(where + ".kernelRate is not a positive number");
    settings.kernel_rate = it->get<double>();
    object.erase(it);
  }
  if (auto it = object.find("burnIterationNanos"); it != object.end()) {
    settings.burn_iteration_nanos = unsigned_of(*it, where + ".burnIterationNanos");
    object.erase(it);
  }
}

// Takes the JSON by value since it erases keys as it goes. read_settings runs first and removes
// the overridable keys, and what remains at the end must be empty.
Device read_device(json d, const std::string& where) {
  if (!d.is_object()) throw ScenarioError(where + " is not an object");
  Device device;
  read_settings(d, device.settings, where);
  if (auto it = d.find("uuid"); it != d.end()) {
    if (!it->is_string()) throw ScenarioError(where + ".uuid is not a text");
    parse_uuid(it->get<std::string>(), device.uuid, where + ".uuid");
    d.erase(it);
  }
  if (auto it = d.find("busId"); it != d.end()) {
    if (!it->is_string()) throw ScenarioError(where + ".busId is not a text");
    device.bus_id = it->get<std::string>();
    d.erase(it);
  }
  if (auto it = d.find("smCount"); it != d.end()) {
    device.sm_count = int_of(*it, where + ".smCount");
    d.erase(it);
  }
  if (auto it = d.find("freeMemory"); it != d.end()) {
    device.free_memory = unsigned_of(*it, where + ".freeMemory");
    d.erase(it);
  }
  if (auto it = d.find("totalMemory"); it != d.end()) {
    device.total_memory = unsigned_of(*it, where + ".totalMemory");
    d.erase(it);
  } else {
    // A device that names only freeMemory reports the same number as its total, so it looks
    // entirely free.
    device.total_memory = device.free_memory;
  }
  refuse_rest(d, where);
  return device;
}

// Builds a complete Scenario or throws, so cuInit does not store a half-read one. Keys are
// consumed from root in the same way as in read_device.
Scenario read_scenario(const std::string& text) {
  json root = json::parse(text);  // throws json::parse_error
  if (!root.is_object()) throw ScenarioError("scenario is not an object");
  Scenario s;
  read_settings(root, s.settings, "scenario");
  if (auto it = root.find("devices"); it != root.end()) {
    if (!it->is_array()) throw ScenarioError("scenario.devices is not an array");
    // Keeps every device index inside the fixed arrays of kMaxDevices entries.
    if (it->size() > kMaxDevices) throw ScenarioError("scenario.devices has too many entries");
    for (std::size_t i = 0; i < it->size(); ++i)
      s.devices.push_back(read_device((*it)[i], "devices[" + std::to_string(i) + "]"));
    root.erase(it);
  }
  if (auto it = root.find("jitFailure"); it != root.end()) {
    json j = *it;
    if (!j.is_object()) throw ScenarioError("scenario.jitFailure is not an object");
    // The default when "code" is left out: an empty jitFailure object makes module loading fail
    // with the invalid PTX code and an empty log.
    int code = CUDA_ERROR_INVALID_PTX;
    std::string log;
    if (auto c = j.find("code"); c != j.end()) {
      code = int_of(*c, "jitFailure.code");
      j.erase(c);
    }
    if (auto l = j.find("log"); l != j.end()) {
      if (!l->is_string()) throw ScenarioError("jitFailure.log is not a text");
      log = l->get<std::string>();
      j.erase(l);
    }
    refuse_rest(j, "scenario.jitFailure");
    s.jit_failure.emplace(code, std::move(log));
    root.erase(it);
  }
  if (auto it = root.find("copyRate"); it != root.end()) {
    // Zero would be a division by zero in the copy time, and sleep_for_copy uses it internally for
    // "no rate set".
    if (!it->is_number() || it->get<double>() <= 0)
      throw ScenarioError("scenario.copyRate is not a positive number");
    s.copy_rate = it->get<double>();
    root.erase(it);
  }
  refuse_rest(root, "scenario");
  return s;
}

// --- call bookkeeping (callers hold the mutex) ---------------------------------------------

std::optional<int> current_device(State& s) {
  // Gives the device on which this thread's calls act. Callers first pass the result to
  // begin_call, even when it is empty, and only then answer an invalid context.
  if (t_current == nullptr) return std::nullopt;
  auto device = device_of(t_current);
  // The thread may still hold a handle that is no longer good: another thread may have released
  // the last retain, or a later cuInit may have read a scenario with fewer devices.
  if (!device || *device >= static_cast<int>(s.scenario.devices.size()) || s.retains[*device] == 0)
    return std::nullopt;
  return device;
}

// Accepts any number, since entry points pass the caller's device argument before validating it. A
// null result means that only top-level settings apply.
const Settings* device_settings(State& s, std::optional<int> device) {
  if (!device || *device < 0 || *device >= static_cast<int>(s.scenario.devices.size()))
    return nullptr;
  return &s.scenario.devices[*device].settings;
}

// Counts the call; the code the scenario injects for it (on `device`, else anywhere), or 0.
CUresult begin_call(State& s, std::string_view name, std::optional<int> device) {
  // Counts before looking for a rule, so calls that are made to fail count too. Entry points come
  // here after their check of initialised, so calls refused for that reason are not counted.
  const unsigned long long call = ++s.calls[std::string(name)];
  const Injection* rule = nullptr;
  if (const Settings* own = device_settings(s, device)) {
    if (auto it = own->inject.find(name); it != own->inject.end()) rule = &it->second;
  }
  // The top-level rule is used only when the device has none for this name. The two are not
  // merged: a device rule brings its own after.
  if (auto it = s.scenario.settings.inject.find(name);
      rule == nullptr && it != s.scenario.settings.inject.end())
    rule = &it->second;
  // With after = 3, calls 1 to 3 give 3 > 3 or less, which is false, and succeed; call 4 gets the
  // code. A device rule compares against the same shared count, so calls on other devices use up
  // its allowance.
  return rule != nullptr && call > rule->after ? rule->code : CUDA_SUCCESS;
}

// Reads one optional field, device first and top level second. A value of 0 on the device counts
// as present, so "bitFlips": 0 there switches off flips set at the top level.
template <class T>
std::optional<T> setting(State& s, std::optional<int> device, std::optional<T> Settings::*member) {
  if (const Settings* own = device_settings(s, device); own && (own->*member)) return own->*member;
  return s.scenario.settings.*member;
}

bool valid_device(State& s, CUdevice device) {
  return device >= 0 && device < static_cast<int>(s.scenario.devices.size());
}

// The allocation holding [pointer, pointer + bytes), with the offset of pointer in it.
std::pair<Allocation*, std::size_t> find_allocation(State& s, CUdeviceptr pointer,
                                                    std::size_t bytes) {
  // upper_bound finds the first allocation starting beyond pointer, so the one before it is the
  // only candidate that can hold it.
  auto it = s.device_memory.upper_bound(pointer);
  if (it == s.device_memory.begin()) return {nullptr, 0};
  --it;
  std::size_t offset = pointer - it->first;
  // Written as a subtraction because pointer + bytes could wrap. In an allocation of 1000 bytes
  // with offset 900, a request of 200 exceeds the remaining 100 and is refused; an offset equal to
  // the size passes for zero bytes only.
  if (offset > it->second.size || bytes > it->second.size - offset) return {nullptr, 0};
  return {&it->second, offset};
}

// The word a fill writes at index i and a check expects there. In both branches changing the
// pattern changes every word by the same XOR, which run_check relies on when there are no bytes to
// compare.
std::uint32_t expected_word(std::uint64_t i, std::uint64_t base, std::uint32_t pattern,
                            std::uint32_t mode) {
  if (mode == 0) return pattern;
  // base shifts the index, so word 0 with base 100 equals word 100 with base 0. For g =
  // 0x100000005 and pattern 0 the low half 5 is XORed with 1 * 0x9E3779B9, giving 0x9E3779BC.
  std::uint64_t g = i + base;
  return static_cast<std::uint32_t>(g) ^ static_cast<std::uint32_t>((g >> 32) * 0x9E3779B9ULL) ^
         pattern;
}

// Which word indices of an n-word fill carry the injected flips (spread over the range).
std::uint64_t flipped_index(std::uint64_t k, std::uint64_t flips, std::uint64_t words) {
  // 3 flips over 10 words land on indices 0, 3 and 6. With flips no larger than words the indices
  // are distinct and below words; the 128-bit product keeps large ranges from overflowing. flips
  // must not be 0.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(k) * words) / flips);
}

// parameters[i] points at the value of parameter i. T has to have the width that required_entries
// lists for that position, or the copy reads too much or too little.
template <class T>
T argument(void** parameters, int i) {
  T value;
  std::memcpy(&value, parameters[i], sizeof value);
  return value;
}

CUresult run_fill(State& s, void** p) {
  auto pointer = argument<CUdeviceptr>(p, 0);
  auto words = argument<std::uint64_t>(p, 1);
  auto base = argument<std::uint64_t>(p, 2);
  auto pattern = argument<std::uint32_t>(p, 3);
  auto mode = argument<std::uint32_t>(p, 4);
  // words * 4 would wrap for larger counts and could then pass the range check as a small size.
  if (words > SIZE_MAX / 4) return CUDA_ERROR_LAUNCH_FAILED;
  auto [allocation, offset] = find_allocation(s, pointer, words * 4);
  if (allocation == nullptr) return CUDA_ERROR_LAUNCH_FAILED;
  // The clamp keeps the flipped indices distinct and keeps words - flips in run_check from going
  // below zero.
  std::uint64_t flips = std::min<std::uint64_t>(
      words, setting(s, current_device(s), &Settings::bit_flips).value_or(0));
  if (!allocation->bytes.empty()) {
    for (std::uint64_t i = 0; i < words; ++i) {
      std::uint32_t w = expected_word(i, base, pattern, mode);
      std::memcpy(&allocation->bytes[offset + 4 * i], &w, 4);
    }
    // Changes bit 0 of the first byte, which is bit 0 of the word on a little-endian host and
    // agrees with the pattern ^ 1 used in run_check. Distinct indices matter: flipping a word
    // twice would restore it.
    for (std::uint64_t k = 0; k < flips; ++k)
      allocation->bytes[offset + 4 * flipped_index(k, flips, words)] ^= 1;
  }
  // Recorded for backed allocations too, although run_check then reads their bytes. Replaces any
  // earlier record.
  allocation->fill = Fill{pointer, words, base, flips, pattern, mode};
  return CUDA_SUCCESS;
}

// Counts the words that differ from the expected ones and adds the count to a 64-bit counter in
// device memory, which the caller reads back with cuMemcpyDtoH_v2.
CUresult run_check(State& s, void** p) {
  auto pointer = argument<CUdeviceptr>(p, 0);
  auto words = argument<std::uint64_t>(p, 1);
  auto base = argument<std::uint64_t>(p, 2);
  auto pattern = argument<std::uint32_t>(p, 3);
  auto mode = argument<std::uint32_t>(p, 4);
  auto errors = argument<CUdeviceptr>(p, 5);
  if (words > SIZE_MAX / 4) return CUDA_ERROR_LAUNCH_FAILED;
  auto [allocation, offset] = find_allocation(s, pointer, words * 4);
  auto [counter, counter_offset] = find_allocation(s, errors, 8);
  // The counter is really read and written, so it must lie in an allocation small enough to have
  // bytes. The checked range itself may be unbacked.
  if (allocation == nullptr || counter == nullptr || counter->bytes.empty())
    return CUDA_ERROR_LAUNCH_FAILED;
  // Example without bytes: 1000 words filled with pattern 5 and 3 flips. A check for 5 finds the 3
  // flipped words, a check for 4 (which is 5 ^ 1) finds the 997 others, and a check for 7 finds
  // all 1000.
  std::uint64_t mismatches = 0;
  // With real bytes the comparison is direct, so data written by cuMemcpyHtoD_v2 or cuMemsetD32_v2
  // is judged as it stands, whatever the fill record says.
  if (!allocation->bytes.empty()) {
    for (std::uint64_t i = 0; i < words; ++i) {
      std::uint32_t w;
      std::memcpy(&w, &allocation->bytes[offset + 4 * i], 4);
      mismatches += w != expected_word(i, base, pattern, mode);
    }
  } else if (const auto& f = allocation->fill; f && f->pointer == pointer && f->words == words &&
                                               f->base == base && f->mode == mode) {
    // The filled words differ from the expected ones exactly where the patterns differ; a
    // flipped word (bit 0) matches only a pattern differing in that bit alone.
    mismatches = (f->pattern != pattern ? words - f->flips : 0) +
                 ((f->pattern ^ 1U) != pattern ? f->flips : 0);
  } else {
    mismatches = words;  // never written the way it is checked: nothing is known to match
  }
  // Adds to the counter instead of setting it, so several checks may share one. The caller must
  // zero it before the first, because fresh memory holds 0xA5 bytes.
  std::uint64_t total;
  std::memcpy(&total, &counter->bytes[counter_offset], 8);
  total += mismatches;
  std::memcpy(&counter->bytes[counter_offset], &total, 8);
  return CUDA_SUCCESS;
}

// Computes nothing and writes nothing; it only demands that the output range has 4 bytes for each
// thread. A grid of 10 with blocks of 256 is 2560 threads and needs 10240 bytes.
CUresult run_burn(State& s, void** p, std::uint64_t threads) {
  auto out = argument<CUdeviceptr>(p, 0);
  (void)argument<std::uint32_t>(p, 1);
  auto [allocation, offset] = find_allocation(s, out, threads * 4);
  return allocation == nullptr ? CUDA_ERROR_LAUNCH_FAILED : CUDA_SUCCESS;
}

// How long a launch of `kernel` with parameters `p` runs on `device`, as the scenario says. The cap
// keeps a huge setting from overflowing the clock; a day still outlasts any test.
std::chrono::nanoseconds kernel_time(State& s, std::optional<int> device, Kernel kernel, void** p) {
  constexpr double kLongestSeconds = 86400;
  double seconds = 0;
  // Parameter 1 has a different meaning and width per kernel: a 32-bit iteration count for burn, a
  // 64-bit word count for fill and check.
  if (kernel == Kernel::burn) {
    const auto nanos = setting(s, device, &Settings::burn_iteration_nanos).value_or(0);
    // 1000 iterations at 2000000 ns each make 2 seconds. Multiplying as doubles avoids an integer
    // overflow for huge settings.
    seconds = static_cast<double>(argument<std::uint32_t>(p, 1)) * static_cast<double>(nanos) / 1e9;
  } else if (auto rate = setting(s, device, &Settings::kernel_rate)) {
    // 250000000 words are 1e9 bytes, so a rate of 1e9 gives 1 second.
    seconds = static_cast<double>(argument<std::uint64_t>(p, 1)) * 4 / *rate;
  }
  // The minimum has to be taken before the cast, since converting an oversized double to integer
  // nanoseconds is undefined.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(seconds, kLongestSeconds)));
}

// --- PTX check ----------------------------------------------------------------------------

struct EntrySpec {
  const char* name;
  std::vector<int> bits;  // parameter widths in order
};

// The widths must stay in step with the argument types read in run_fill, run_check, run_burn and
// kernel_time. They are what lets those functions copy parameters without further checks.
const std::vector<EntrySpec>& required_entries() {
  static const std::vector<EntrySpec> entries{
      {"vlmr_fill", {64, 64, 64, 32, 32}},
      {"vlmr_check", {64, 64, 64, 32, 32, 64}},
      {"vlmr_burn", {64, 32}},
  };
  return entries;
}

// Splits at any whitespace, line breaks included, so a parameter spread over lines is still read
// as ".param", ".u64" and its name.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Empty when the PTX names the three entries with their parameter lists; else what is wrong.
std::string ptx_problem(const std::string& ptx) {
  for (const char* directive : {".version", ".target"}) {
    if (ptx.find(directive) == std::string::npos) return std::string("no ") + directive;
  }
  // A plain text search: the directive must be written with exactly one space.
  if (ptx.find(".address_size 64") == std::string::npos) return "not .address_size 64";
  for (const auto& entry : required_entries()) {
    // Each entry is searched from the start of the text, so the order of the entries in the PTX
    // does not matter.
    std::size_t at = 0;
    std::optional<std::string> params;
    while ((at = ptx.find(".entry", at)) != std::string::npos) {
      // Steps over the six characters of ".entry", which also makes the next search move on when
      // this entry has another name.
      at += 6;
      std::size_t name_at = ptx.find_first_not_of(" \t\r\n", at);
      if (name_at == std::string::npos) break;
      // The name ends at whitespace or at the bracket, so "vlmr_fill(" and "vlmr_fill (" are both
      // understood.
      std::size_t name_end = ptx.find_first_of(" \t\r\n(", name_at);
      // Compares the whole name, so an entry called vlmr_fill2 does not pass for vlmr_fill.
      if (ptx.compare(name_at, name_end - name_at, entry.name) != 0) continue;
      std::size_t open = ptx.find_first_not_of(" \t\r\n", name_end);
      if (open == std::string::npos || ptx[open] != '(')
        return std::string(entry.name) + " has no parameter list";
      std::size_t close = ptx.find(')', open);
      if (close == std::string::npos) return std::string(entry.name) + " has no parameter list";
      params = ptx.substr(open + 1, close - open - 1);
      break;
    }
    if (!params) return std::string("no .entry ") + entry.name;
    std::vector<std::string> list;
    std::size_t from = 0;
    // Splits at commas and keeps empty pieces. An empty list therefore counts as one blank
    // parameter, which fails against every required entry, as each takes at least two.
    while (true) {
      std::size_t comma = params->find(',', from);
      list.push_back(
          params->substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (list.size() != entry.bits.size())
      return std::string(entry.name) + " takes " + std::to_string(list.size()) + " parameters";
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto w = words_of(list[i]);
      int bits = 0;
      // Unsigned, signed and untyped forms of one width are equal here. Anything else leaves bits
      // at 0, which matches no required width.
      if (w.size() >= 3 && w[0] == ".param") {
        if (w[1] == ".u64" || w[1] == ".b64" || w[1] == ".s64") bits = 64;
        if (w[1] == ".u32" || w[1] == ".b32" || w[1] == ".s32") bits = 32;
      }
      if (bits != entry.bits[i])
        return std::string(entry.name) + " parameter " + std::to_string(i) + " is not a " +
               std::to_string(entry.bits[i]) + "-bit .param";
    }
  }
  return {};
}

// Collects the buffer and its size from the option list first, because they may come in either
// order, and writes only if both were given.
void write_log(unsigned option_count, CUjit_option* options, void** values,
               const std::string& log) {
  char* buffer = nullptr;
  std::size_t size = 0;
  for (unsigned i = 0; i < option_count && options && values; ++i) {
    if (options[i] == CU_JIT_ERROR_LOG_BUFFER) buffer = static_cast<char*>(values[i]);
    // This option carries its number in the pointer value itself, so it is converted and not
    // followed.
    if (options[i] == CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES)
      size = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(values[i]));
  }
  if (buffer == nullptr || size == 0) return;
  // Leaves room for the terminator: a buffer of 16 takes at most 15 characters. The test for size
  // 0 above keeps size - 1 from wrapping.
  std::size_t n = std::min(size - 1, log.size());
  std::memcpy(buffer, log.data(), n);
  buffer[n] = '\0';
}

// Runs the body of an entry point and turns an exception into CUDA_ERROR_UNKNOWN, since callers
// use a C interface. The lock is taken inside the body, so it is released by the time guarded
// returns; anything that sleeps must come after that.
template <class F>
CUresult guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake libcuda: %s\n", e.what());
  } catch (...) {
  }
  return CUDA_ERROR_UNKNOWN;
}

// Copying 5e8 bytes at a rate of 1e9 sleeps half a second. Must be called without the mutex, or
// other threads would wait for the copy.
void sleep_for_copy(double rate, std::size_t bytes) {
  if (rate > 0) std::this_thread::sleep_for(std::chrono::duration<double>(bytes / rate));
}

}  // namespace

extern "C" {

CUresult cuInit(unsigned int flags) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    // Cleared first, so each early return below leaves the library uninitialised even if an
    // earlier cuInit had succeeded.
    s.initialised = false;
    s.calls.clear();
    // Counted by hand because begin_call would look for a rule in the scenario of the previous
    // cuInit.
    ++s.calls["cuInit"];
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    const char* path = std::getenv("FAKE_CUDA_SCENARIO");
    if (path == nullptr) return kScenarioMissing;
    std::ifstream in(path);
    if (!in) {
      std::fprintf(stderr, "fake libcuda: cannot read the scenario %s\n", path);
      return kScenarioMissing;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
      s.scenario = read_scenario(text.str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake libcuda: scenario %s: %s\n", path, e.what());
      // Drops the scenario of an earlier cuInit, so its devices and settings do not linger after a
      // failed read.
      s.scenario = {};
      return kScenarioMalformed;
    }
    // Looked up only after the new scenario is stored, and only at the top level, since no device
    // is involved in this call.
    if (auto it = s.scenario.settings.inject.find("cuInit"); it != s.scenario.settings.inject.end())
      return it->second.code;
    s.initialised = true;
    return CUDA_SUCCESS;
  });
}

#ifndef VLMR_FAKE_CUDA_PARTIAL
// Needs neither cuInit nor the mutex, so it can explain a failed cuInit, and its calls are not
// counted. Codes outside the table give a null text and CUDA_ERROR_INVALID_VALUE. With
// VLMR_FAKE_CUDA_PARTIAL defined, this function and cuDeviceGetUuid_v2 are left out of the
// library.
CUresult cuGetErrorString(CUresult error, const char** text) {
  static const std::map<CUresult, const char*> texts{
      {CUDA_SUCCESS, "no error"},
      {CUDA_ERROR_INVALID_VALUE, "invalid argument"},
      {CUDA_ERROR_OUT_OF_MEMORY, "out of memory"},
      {CUDA_ERROR_NOT_INITIALIZED, "initialization error"},
      {CUDA_ERROR_NO_DEVICE, "no CUDA-capable device is detected"},
      {CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal"},
      {CUDA_ERROR_INVALID_IMAGE, "device kernel image is invalid"},
      {CUDA_ERROR_INVALID_CONTEXT, "invalid device context"},
      {CUDA_ERROR_INVALID_PTX, "a PTX JIT compilation failed"},
      {CUDA_ERROR_NOT_FOUND, "named symbol not found"},
      {CUDA_ERROR_LAUNCH_FAILED, "unspecified launch failure"},
      {CUDA_ERROR_UNKNOWN, "unknown error"},
  };
  if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = texts.find(error);
  *text = it == texts.end() ? nullptr : it->second;
  return it == texts.end() ? CUDA_ERROR_INVALID_VALUE : CUDA_SUCCESS;
}
#endif

CUresult cuDeviceGetCount(int* count) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    // CUDA_SUCCESS is 0, so the condition holds only for an injected failure. The entry points
    // share this order: initialised, then injection, then arguments, so an injected code wins over
    // a bad argument.
    if (CUresult r = begin_call(s, "cuDeviceGetCount", std::nullopt)) return r;
    if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *count = static_cast<int>(s.scenario.devices.size());
    return CUDA_SUCCESS;
  });
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    // The ordinal goes in unchecked so that a device's own rules apply to this call; an invalid
    // one simply falls back to the top-level rules.
    if (CUresult r = begin_call(s, "cuDeviceGet", ordinal)) return r;
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // A device handle is the ordinal itself, so the other entry points can use it directly as an
    // index.
    if (!valid_device(s, ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
  });
}

namespace {
// Shared body of both uuid entry points. The name passed in selects the counter and the injection
// rule, so a scenario can fail one of them and let the other work.
CUresult get_uuid(const char* name, CUuuid* uuid, CUdevice device) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (CUresult r = begin_call(s, name, device)) return r;
    if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(s, device)) return CUDA_ERROR_INVALID_DEVICE;
    std::memcpy(uuid->bytes, s.scenario.devices[device].uuid, 16);
    return CUDA_SUCCESS;
  });
}
}  // namespace

CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice device) {
  return get_uuid("cuDeviceGetUuid", uuid, device);
}

#ifndef VLMR_FAKE_CUDA_PARTIAL
CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice device) {
  return get_uuid("cuDeviceGetUuid_v2", uuid, device);
}
#endif

CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (CUresult r = begin_call(s, "cuDeviceGetAttribute", device)) return r;
    if (value == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(s, device)) return CUDA_ERROR_INVALID_DEVICE;
    // The SM count is the one attribute the scenario can describe; every other attribute is
    // refused.
    if (attribute != CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT) return CUDA_ERROR_INVALID_VALUE;
    *value = s.scenario.devices[device].sm_count;
    return CUDA_SUCCESS;
  });
}

CUresult cuDeviceGetPCIBusId(char* bus_id, int length, CUdevice device) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (CUresult r = begin_call(s, "cuDeviceGetPCIBusId", device)) return r;
    if (!valid_device(s, device)) return CUDA_ERROR_INVALID_DEVICE;
    const std::string& id = s.scenario.devices[device].bus_id;
    // The buffer must hold the id and its terminator: "0000:3b:00.0" has 12 characters and needs a
    // length of 13. A short buffer is refused, not filled with a cut-off id.
    if (bus_id == nullptr || length < 0 || static_cast<std::size_t>(length) <= id.size())
      return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(bus_id, id.c_str(), id.size() + 1);
    return CUDA_SUCCESS;
  });
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (CUresult r = begin_call(s, "cuDevicePrimaryCtxRetain", device)) return r;
    if (context == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(s, device)) return CUDA_ERROR_INVALID_DEVICE;
    // Every retain of a device yields the same handle and raises the count, so each one needs its
    // own release.
    ++s.retains[device];
    *context = context_of(device);
    return CUDA_SUCCESS;
  });
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (CUresult r = begin_call(s, "cuDevicePrimaryCtxRelease_v2", device)) return r;
    if (!valid_device(s, device)) return CUDA_ERROR_INVALID_DEVICE;
    // Refusing a release too many keeps the count from going negative, which vlmr_fake_cuda_live
    // depends on when it sums the counts.
    if (s.retains[device] == 0) return CUDA_ERROR_INVALID_CONTEXT;
    // At zero the handle stops being usable on all threads, but allocations and modules stay
    // recorded and still show up as live.
    --s.retains[device];
    return CUDA_SUCCESS;
  });
}

CUresult cuCtxSetCurrent(CUcontext context) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    // A null context detaches the thread and has no device, so only a top-level injection can make
    // that call fail.
    auto device = context ? device_of(context) : std::nullopt;
    if (CUresult r = begin_call(s, "cuCtxSetCurrent", device)) return r;
    // The handle must come from a retain that is still held; on refusal the thread keeps the
    // context it had.
    if (context != nullptr && (!device || !valid_device(s, *device) || s.retains[*device] == 0))
      return CUDA_ERROR_INVALID_CONTEXT;
    t_current = context;
    return CUDA_SUCCESS;
  });
}

// There is nothing to wait for, because kernels and copies finish inside their own calls. It still
// reports injected failures and a missing context, and it does not wait for a launch sleeping on
// another thread.
CUresult cuCtxSynchronize(void) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuCtxSynchronize", device)) return r;
    return device ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
  });
}

CUresult cuCtxSetLimit(CUlimit limit, size_t) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuCtxSetLimit", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    // Only the kind of limit is checked; the requested value is ignored.
    return limit >= CU_LIMIT_STACK_SIZE && limit <= CU_LIMIT_MALLOC_HEAP_SIZE
               ? CUDA_SUCCESS
               : CUDA_ERROR_INVALID_VALUE;
  });
}

CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuMemGetInfo_v2", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    if (free_bytes == nullptr || total_bytes == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *free_bytes = s.scenario.devices[*device].free_memory;
    *total_bytes = s.scenario.devices[*device].total_memory;
    return CUDA_SUCCESS;
  });
}

CUresult cuMemAlloc_v2(CUdeviceptr* pointer, size_t bytes) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuMemAlloc_v2", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    // Size zero must be refused: it would give an allocation with no bytes, which looks the same
    // as an unbacked one.
    if (pointer == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    // The limit itself still succeeds; one byte more fails.
    if (auto limit = setting(s, device, &Settings::alloc_fail_above); limit && bytes > *limit)
      return CUDA_ERROR_OUT_OF_MEMORY;
    Allocation a;
    a.size = bytes;
    a.device = *device;
    if (bytes <= kBackedBytes) a.bytes.assign(bytes, 0xA5);  // uninitialised memory is not zero
    CUdeviceptr at = s.next_pointer;
    // Keeps addresses multiples of 256 and leaves at least 256 unused bytes: a size of 1 or 256
    // advances by 512, and 257 by 768. An access running just past the end is thus in no
    // allocation and is refused.
    s.next_pointer += (bytes + 511) / 256 * 256;  // a gap keeps neighbours apart
    s.device_memory.emplace(at, std::move(a));
    *pointer = at;
    return CUDA_SUCCESS;
  });
}

CUresult cuMemFree_v2(CUdeviceptr pointer) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuMemFree_v2", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    // Only the exact start address is accepted. A pointer into the middle, a second free and a
    // null pointer all find no entry.
    return s.device_memory.erase(pointer) == 1 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  });
}

CUresult cuMemAllocHost_v2(void** pointer, size_t bytes) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuMemAllocHost_v2", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    if (pointer == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    // Real memory (mapped lazily), so a caller may write to it.
    void* p = std::malloc(bytes);
    // A request the host cannot meet answers like exhausted memory and leaves no record behind.
    if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
    s.host_memory.emplace(p, bytes);
    *pointer = p;
    return CUDA_SUCCESS;
  });
}

CUresult cuMemFreeHost(void* pointer) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    // The current device only selects the injection rule. No context is required, so host memory
    // can be freed after the context is gone.
    if (CUresult r = begin_call(s, "cuMemFreeHost", current_device(s))) return r;
    // Removes the record before freeing, so a pointer that did not come from cuMemAllocHost_v2, or
    // was already freed, does not reach std::free.
    if (s.host_memory.erase(pointer) != 1) return CUDA_ERROR_INVALID_VALUE;
    std::free(pointer);
    return CUDA_SUCCESS;
  });
}

CUresult cuMemsetD32_v2(CUdeviceptr destination, unsigned int value, size_t words) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuMemsetD32_v2", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    if (words > SIZE_MAX / 4) return CUDA_ERROR_INVALID_VALUE;
    auto [allocation, offset] = find_allocation(s, destination, words * 4);
    if (allocation == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // The second condition skips the loop for unbacked memory, where the record below is all there
    // is.
    for (std::size_t i = 0; i < words && !allocation->bytes.empty(); ++i)
      std::memcpy(&allocation->bytes[offset + 4 * i], &value, 4);
    // Equals a fill with mode 0, base 0 and no flips, so a later check of the same range with that
    // mode and base matches; bitFlips does not affect this call.
    allocation->fill = Fill{destination, words, 0, 0, value, 0};
    return CUDA_SUCCESS;
  });
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, size_t bytes) {
  // Filled in under the lock and used after it is released, so the sleep does not read shared
  // state.
  double rate = 0;
  CUresult result = guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuMemcpyHtoD_v2", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    auto [allocation, offset] = find_allocation(s, destination, bytes);
    if (allocation == nullptr || (source == nullptr && bytes > 0)) return CUDA_ERROR_INVALID_VALUE;
    if (!allocation->bytes.empty()) std::memcpy(&allocation->bytes[offset], source, bytes);
    // The contents now come from the host, so the old record no longer describes them. In unbacked
    // memory a later check then counts every word as a mismatch until the next fill.
    allocation->fill.reset();
    rate = s.scenario.copy_rate.value_or(0);
    return CUDA_SUCCESS;
  });
  // A failed copy returns at once.
  if (result == CUDA_SUCCESS) sleep_for_copy(rate, bytes);
  return result;
}

CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, size_t bytes) {
  double rate = 0;
  CUresult result = guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuMemcpyDtoH_v2", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    auto [allocation, offset] = find_allocation(s, source, bytes);
    if (allocation == nullptr || (destination == nullptr && bytes > 0))
      return CUDA_ERROR_INVALID_VALUE;
    // For unbacked memory nothing is copied and the destination keeps what it held, though the
    // call succeeds and still takes its time.
    if (!allocation->bytes.empty()) std::memcpy(destination, &allocation->bytes[offset], bytes);
    rate = s.scenario.copy_rate.value_or(0);
    return CUDA_SUCCESS;
  });
  if (result == CUDA_SUCCESS) sleep_for_copy(rate, bytes);
  return result;
}

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int option_count,
                            CUjit_option* options, void** option_values) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuModuleLoadDataEx", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // Comes before the look at the PTX, so the scenario's failure is reported whether the image is
    // good or bad.
    if (s.scenario.jit_failure) {
      write_log(option_count, options, option_values, s.scenario.jit_failure->second);
      return s.scenario.jit_failure->first;
    }
    // The image is read as text up to its terminating zero, so it must be PTX source.
    std::string problem = ptx_problem(static_cast<const char*>(image));
    if (!problem.empty()) {
      write_log(option_count, options, option_values, "ptxas fatal   : " + problem);
      return CUDA_ERROR_INVALID_PTX;
    }
    auto m = std::make_unique<Module>();
    m->device = *device;
    // The three entries can be registered unseen, because ptx_problem has just found each of them
    // in the image.
    m->functions.emplace("vlmr_fill", std::make_unique<Kernel>(Kernel::fill));
    m->functions.emplace("vlmr_check", std::make_unique<Kernel>(Kernel::check));
    m->functions.emplace("vlmr_burn", std::make_unique<Kernel>(Kernel::burn));
    // The handle is the object's address and must be taken before the move, which leaves m empty.
    // Moving the unique_ptr does not move the Module.
    auto handle = reinterpret_cast<CUmodule>(m.get());
    s.modules.emplace(handle, std::move(m));
    *module = handle;
    return CUDA_SUCCESS;
  });
}

// Destroys the module's Kernel objects as well, so function handles obtained from it become
// invalid.
CUresult cuModuleUnload(CUmodule module) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (CUresult r = begin_call(s, "cuModuleUnload", current_device(s))) return r;
    return s.modules.erase(module) == 1 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  });
}

CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  return guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    if (CUresult r = begin_call(s, "cuModuleGetFunction", current_device(s))) return r;
    if (function == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    auto it = s.modules.find(module);
    if (it == s.modules.end()) return CUDA_ERROR_INVALID_VALUE;
    auto f = it->second->functions.find(std::string_view(name));
    // Distinguishes a missing name in a loaded module from a module handle that is not known at
    // all.
    if (f == it->second->functions.end()) return CUDA_ERROR_NOT_FOUND;
    *function = reinterpret_cast<CUfunction>(f->second.get());
    return CUDA_SUCCESS;
  });
}

CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                        unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                        unsigned int block_z, unsigned int, CUstream stream, void** parameters,
                        void** extra) {
  std::chrono::nanoseconds runs{0};
  CUresult result = guarded([&]() -> CUresult {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.initialised) return CUDA_ERROR_NOT_INITIALIZED;
    auto device = current_device(s);
    if (CUresult r = begin_call(s, "cuLaunchKernel", device)) return r;
    if (!device) return CUDA_ERROR_INVALID_CONTEXT;
    // The launching context must own the function's module.
    const Kernel* kernel = nullptr;
    // Searches all modules and compares addresses without following the caller's handle, so a
    // function of an unloaded module or of another device is answered with an error and not
    // dereferenced.
    for (const auto& [handle, module] : s.modules) {
      if (module->device != *device) continue;
      for (const auto& [name, k] : module->functions)
        if (reinterpret_cast<CUfunction>(k.get()) == function) kernel = k.get();
    }
    // Only the plain form is supported: parameters as an array of pointers, the default stream and
    // no extra block.
    if (kernel == nullptr || parameters == nullptr || extra != nullptr || stream != nullptr)
      return CUDA_ERROR_INVALID_VALUE;
    // At most 1024 threads per block. The product is taken in 64 bits, since 65536 * 65536 would
    // be 0 in 32 bits and pass.
    if (grid_x == 0 || grid_y == 0 || grid_z == 0 || block_x == 0 || block_y == 0 || block_z == 0 ||
        std::uint64_t{block_x} * block_y * block_z > 1024)
      return CUDA_ERROR_INVALID_VALUE;
    CUresult r = CUDA_ERROR_UNKNOWN;
    switch (*kernel) {
      case Kernel::fill:
        r = run_fill(s, parameters);
        break;
      case Kernel::check:
        r = run_check(s, parameters);
        break;
      case Kernel::burn:
        r = run_burn(s, parameters,
                     std::uint64_t{grid_x} * grid_y * grid_z * block_x * block_y * block_z);
        break;
    }
    // The kernel has already done its work here, so its results are visible to other threads while
    // this one still sleeps. A failed launch takes no time.
    if (r == CUDA_SUCCESS) runs = kernel_time(s, device, *kernel, parameters);
    return r;
  });
  // Sleeps without the mutex, so a launch stuck on one device does not block calls for the others.
  if (result == CUDA_SUCCESS && runs.count() > 0) std::this_thread::sleep_for(runs);
  return result;
}

unsigned long long vlmr_fake_cuda_live(const char* kind) {
  State& s = state();
  std::lock_guard lock(s.mu);
  unsigned long long contexts = 0;
  // Sums retains, not devices: one device retained twice counts as 2.
  for (int r : s.retains) contexts += static_cast<unsigned>(r);
  if (kind == nullptr)
    return s.device_memory.size() + s.host_memory.size() + contexts + s.modules.size();
  std::string_view k(kind);
  if (k == "device") return s.device_memory.size();
  if (k == "host") return s.host_memory.size();
  if (k == "contexts") return contexts;
  if (k == "modules") return s.modules.size();
  // The largest value cannot be taken for a real count, so a misspelt kind shows up in a test.
  return ~0ULL;
}

unsigned long long vlmr_fake_cuda_calls(const char* name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (name == nullptr) return 0;
  // find instead of operator[] keeps a query from adding an entry; a name not called since the
  // last cuInit gives 0.
  auto it = s.calls.find(std::string_view(name));
  return it == s.calls.end() ? 0 : it->second;
}

}  // extern "C"
