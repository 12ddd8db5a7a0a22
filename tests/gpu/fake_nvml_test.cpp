// The NVML stand-in's contract, as the GPU backend's tests rely on it: if the fake answered
// differently from what a scenario says, those tests would pass or fail for the wrong reason.
#include "gpu/nvml_api.hpp"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::gpu {
namespace {

using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Both builds carry the same file name, so the directory alone decides which one a test loads.
const std::string kFull = std::string(VLMR_FAKE_NVML_DIR) + "/libnvidia-ml.so.1";
const std::string kPartial = std::string(VLMR_FAKE_NVML_PARTIAL_DIR) + "/libnvidia-ml.so.1";

// A file that cannot be opened reads as an empty string, so a log that was not written shows up as
// a plain mismatch in the comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads a build of the fake by path, as the backend does, and resolves entry points by name.
class Library {
 public:
  // RTLD_NOW resolves every undefined symbol at load time, so a broken build shows in loaded()
  // instead of at the first call into it.
  explicit Library(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW)) {}
  ~Library() {
    if (handle_) ::dlclose(handle_);
  }
  // A copy would pass the same handle to dlclose twice and drop one reference too many.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  // Answers null for an entry point the build lacks, which is how the two builds are told apart.
  // Check loaded() first: on glibc a null handle means RTLD_DEFAULT, and the search would go
  // through the whole process instead of this library.
  void* symbol(const char* name) const { return ::dlsym(handle_, name); }

 private:
  void* handle_;
};

// decltype takes the prototype from the header without needing the symbol at link time, while #fn
// looks up the name exactly as spelled, version suffix included. An absent entry point gives a
// null pointer that must not be called.
#define NVML(lib, fn) reinterpret_cast<decltype(&::fn)>((lib).symbol(#fn))

class FakeNvml : public ::testing::Test {
 protected:
  // The library stays loaded (and initialised) while anything else in this process holds it,
  // so every test starts and ends with it shut down.
  void SetUp() override {
    ASSERT_TRUE(lib_.loaded()) << ::dlerror();
    shut_down();
  }
  void TearDown() override { shut_down(); }
  // Repeats until a shutdown is refused, so several outstanding initialisations are all undone.
  // The loop ends because an uninitialised library answers NVML_ERROR_UNINITIALIZED, as the first
  // test checks.
  void shut_down() {
    while (NVML(lib_, nvmlShutdown)() == NVML_SUCCESS) {
    }
  }

  // Writes `json` as the scenario and initialises the library with it.
  nvmlReturn_t init_with(const std::string& json) {
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before nvmlInit_v2 reads it.
    std::ofstream(dir_ / "scenario.json") << json;
    // The variable is needed during this call alone: tests go on querying after it has gone out of
    // scope, since the scenario is taken in at init.
    ScopedEnv scenario("FAKE_NVML_SCENARIO", (dir_ / "scenario.json").string());
    return NVML(lib_, nvmlInit_v2)();
  }

  // Uses EXPECT because an ASSERT cannot return from a function with a value; after a failure the
  // caller may get null. Each call adds a line to the call log when one is set, so a test that
  // compares the log must count its uses.
  nvmlDevice_t handle(unsigned index) {
    nvmlDevice_t device = nullptr;
    EXPECT_EQ(NVML(lib_, nvmlDeviceGetHandleByIndex_v2)(index, &device), NVML_SUCCESS);
    return device;
  }

  // Declared before lib_, so the library is closed before the directory object is destroyed.
  TempDir dir_;
  Library lib_{kFull};
};

// Walks through the states in order: not initialised, inits that fail, one that succeeds, and shut
// down again.
TEST_F(FakeNvml, InitAnswersWhatTheScenarioAllows) {
  auto init = NVML(lib_, nvmlInit_v2);
  auto count = NVML(lib_, nvmlDeviceGetCount_v2);
  unsigned n = 0;
  EXPECT_EQ(count(&n), NVML_ERROR_UNINITIALIZED);
  {
    // No scenario named and, below, a path without a file both read as a missing driver, so
    // neither can be mistaken for a node with zero GPUs.
    ScopedEnv unset("FAKE_NVML_SCENARIO", nullptr);
    EXPECT_EQ(init(), NVML_ERROR_DRIVER_NOT_LOADED);
  }
  {
    ScopedEnv missing("FAKE_NVML_SCENARIO", (dir_ / "absent.json").string());
    EXPECT_EQ(init(), NVML_ERROR_DRIVER_NOT_LOADED);
  }
  // The first four are bad input: truncated JSON, a string for a number, a negative size and a
  // number for a string. In the last the GPU list is valid, but initReturn decides the answer.
  const struct {
    const char* json;
    nvmlReturn_t expected;
  } cases[] = {
      {"{\"gpus\": [", NVML_ERROR_UNKNOWN},
      {R"({"gpus": [{"temperature": "hot"}]})", NVML_ERROR_UNKNOWN},
      {R"({"gpus": [{"memory": {"total": 1, "used": -1, "free": 0}}]})", NVML_ERROR_UNKNOWN},
      {R"({"driverVersion": 550})", NVML_ERROR_UNKNOWN},
      {R"({"initReturn": 18, "gpus": [{}]})", NVML_ERROR_LIB_RM_VERSION_MISMATCH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(init_with(c.json), c.expected) << c.json;
    // A failed init leaves the library uninitialised, which is why the cases need no shutdown
    // between them.
    EXPECT_EQ(count(&n), NVML_ERROR_UNINITIALIZED) << c.json;
  }

  // Empty GPU objects still count as GPUs. What they leave out is answered with
  // NVML_ERROR_NOT_SUPPORTED, as the driver version and temperature show below.
  ASSERT_EQ(init_with(R"({"gpus": [{}, {}]})"), NVML_SUCCESS);
  ASSERT_EQ(count(&n), NVML_SUCCESS);
  EXPECT_EQ(n, 2U);
  char version[80];
  EXPECT_EQ(NVML(lib_, nvmlSystemGetDriverVersion)(version, sizeof version),
            NVML_ERROR_NOT_SUPPORTED);
  nvmlDevice_t device = nullptr;
  // Two GPUs have indices 0 and 1, so 2 is the first one out of range. A bad index and an unknown
  // UUID give different codes.
  EXPECT_EQ(NVML(lib_, nvmlDeviceGetHandleByIndex_v2)(2, &device), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(NVML(lib_, nvmlDeviceGetHandleByUUID)("GPU-none", &device), NVML_ERROR_NOT_FOUND);
  unsigned temp = 0;
  EXPECT_EQ(NVML(lib_, nvmlDeviceGetTemperature)(handle(0), NVML_TEMPERATURE_GPU, &temp),
            NVML_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(NVML(lib_, nvmlShutdown)(), NVML_SUCCESS);
  EXPECT_EQ(count(&n), NVML_ERROR_UNINITIALIZED);
  // One init was made, so the second shutdown is refused; shut_down() depends on this answer to
  // end its loop.
  EXPECT_EQ(NVML(lib_, nvmlShutdown)(), NVML_ERROR_UNINITIALIZED);
}

// A rule without "gpu" applies to whichever GPU is asked, and one without "call" to each call.
// Calls are numbered from 1.
TEST_F(FakeNvml, InjectedCodesMatchByGpuAndCallNumberAndRestartAtInit) {
  const std::string scenario = R"({
    "gpus": [{"utilization": {"gpu": 10, "memory": 20}},
             {"utilization": {"gpu": 30, "memory": 40}, "temperature": 50}],
    "returns": [
      {"function": "nvmlDeviceGetUtilizationRates", "gpu": 1, "call": 2, "code": 15},
      {"function": "nvmlDeviceGetTemperature", "code": 999},
      {"function": "nvmlDeviceGetCount_v2", "call": 1, "code": 3}
    ]})";
  auto utilization = NVML(lib_, nvmlDeviceGetUtilizationRates);
  // The second round loads the same scenario and expects the same failures, which holds only if
  // init resets the call counters.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(init_with(scenario), NVML_SUCCESS);
    unsigned n = 0;
    EXPECT_EQ(NVML(lib_, nvmlDeviceGetCount_v2)(&n), NVML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(NVML(lib_, nvmlDeviceGetCount_v2)(&n), NVML_SUCCESS);
    const nvmlDevice_t gpu0 = handle(0), gpu1 = handle(1);
    const nvmlReturn_t expected1[] = {NVML_SUCCESS, NVML_ERROR_GPU_IS_LOST, NVML_SUCCESS};
    // The calls alternate between the GPUs, so GPU 1's first call is the second overall. It must
    // succeed and GPU 1's own second call must fail, which shows that the rule counts calls to its
    // GPU alone.
    for (int call = 0; call < 3; ++call) {
      // The scenario holds no 7, so a 7 left after a failed call proves that the output was not
      // written.
      nvmlUtilization_t u{7, 7};
      EXPECT_EQ(utilization(gpu0, &u), NVML_SUCCESS) << call;
      EXPECT_EQ(u.gpu, 10U);
      u = {7, 7};
      EXPECT_EQ(utilization(gpu1, &u), expected1[call]) << "round " << round << " call " << call;
      EXPECT_EQ(u.gpu, expected1[call] == NVML_SUCCESS ? 30U : 7U) << "output left untouched";
    }
    // GPU 1 has a temperature of 50 in the scenario, but the injected code wins and the value is
    // not delivered.
    unsigned temp = 7;
    EXPECT_EQ(NVML(lib_, nvmlDeviceGetTemperature)(gpu1, NVML_TEMPERATURE_GPU, &temp),
              NVML_ERROR_UNKNOWN);
    EXPECT_EQ(temp, 7U);
    EXPECT_EQ(NVML(lib_, nvmlShutdown)(), NVML_SUCCESS);
  }
}

TEST_F(FakeNvml, ComputeProcessesAndRetiredPagesAnswerTheCountWhenTheBufferIsShort) {
  ASSERT_EQ(init_with(R"({"gpus": [
      {"computePids": [11, 22, 33], "retiredPages": {"singleBit": 2, "doubleBit": 0}},
      {}]})"),
            NVML_SUCCESS);
  auto processes = NVML(lib_, nvmlDeviceGetComputeRunningProcesses_v3);
  nvmlProcessInfo_t infos[5] = {};
  // With three processes, room for 0 and for 2 is equally short: the call fails, but count comes
  // back as the 3 entries needed.
  for (unsigned room : {0U, 2U}) {
    unsigned count = room;
    EXPECT_EQ(processes(handle(0), &count, infos), NVML_ERROR_INSUFFICIENT_SIZE) << room;
    EXPECT_EQ(count, 3U);
  }
  // With room to spare, count shrinks from 5 to the 3 entries written, which keep the scenario's
  // order.
  unsigned count = 5;
  ASSERT_EQ(processes(handle(0), &count, infos), NVML_SUCCESS);
  ASSERT_EQ(count, 3U);
  EXPECT_EQ(infos[0].pid, 11U);
  EXPECT_EQ(infos[2].pid, 33U);
  // A GPU without "computePids" has an empty list and succeeds even with a null buffer, whereas
  // absent "retiredPages" at the end of this test is not supported.
  count = 0;
  EXPECT_EQ(processes(handle(1), &count, nullptr), NVML_SUCCESS);
  EXPECT_EQ(count, 0U);

  auto pages = NVML(lib_, nvmlDeviceGetRetiredPages_v2);
  const auto single = NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS;
  unsigned long long addresses[4], stamps[4];
  // Here a count of 0 is a size query that succeeds with the number of pages, unlike the process
  // list, where it is an error. A count of 1 is a real but short buffer and fails.
  count = 0;
  EXPECT_EQ(pages(handle(0), single, &count, nullptr, nullptr), NVML_SUCCESS);
  EXPECT_EQ(count, 2U);
  count = 1;
  EXPECT_EQ(pages(handle(0), single, &count, addresses, stamps), NVML_ERROR_INSUFFICIENT_SIZE);
  EXPECT_EQ(count, 2U);
  count = 4;
  // The unversioned entry point takes no timestamps but must give the same count, since callers
  // may fall back on it.
  EXPECT_EQ(NVML(lib_, nvmlDeviceGetRetiredPages)(handle(0), single, &count, addresses),
            NVML_SUCCESS);
  EXPECT_EQ(count, 2U);
  count = 0;
  EXPECT_EQ(pages(handle(1), single, &count, nullptr, nullptr), NVML_ERROR_NOT_SUPPORTED);
}

TEST_F(FakeNvml, EightGpuScenarioReadsBackAsWritten) {
  // Stays set for the whole test, because init is called directly here and not through
  // init_with().
  ScopedEnv scenario("FAKE_NVML_SCENARIO",
                     std::string(VLMR_NVML_SCENARIOS_DIR) + "/eight-gpus.json");
  ASSERT_EQ(NVML(lib_, nvmlInit_v2)(), NVML_SUCCESS);
  unsigned n = 0;
  ASSERT_EQ(NVML(lib_, nvmlDeviceGetCount_v2)(&n), NVML_SUCCESS);
  ASSERT_EQ(n, 8U);

  char text[96];
  ASSERT_EQ(NVML(lib_, nvmlSystemGetDriverVersion)(text, sizeof text), NVML_SUCCESS);
  EXPECT_STREQ(text, "550.54.15");
  // The version has 9 characters and needs 10 bytes with its terminator, so a length of 9 is the
  // largest that must fail.
  EXPECT_EQ(NVML(lib_, nvmlSystemGetDriverVersion)(text, 9), NVML_ERROR_INSUFFICIENT_SIZE)
      << "no room for the terminating NUL";
  ASSERT_EQ(NVML(lib_, nvmlDeviceGetUUID)(handle(3), text, sizeof text), NVML_SUCCESS);
  nvmlDevice_t by_uuid = nullptr;
  ASSERT_EQ(NVML(lib_, nvmlDeviceGetHandleByUUID)(text, &by_uuid), NVML_SUCCESS);
  // Looking up GPU 3 by its own UUID gives the same handle as looking it up by index, so handles
  // can be compared directly.
  EXPECT_EQ(by_uuid, handle(3));

  nvmlMemory_v2_t memory{};
  // The struct is zeroed, so its version field is not set; the caller has to fill it in before the
  // call.
  EXPECT_EQ(NVML(lib_, nvmlDeviceGetMemoryInfo_v2)(handle(0), &memory),
            NVML_ERROR_ARGUMENT_VERSION_MISMATCH);
  memory.version = nvmlMemory_v2;
  ASSERT_EQ(NVML(lib_, nvmlDeviceGetMemoryInfo_v2)(handle(0), &memory), NVML_SUCCESS);
  // 80 * 2^30 bytes. The next check holds only because reserved memory is counted apart from used.
  EXPECT_EQ(memory.total, 85899345920ULL);
  EXPECT_EQ(memory.total, memory.reserved + memory.used + memory.free);

  nvmlPciInfo_t pci{};
  ASSERT_EQ(NVML(lib_, nvmlDeviceGetPciInfo_v3)(handle(1), &pci), NVML_SUCCESS);
  nvmlPciInfo_t remote{};
  ASSERT_EQ(NVML(lib_, nvmlDeviceGetNvLinkRemotePciInfo_v2)(handle(0), 0, &remote), NVML_SUCCESS);
  EXPECT_STREQ(remote.busId, pci.busId) << "link 0 of GPU 0 leads to GPU 1";
  EXPECT_EQ(remote.bus, pci.bus);

  auto link_state = NVML(lib_, nvmlDeviceGetNvLinkState);
  nvmlEnableState_t active{};
  // Link 6 is up, link 7 is down and link 8 is not supported: a link that is down is still a
  // successful answer, while a link beyond the last is an error.
  ASSERT_EQ(link_state(handle(5), 6, &active), NVML_SUCCESS);
  EXPECT_EQ(active, NVML_FEATURE_ENABLED);
  ASSERT_EQ(link_state(handle(5), 7, &active), NVML_SUCCESS);
  EXPECT_EQ(active, NVML_FEATURE_DISABLED);
  EXPECT_EQ(link_state(handle(5), 8, &active), NVML_ERROR_NOT_SUPPORTED);

  nvmlFieldValue_t fields[2] = {};
  fields[0].fieldId = NVML_FI_DEV_MEMORY_TEMP;
  fields[1].fieldId = 1;
  // The call as a whole succeeds although one field fails; each entry carries its own nvmlReturn
  // and has to be checked separately.
  ASSERT_EQ(NVML(lib_, nvmlDeviceGetFieldValues)(handle(0), 2, fields), NVML_SUCCESS);
  EXPECT_EQ(fields[0].nvmlReturn, NVML_SUCCESS);
  EXPECT_EQ(fields[0].valueType, NVML_VALUE_TYPE_UNSIGNED_INT);
  EXPECT_GT(fields[0].value.uiVal, 0U);
  EXPECT_EQ(fields[1].nvmlReturn, NVML_ERROR_NOT_SUPPORTED);
}

TEST_F(FakeNvml, WritesNeedRootAndEveryCallIsLogged) {
  // Both logs are named before init so that the init call itself is recorded. The shutdown in
  // SetUp came earlier and is therefore absent from the expected log.
  ScopedEnv calls("FAKE_NVML_CALL_LOG", (dir_ / "calls.log").string());
  ScopedEnv writes("FAKE_NVML_WRITE_LOG", (dir_ / "writes.log").string());
  ASSERT_EQ(init_with(R"({"gpus": [{"enforcedPowerLimit": 700000,
      "powerConstraints": {"min": 200000, "max": 700000}, "enforcesAfterPowerWrite": 299000,
      "clocks": {"graphics": 1980}}]})"),
            NVML_SUCCESS);
  const nvmlDevice_t gpu = handle(0);
  auto set_limit = NVML(lib_, nvmlDeviceSetPowerManagementLimit);

  // A non-root caller is refused (the library itself decides, from the effective uid).
  if (::geteuid() == 0) {
    // The uid is dropped in a child because the test process could not get root back. The child
    // inherits the initialised library, so the gpu handle stays valid there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Refused writes are logged as well; the unprivileged child could not append to root's
      // files anyway, so it leaves the logs to this process.
      ::unsetenv("FAKE_NVML_CALL_LOG");
      ::unsetenv("FAKE_NVML_WRITE_LOG");
      // Exit code 2 means the uid could not be dropped, 1 that a write was answered wrongly. _exit
      // keeps the child from running the parent's exit handlers and flushing its buffers.
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      ::_exit(set_limit(gpu, 300000) == NVML_ERROR_NO_PERMISSION &&
                      NVML(lib_, nvmlDeviceSetPersistenceMode)(gpu, NVML_FEATURE_ENABLED) ==
                          NVML_ERROR_NO_PERMISSION
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child killed by a signal from one that exited with a failure code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_EQ(set_limit(gpu, 300000), NVML_ERROR_NO_PERMISSION);
    GTEST_SKIP() << "the successful writes need root";
  }

  // 100000 mW is under the scenario's minimum of 200000. The write is refused, yet it still
  // appears in both logs below.
  EXPECT_EQ(set_limit(gpu, 100000), NVML_ERROR_INVALID_ARGUMENT) << "below the minimum";
  ASSERT_EQ(set_limit(gpu, 300000), NVML_SUCCESS);
  unsigned limit = 0;
  ASSERT_EQ(NVML(lib_, nvmlDeviceGetEnforcedPowerLimit)(gpu, &limit), NVML_SUCCESS);
  // "enforcesAfterPowerWrite" replaces the written 300000, which lets a scenario act out a card
  // that settles on another limit.
  EXPECT_EQ(limit, 299000U);
  EXPECT_EQ(NVML(lib_, nvmlDeviceSetPersistenceMode)(gpu, NVML_FEATURE_ENABLED), NVML_SUCCESS);
  EXPECT_EQ(NVML(lib_, nvmlDeviceSetGpuLockedClocks)(gpu, 1200, 1200), NVML_SUCCESS);
  EXPECT_EQ(NVML(lib_, nvmlDeviceResetGpuLockedClocks)(gpu), NVML_SUCCESS);
  // The scenario gives only a graphics clock, and that does not stand in for the SM clock.
  unsigned clock = 0;
  EXPECT_EQ(NVML(lib_, nvmlDeviceGetClockInfo)(gpu, NVML_CLOCK_SM, &clock),
            NVML_ERROR_NOT_SUPPORTED);
  unsigned count = 4;
  EXPECT_EQ(NVML(lib_, nvmlDeviceGetComputeRunningProcesses_v3)(gpu, &count, nullptr),
            NVML_SUCCESS);
  nvmlFieldValue_t fields[2] = {};
  fields[0].fieldId = NVML_FI_DEV_MEMORY_TEMP;
  fields[1].fieldId = 150;
  EXPECT_EQ(NVML(lib_, nvmlDeviceGetFieldValues)(gpu, 2, fields), NVML_SUCCESS);
  EXPECT_EQ(fields[0].nvmlReturn, NVML_ERROR_NOT_SUPPORTED);

  // Each line holds the function, the GPU index and the arguments.
  EXPECT_EQ(read_file(dir_ / "writes.log"),
            "nvmlDeviceSetPowerManagementLimit 0 100000\n"
            "nvmlDeviceSetPowerManagementLimit 0 300000\n"
            "nvmlDeviceSetPersistenceMode 0 1\n"
            "nvmlDeviceSetGpuLockedClocks 0 1200 1200\n"
            "nvmlDeviceResetGpuLockedClocks 0\n");
  // Reads and writes appear in call order, with "-" where a call names no GPU. The process query
  // logs the count passed in, and the field query logs its count followed by the field ids.
  EXPECT_EQ(read_file(dir_ / "calls.log"),
            "nvmlInit_v2 -\n"
            "nvmlDeviceGetHandleByIndex_v2 0\n"
            "nvmlDeviceSetPowerManagementLimit 0 100000\n"
            "nvmlDeviceSetPowerManagementLimit 0 300000\n"
            "nvmlDeviceGetEnforcedPowerLimit 0\n"
            "nvmlDeviceSetPersistenceMode 0 1\n"
            "nvmlDeviceSetGpuLockedClocks 0 1200 1200\n"
            "nvmlDeviceResetGpuLockedClocks 0\n"
            "nvmlDeviceGetClockInfo 0 1\n"
            "nvmlDeviceGetComputeRunningProcesses_v3 0 4\n"
            "nvmlDeviceGetFieldValues 0 2 82 150\n");
}

TEST_F(FakeNvml, EventSetsPlayTheScheduleToRegisteredTypes) {
  // Init refuses an event for a GPU that does not exist (index 1 of one GPU) and, next, an event
  // without a code.
  EXPECT_EQ(init_with(R"({"gpus": [{}], "xidEvents": [{"gpu": 1, "code": 79}]})"),
            NVML_ERROR_UNKNOWN);
  EXPECT_EQ(init_with(R"({"gpus": [{}], "xidEvents": [{"gpu": 0}]})"), NVML_ERROR_UNKNOWN);
  // 8 is the XID event bit and 24 adds the clock bit, 16. The events are listed out of time order
  // on purpose: 60, 0 and 30 ms must come out by due time.
  ASSERT_EQ(init_with(R"({"gpus": [{"supportedEventTypes": 8}, {"supportedEventTypes": 24}],
                          "xidEvents": [{"gpu": 1, "afterMs": 60, "code": 48},
                                        {"gpu": 0, "afterMs": 0, "code": 16, "type": 16},
                                        {"gpu": 0, "afterMs": 30, "code": 79}]})"),
            NVML_SUCCESS);
  auto create = NVML(lib_, nvmlEventSetCreate);
  auto free_set = NVML(lib_, nvmlEventSetFree);
  auto supported = NVML(lib_, nvmlDeviceGetSupportedEventTypes);
  auto register_events = NVML(lib_, nvmlDeviceRegisterEvents);
  auto wait = NVML(lib_, nvmlEventSetWait_v2);

  unsigned long long types = 0;
  EXPECT_EQ(supported(handle(1), &types), NVML_SUCCESS);
  EXPECT_EQ(types, 24U);
  nvmlEventSet_t set = nullptr;
  ASSERT_EQ(create(&set), NVML_SUCCESS);
  nvmlEventData_t data{};
  // Nothing registered: the schedule is held back.
  EXPECT_EQ(wait(set, &data, 50), NVML_ERROR_TIMEOUT);
  // GPU 0 supports only bit 8, so asking for clock events is refused and leaves the set without a
  // registration.
  EXPECT_EQ(register_events(handle(0), nvmlEventTypeClock, set), NVML_ERROR_NOT_SUPPORTED);
  ASSERT_EQ(register_events(handle(0), nvmlEventTypeXidCriticalError, set), NVML_SUCCESS);
  // Due events of registered types in schedule order, whichever GPU they name; the clock event
  // is never handed out.
  for (auto [gpu, code] : {std::pair{0U, 79ULL}, std::pair{1U, 48ULL}}) {
    // The timeout is far above the latest event at 60 ms, so a slow machine does not fail the
    // test.
    ASSERT_EQ(wait(set, &data, 1000), NVML_SUCCESS);
    EXPECT_EQ(data.device, handle(gpu));
    EXPECT_EQ(data.eventType, static_cast<unsigned long long>(nvmlEventTypeXidCriticalError));
    EXPECT_EQ(data.eventData, code);
  }
  // A clock event that had merely been delayed would turn up here.
  EXPECT_EQ(wait(set, &data, 20), NVML_ERROR_TIMEOUT);
  EXPECT_EQ(free_set(set), NVML_SUCCESS);
  // A freed set is rejected at once and is not reported as a timeout.
  EXPECT_EQ(wait(set, &data, 0), NVML_ERROR_INVALID_ARGUMENT);
}

TEST(FakeNvmlBuilds, ThePartialBuildLacksOnlyTheNewerEntryPoints) {
  // Both builds are open at the same time; dlsym on one handle does not find symbols of the other,
  // so the absences below are real.
  Library full(kFull), partial(kPartial);
  ASSERT_TRUE(full.loaded());
  ASSERT_TRUE(partial.loaded());
  for (const char* name : {"nvmlDeviceGetRetiredPages_v2", "nvmlDeviceGetFanSpeed_v2"}) {
    EXPECT_NE(full.symbol(name), nullptr) << name;
    EXPECT_EQ(partial.symbol(name), nullptr) << name;
  }
  // The older nvmlDeviceGetRetiredPages has to stay, because it is what a caller can use when the
  // _v2 name is missing.
  for (const char* name :
       {"nvmlInit_v2", "nvmlDeviceGetRetiredPages", "nvmlDeviceGetNvLinkRemotePciInfo_v2",
        "nvmlDeviceSetPowerManagementLimit"}) {
    EXPECT_NE(partial.symbol(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace velmora::gpu
