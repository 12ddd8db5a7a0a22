// The CUDA stand-in itself: what other tests rely on it for (scenario switching, kernels on the
// CPU finding exactly the injected flips, the PTX check, the live counts).
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/cuda/fake_cuda_probe.hpp"
#include "gpu/cuda_api.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

using nlohmann::json;

const std::string kFull = std::string(VLMR_FAKE_CUDA_DIR) + "/libcuda.so.1";
// A second build with fewer entry points, used to check what a caller finds on a driver without
// the newer ones.
const std::string kPartial = std::string(VLMR_FAKE_CUDA_PARTIAL_DIR) + "/libcuda.so.1";

template <class F>
F* entry(const char* name, const std::string& library = kFull) {
  return reinterpret_cast<F*>(fake_cuda_symbol(library, name));
}

constexpr const char* kKernels = R"(
.version 7.0
.target sm_52
.address_size 64
.visible .entry vlmr_fill(.param .u64 buf, .param .u64 n, .param .u64 base,
                          .param .u32 pattern, .param .u32 mode) { ret; }
.visible .entry vlmr_check(.param .u64 buf, .param .u64 n, .param .u64 base,
                           .param .u32 pattern, .param .u32 mode, .param .u64 errors) { ret; }
.visible .entry vlmr_burn(.param .u64 out, .param .u32 iters) { ret; }
)";

class FakeCuda : public ::testing::Test {
 protected:
  // Writes the scenario before cuInit, which is when it is read, and returns the code unasserted
  // so that tests can expect a refusal.
  CUresult init(const json& scenario) {
    write_text(dir_ / "scenario.json", scenario.dump());
    env_.emplace("FAKE_CUDA_SCENARIO", (dir_ / "scenario.json").string());
    return entry<decltype(cuInit)>("cuInit")(0);
  }

  // Retains device 0's context and makes it current.
  void enter() {
    // Whoever calls this must release device 0's context before expecting a live count of zero. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    CUcontext context = nullptr;
    ASSERT_EQ(entry<decltype(cuDevicePrimaryCtxRetain)>("cuDevicePrimaryCtxRetain")(&context, 0),
              CUDA_SUCCESS);
    ASSERT_EQ(entry<decltype(cuCtxSetCurrent)>("cuCtxSetCurrent")(context), CUDA_SUCCESS);
  }

  CUresult load(const char* ptx, CUmodule* module, std::string* log = nullptr) {
    char buffer[4096] = {};
    // Options and values are parallel arrays. The log size is passed as the pointer value itself
    // and not as the address of a number, which is how the driver's interface takes integer
    // options.
    CUjit_option options[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
    void* values[] = {buffer, reinterpret_cast<void*>(std::uintptr_t{sizeof buffer})};
    CUresult r =
        entry<decltype(cuModuleLoadDataEx)>("cuModuleLoadDataEx")(module, ptx, 2, options, values);
    // The buffer starts zeroed, so the log is an empty string if nothing was written to it.
    if (log != nullptr) *log = buffer;
    return r;
  }

  TempDir dir_;
  std::optional<ScopedEnv> env_;
};

json one_device() {
  return {{"devices",
           {{{"uuid", "GPU-3f1c0a2e-7b4d-4c1e-9a00-5e8d2b6c0000"},
             {"busId", "0000:18:00.0"},
             {"smCount", 4},
             {"freeMemory", 1ULL << 30}}}}};
}

TEST_F(FakeCuda, EveryInitReadsTheScenarioAgain) {
  // Looked up once and kept across several cuInit calls, so the change in its answer comes from
  // the scenario and not from a fresh lookup.
  auto count = entry<decltype(cuDeviceGetCount)>("cuDeviceGetCount");
  int n = -1;
  json two = one_device();
  two["devices"].push_back(two["devices"][0]);
  ASSERT_EQ(init(two), CUDA_SUCCESS);
  ASSERT_EQ(count(&n), CUDA_SUCCESS);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(init(one_device()), CUDA_SUCCESS);
  ASSERT_EQ(count(&n), CUDA_SUCCESS);
  EXPECT_EQ(n, 1);

  write_text(dir_ / "bad.json", R"({"devices": [{"smCount": "many"}]})");
  env_.emplace("FAKE_CUDA_SCENARIO", (dir_ / "bad.json").string());
  // Called directly because `init` would write its own scenario and point the variable back at
  // that file.
  EXPECT_EQ(entry<decltype(cuInit)>("cuInit")(0), CUDA_ERROR_UNKNOWN);
  // A failed cuInit leaves the library uninitialized; it does not fall back to the devices of the
  // last good scenario.
  EXPECT_EQ(count(&n), CUDA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(init({{"devicez", json::array()}}), CUDA_ERROR_UNKNOWN);  // a misspelt key
  env_.emplace("FAKE_CUDA_SCENARIO", (dir_ / "none.json").string());
  // A scenario file that does not exist means a machine without devices, unlike one that exists
  // but cannot be understood.
  EXPECT_EQ(entry<decltype(cuInit)>("cuInit")(0), CUDA_ERROR_NO_DEVICE);
}

TEST_F(FakeCuda, RefusesMalformedTimingKeysAtTopLevelAndPerDevice) {
  // Two keys with three bad values each, a negative number, a string and a null, tried at both
  // levels: twelve refusals.
  for (const char* key : {"kernelRate", "burnIterationNanos"}) {
    for (const json& value : {json(-1), json("fast"), json(nullptr)}) {
      json top = one_device();
      top[key] = value;
      EXPECT_EQ(init(top), CUDA_ERROR_UNKNOWN) << key << " " << value;
      json own = one_device();
      own["devices"][0][key] = value;
      EXPECT_EQ(init(own), CUDA_ERROR_UNKNOWN) << key << " " << value << " on the device";
    }
  }
  EXPECT_EQ(init(json::object({{"kernelRate", 0}})), CUDA_ERROR_UNKNOWN);
  json fine = one_device();
  fine["kernelRate"] = 2.5e9;
  fine["burnIterationNanos"] = 1000;
  // Zero is accepted as a burn time, and a device may carry its own value next to the one at the
  // top level.
  fine["devices"][0]["burnIterationNanos"] = 0;
  EXPECT_EQ(init(fine), CUDA_SUCCESS);
}

TEST_F(FakeCuda, AnswersTheScenariosDevice) {
  ASSERT_EQ(init(one_device()), CUDA_SUCCESS);
  CUuuid uuid{};
  ASSERT_EQ(entry<decltype(cuDeviceGetUuid_v2)>("cuDeviceGetUuid_v2")(&uuid, 0), CUDA_SUCCESS);
  // The bytes follow the hex digits of the scenario's UUID from left to right with the dashes
  // skipped: 3f 1c 0a 2e fill bytes 0 to 3, so 7b is byte 4.
  EXPECT_EQ(static_cast<unsigned char>(uuid.bytes[0]), 0x3f);
  EXPECT_EQ(static_cast<unsigned char>(uuid.bytes[15]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>(uuid.bytes[4]), 0x7b);
  char bus[32];
  ASSERT_EQ(entry<decltype(cuDeviceGetPCIBusId)>("cuDeviceGetPCIBusId")(bus, 32, 0), CUDA_SUCCESS);
  EXPECT_STREQ(bus, "0000:18:00.0");
  // "0000:18:00.0" has 12 characters and needs 13 bytes with its terminator, so a length of 12 is
  // refused and the ID is not cut short.
  EXPECT_EQ(entry<decltype(cuDeviceGetPCIBusId)>("cuDeviceGetPCIBusId")(bus, 12, 0),
            CUDA_ERROR_INVALID_VALUE);
  int sms = 0;
  ASSERT_EQ(entry<decltype(cuDeviceGetAttribute)>("cuDeviceGetAttribute")(
                &sms, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 0),
            CUDA_SUCCESS);
  EXPECT_EQ(sms, 4);
  // Memory calls need a current context.
  std::size_t free_bytes = 0, total = 0;
  // The current context belongs to the thread and could be left over from another test, so it is
  // cleared explicitly first.
  ASSERT_EQ(entry<decltype(cuCtxSetCurrent)>("cuCtxSetCurrent")(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(entry<decltype(cuMemGetInfo_v2)>("cuMemGetInfo_v2")(&free_bytes, &total),
            CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(FakeCuda, RefusesPtxWithoutTheThreeEntriesAndWritesTheLog) {
  ASSERT_EQ(init(one_device()), CUDA_SUCCESS);
  enter();
  const std::string kernels = kKernels;
  // If `from` is no longer found in the kernels, `replace` throws std::out_of_range, so an
  // outdated edit fails the test and does not load unchanged PTX.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = kernels;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each variant breaks one thing: an entry's name, the number of parameters, the width of a
  // parameter, and the address size.
  const std::string bad[] = {
      replaced("vlmr_burn(", "vlmr_burnt("),
      replaced(", .param .u64 errors", ""),
      replaced(".param .u32 iters", ".param .u64 iters"),
      replaced(".address_size 64", ".address_size 32"),
  };
  for (const std::string& ptx : bad) {
    CUmodule module = nullptr;
    std::string log;
    EXPECT_EQ(load(ptx.c_str(), &module, &log), CUDA_ERROR_INVALID_PTX) << ptx;
    EXPECT_FALSE(log.empty());
  }
  // A refused load must not leave a module counted as live.
  EXPECT_EQ(fake_cuda_live(kFull, "modules"), 0u);

  CUmodule module = nullptr;
  ASSERT_EQ(load(kKernels, &module), CUDA_SUCCESS);
  EXPECT_EQ(fake_cuda_live(kFull, "modules"), 1u);
  CUfunction f = nullptr;
  EXPECT_EQ(entry<decltype(cuModuleGetFunction)>("cuModuleGetFunction")(&f, module, "vlmr_nope"),
            CUDA_ERROR_NOT_FOUND);
  ASSERT_EQ(entry<decltype(cuModuleUnload)>("cuModuleUnload")(module), CUDA_SUCCESS);

  json failing = one_device();
  failing["jitFailure"] = {{"code", 218}, {"log", "ptxas fatal : Unresolved extern"}};
  // The context from `enter` survives this second cuInit: the load below runs without retaining
  // again, and the single release at the end brings the count to zero.
  ASSERT_EQ(init(failing), CUDA_SUCCESS);
  std::string log;
  // The PTX is the valid one that loaded above, so the code and the log both come from the
  // scenario.
  EXPECT_EQ(load(kKernels, &module, &log), 218);
  EXPECT_EQ(log, "ptxas fatal : Unresolved extern");
  ASSERT_EQ(entry<decltype(cuDevicePrimaryCtxRelease_v2)>("cuDevicePrimaryCtxRelease_v2")(0),
            CUDA_SUCCESS);
  EXPECT_EQ(fake_cuda_live(kFull), 0u);
}

TEST_F(FakeCuda, ACheckFindsExactlyTheFlipsInjectedAfterTheFill) {
  json scenario = one_device();
  scenario["bitFlips"] = 3;
  // The limit itself is still allowed: below, 1 GiB succeeds and one byte more is out of memory.
  scenario["allocFailAbove"] = 1ULL << 30;
  ASSERT_EQ(init(scenario), CUDA_SUCCESS);
  enter();
  CUmodule module = nullptr;
  ASSERT_EQ(load(kKernels, &module), CUDA_SUCCESS);
  CUfunction fill = nullptr, check = nullptr;
  auto get = entry<decltype(cuModuleGetFunction)>("cuModuleGetFunction");
  ASSERT_EQ(get(&fill, module, "vlmr_fill"), CUDA_SUCCESS);
  ASSERT_EQ(get(&check, module, "vlmr_check"), CUDA_SUCCESS);
  auto alloc = entry<decltype(cuMemAlloc_v2)>("cuMemAlloc_v2");
  CUdeviceptr big = 0, small = 0, counter = 0, refused = 0;
  EXPECT_EQ(alloc(&refused, (1ULL << 30) + 1), CUDA_ERROR_OUT_OF_MEMORY);
  ASSERT_EQ(alloc(&big, 1ULL << 30), CUDA_SUCCESS);
  ASSERT_EQ(alloc(&small, 4096), CUDA_SUCCESS);
  ASSERT_EQ(alloc(&counter, 8), CUDA_SUCCESS);
  // The refused request is not counted, which leaves `big`, `small` and `counter`.
  EXPECT_EQ(fake_cuda_live(kFull, "device"), 3u);

  auto launch = entry<decltype(cuLaunchKernel)>("cuLaunchKernel");
  auto run = [&](CUfunction f, CUdeviceptr buf, std::uint64_t words, std::uint64_t base,
                 std::uint32_t pattern, std::uint32_t mode) {
    // Parameters are passed as pointers in declaration order. The fill kernel declares only the
    // first five; the sixth, the address of the error counter, is for the check kernel.
    void* params[] = {&buf, &words, &base, &pattern, &mode, &counter};
    return launch(f, 64, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr);
  };
  auto mismatches = [&] {
    // Starts with all bits set, so a copy that wrote nothing cannot pass for a count of zero or
    // three.
    std::uint64_t n = ~0ULL;
    EXPECT_EQ(entry<decltype(cuMemcpyDtoH_v2)>("cuMemcpyDtoH_v2")(&n, counter, 8), CUDA_SUCCESS);
    return n;
  };
  auto clear = [&] {
    // The length is in 32-bit words, so 2 covers the 8-byte counter. It is cleared before each
    // check so that an earlier count cannot show up in the next result.
    EXPECT_EQ(entry<decltype(cuMemsetD32_v2)>("cuMemsetD32_v2")(counter, 0, 2), CUDA_SUCCESS);
  };

  // The unbacked 1 GiB and the backed 4 KiB allocation answer alike.
  for (auto [buf, words] : {std::pair{big, (1ULL << 30) / 4}, std::pair{small, 1024ULL}}) {
    SCOPED_TRACE(words);
    ASSERT_EQ(run(fill, buf, words, 7, 0xA5A5A5A5, 1), CUDA_SUCCESS);
    clear();
    ASSERT_EQ(run(check, buf, words, 7, 0xA5A5A5A5, 1), CUDA_SUCCESS);
    // Base, pattern and mode equal those of the fill, so the three injected flips are the only
    // differences.
    EXPECT_EQ(mismatches(), 3u);
    clear();
    // The complement of the filled pattern: no word can match, so the count equals the number of
    // words.
    ASSERT_EQ(run(check, buf, words, 7, 0x5A5A5A5A, 1), CUDA_SUCCESS);
    EXPECT_EQ(mismatches(), words);
    clear();
    // Only the base differs from the fill. In this mode it affects the expected words, so some
    // mismatch must appear, but its exact number is not fixed here.
    ASSERT_EQ(run(check, buf, words, 8, 0xA5A5A5A5, 1), CUDA_SUCCESS);
    EXPECT_NE(mismatches(), 0u);
  }
  // Out of bounds is a launch failure.
  EXPECT_EQ(run(fill, small, 1025, 0, 0, 0), CUDA_ERROR_LAUNCH_FAILED);

  auto free_ = entry<decltype(cuMemFree_v2)>("cuMemFree_v2");
  for (CUdeviceptr p : {big, small, counter}) EXPECT_EQ(free_(p), CUDA_SUCCESS);
  // `big` was freed in the loop above, so a second free must be refused and must not disturb the
  // live counts.
  EXPECT_EQ(free_(big), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(entry<decltype(cuModuleUnload)>("cuModuleUnload")(module), CUDA_SUCCESS);
  ASSERT_EQ(entry<decltype(cuDevicePrimaryCtxRelease_v2)>("cuDevicePrimaryCtxRelease_v2")(0),
            CUDA_SUCCESS);
  EXPECT_EQ(fake_cuda_live(kFull), 0u);
}

TEST(FakeCudaPartial, LacksTheNewerEntryPoints) {
  // Opened with dlopen and searched through this handle, so symbols of the full build in the same
  // process cannot answer for it.
  void* handle = ::dlopen(kPartial.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  // A caller that prefers the _v2 name finds nothing here and has to fall back to plain
  // cuDeviceGetUuid, which is present.
  EXPECT_EQ(::dlsym(handle, "cuDeviceGetUuid_v2"), nullptr);
  EXPECT_EQ(::dlsym(handle, "cuGetErrorString"), nullptr);
  EXPECT_NE(::dlsym(handle, "cuDeviceGetUuid"), nullptr);
  EXPECT_NE(::dlsym(handle, "cuInit"), nullptr);
}

}  // namespace
}  // namespace velmora::testing
