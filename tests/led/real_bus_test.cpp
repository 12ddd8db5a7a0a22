// The device-file bus (open_i2c_device) against the simulated adapters of the
// preload library. Interposition needs LD_PRELOAD from process start, so each
// RealBus test runs this binary again with the library preloaded and one
// RealBusChild test selected; the child tests skip in any other run. The parent
// judges the child's exit and the transcript the library wrote.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "modules/led/i2c.hpp"
#include "support/i2c_sim.hpp"
#include "support/test_support.hpp"

namespace velmora::testing::i2c {
namespace {

// The macro below tests only whether this variable is present, so a value other than "1" would
// also let the child tests run.
constexpr const char* kRealBusChildVariable = "VLMR_REAL_BUS_CHILD";

// GTEST_SKIP returns from the function it stands in, so the macro has to be used directly in a
// test body and before the first open. Without it an ordinary run of the binary would ask for the
// host's own I2C nodes.
#define REALBUS_CHILD_ONLY()                                        \
  if (std::getenv(kRealBusChildVariable) == nullptr) {              \
    GTEST_SKIP() << "runs only in the child a RealBus test starts"; \
  }

// Runs one RealBusChild test in a fresh process and returns its status and output. `test` is the
// bare test name, which the filter completes: "SmallSequence" becomes
// "--gtest_filter=RealBusChild.SmallSequence".
ProcessResult realbus_run_child(const std::string& test,
                                const std::optional<std::filesystem::path>& scenario) {
  ProcessOptions options;
  options.env["LD_PRELOAD"] = VLMR_FAKE_I2C_LIBRARY;
  // An empty optional stands for a variable the child must not have. The case that expects
  // "FAKE_I2C_SCENARIO is not set" depends on this, even if the parent's own environment has the
  // variable.
  options.env["FAKE_I2C_SCENARIO"] =
      scenario ? std::optional<std::string>(scenario->string()) : std::nullopt;
  options.env[kRealBusChildVariable] = "1";
  // GoogleTest takes its report destination from this variable, so a child inheriting it would
  // write its report where the parent's belongs.
  options.env["GTEST_OUTPUT"] = std::nullopt;
  // Resolving the link gives the path of the running binary, whatever the working directory or the
  // name it was started by.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  return run_process({self, "--gtest_filter=RealBusChild." + test}, options);
}

// Exit status 0 alone proves little, since a skipped test or a filter that matches nothing also
// ends with 0. The OK line shows that the named test really ran. Failures here are not fatal, so
// the caller still goes on to check the transcript.
void realbus_expect_passed(const ProcessResult& child, const std::string& test) {
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[       OK ] RealBusChild." + test), std::string::npos)
      << "the child did not run " << test << ":\n"
      << child.out << child.err;
}

// A scenario with its transcript in `dir`.
std::filesystem::path realbus_scenario(const TempDir& dir, const std::string& adapters,
                                       const std::string& extra = "") {
  // `adapters` is a complete JSON value, while `extra` is pasted straight behind it and so must
  // begin with its own comma. With {"8": []} and no extra the file ends in "adapters": {"8": []}}.
  const auto file = dir / "scenario.json";
  write_text(file, R"({"transcript": ")" + (dir / "transcript.jsonl").string() +
                       R"(", "adapters": )" + adapters + extra + "}");
  return file;
}

std::set<int> realbus_open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  // Walking the directory needs a descriptor of its own, which shows up in the listing. It is
  // closed once the loop ends, so F_GETFD fails on it and it drops out of the set.
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) == -1; });
  return fds;
}

// JSON has no hexadecimal numbers: 103 is 0x67 and 41 is 0x29, the two addresses
// realbus_small_sequence talks to.
const char* const kRealBusTwoChips =
    R"({"7": [{"address": 103, "device": "ene", "name": "AUMA0-E6K5-0107"},
              {"address": 41, "device": "aura"}]})";

// The same calls on any bus: the in-process bus and the device-file bus must
// leave the same transcript.
void realbus_small_sequence(led::I2cBus& bus) {
  EXPECT_TRUE(bus.write(0x67, Bytes{0x00, 0x80, 0x20}));
  EXPECT_TRUE(bus.write(0x67, Bytes{0x01, 0x01}));
  EXPECT_EQ(bus.write_read(0x67, Bytes{0x81}, 1), Bytes{0x01});
  EXPECT_EQ(bus.write_read(0x29, Bytes{0x20}, 2), (Bytes{0x15, 0x89}));
  EXPECT_EQ(bus.read(0x29, 0), Bytes{});
  // No chip sits at 0x23, so this write is refused, yet it still leaves a transcript entry. The
  // six calls therefore give the six transfers the in-process comparison counts.
  EXPECT_FALSE(bus.write(0x23, Bytes{0x00}));
}

// Expects a scenario that lists adapters 8 and 9 with no devices and leaves out 7.
TEST(RealBusChild, OpeningNodes) {
  REALBUS_CHILD_ONLY();
  auto missing = led::open_i2c_device(7);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "i2c error: open /dev/i2c-7: No such file or directory");
  EXPECT_TRUE(led::open_i2c_device(8).has_value());
  EXPECT_TRUE(led::open_i2c_device(9).has_value()) << "an adapter without devices has a node";

  // Names the kernel never gives a node stay missing without reaching the
  // host's devices.
  errno = 0;
  // Adapter 8 is in the scenario, so a check that merely parsed the digits would take "08" for it
  // and open a node. The refusal shows that the exact name counts.
  EXPECT_EQ(::open("/dev/i2c-08", O_RDWR | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);
  const int other = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(other, 0) << "other paths go to the real call";
  if (other >= 0) ::close(other);
}

TEST(RealBusChild, DescriptorIsReadWriteCloseOnExecAndClosedWithTheBus) {
  REALBUS_CHILD_ONLY();
  // Has to be taken before the open, because the bus's descriptor is found as the difference
  // between the two listings.
  const auto before = realbus_open_descriptors();
  auto bus = led::open_i2c_device(8);
  ASSERT_TRUE(bus.has_value()) << bus.error().display();
  std::vector<int> added;
  for (int fd : realbus_open_descriptors()) {
    if (!before.contains(fd)) added.push_back(fd);
  }
  ASSERT_EQ(added.size(), 1u);
  const int fd = added[0];
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // The access mode is a field within the flags and not a bit of its own, so it is masked out
  // before it is compared.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  // This resets the bus pointer held inside the result, not the result itself. Nothing is opened
  // between here and the check, so the descriptor number cannot have been reused.
  bus->reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "dropping the bus leaves its descriptor open";
}

TEST(RealBusChild, UnacknowledgedTransferThenTheBusCarriesOn) {
  REALBUS_CHILD_ONLY();
  auto bus = led::open_i2c_device(7);
  ASSERT_TRUE(bus.has_value()) << bus.error().display();
  const std::string nak = std::string("i2c error: I2C_RDWR ioctl failed: ") + std::strerror(ENXIO);
  // A chip does answer at 0x68; this transfer fails because the scenario tells adapter 7 to fail
  // its transfer number 0. The next one fails for another reason, as 0x23 has no chip, but both
  // must report ENXIO.
  auto refused = (*bus)->write(0x68, Bytes{0x10, 0x01});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), nak);
  auto absent = (*bus)->write_read(0x23, Bytes{0x00}, 1);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().display(), nak);
  // The same bytes as the refused write. Reading 0x01 back from register 0x10 shows that the
  // earlier failures did not leave the bus unusable.
  EXPECT_TRUE((*bus)->write(0x68, Bytes{0x10, 0x01}));
  EXPECT_EQ((*bus)->write_read(0x68, Bytes{0x10}, 1), Bytes{0x01});
}

TEST(RealBusChild, EachOperationIsOneCallOfItsMessages) {
  REALBUS_CHILD_ONLY();
  auto bus = led::open_i2c_device(7);
  ASSERT_TRUE(bus.has_value()) << bus.error().display();
  EXPECT_TRUE((*bus)->write(0x68, Bytes{0x10, 0x0a, 0x0b, 0x0c}));
  // The write started at register 0x10, so 0x0a, 0x0b and 0x0c went to 0x10, 0x11 and 0x12. Two
  // bytes from 0x11 are therefore 0x0b and 0x0c.
  EXPECT_EQ((*bus)->write_read(0x68, Bytes{0x11}, 2), (Bytes{0x0b, 0x0c}));
  EXPECT_EQ((*bus)->read(0x68, 0), Bytes{});
  // A plain read names no register. Three zeros mean it covered none of the registers 0x10 to 0x12
  // filled above.
  EXPECT_EQ((*bus)->read(0x68, 3), (Bytes{0x00, 0x00, 0x00}));
}

TEST(RealBusChild, SmallSequence) {
  REALBUS_CHILD_ONLY();
  auto bus = led::open_i2c_device(7);
  ASSERT_TRUE(bus.has_value()) << bus.error().display();
  realbus_small_sequence(**bus);
}

TEST(RealBusChild, OpenFailsWithoutAUsableScenario) {
  REALBUS_CHILD_ONLY();
  // Opening twice lets the parent check that the reason is printed once for the process and not
  // once for each attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bus = led::open_i2c_device(7);
    ASSERT_FALSE(bus.has_value());
    EXPECT_EQ(bus.error().display(), "i2c error: open /dev/i2c-7: Input/output error");
  }
}

TEST(RealBus, OpeningNodesOfListedAdaptersOnly) {
  TempDir dir;
  const auto scenario = realbus_scenario(dir, R"({"8": [], "9": []})");
  realbus_expect_passed(realbus_run_child("OpeningNodes", scenario), "OpeningNodes");
}

TEST(RealBus, DescriptorIsCloseOnExec) {
  TempDir dir;
  const auto scenario = realbus_scenario(dir, R"({"8": []})");
  const std::string test = "DescriptorIsReadWriteCloseOnExecAndClosedWithTheBus";
  realbus_expect_passed(realbus_run_child(test, scenario), test);
}

TEST(RealBus, UnacknowledgedTransferThenTheBusCarriesOn) {
  TempDir dir;
  // 104 is 0x68. The list under "fail_transfers" holds positions in the adapter's sequence of
  // transfers, counted from 0, so only the child's first write is hit.
  const auto scenario = realbus_scenario(dir, R"({"7": [{"address": 104, "device": "registers"}]})",
                                         R"(, "fail_transfers": {"7": [0]})");
  const std::string test = "UnacknowledgedTransferThenTheBusCarriesOn";
  realbus_expect_passed(realbus_run_child(test, scenario), test);
  // Refused transfers are recorded too, marked "nak". In "23 w 00 r 1 nak" one combined call to
  // 0x23 writes the byte 00 and asks for one byte back.
  EXPECT_EQ(
      describe(read_transcript_file(dir / "transcript.jsonl", 7)),
      (std::vector<std::string>{"68 w 10 01 nak", "23 w 00 r 1 nak", "68 w 10 01", "68 w 10 r 1"}));
}

TEST(RealBus, EachOperationIsOneIoctlOfItsMessages) {
  TempDir dir;
  const auto scenario =
      realbus_scenario(dir, R"({"7": [{"address": 104, "device": "registers"}]})");
  const std::string test = "EachOperationIsOneCallOfItsMessages";
  realbus_expect_passed(realbus_run_child(test, scenario), test);
  // One transcript line per ioctl: the combined read is one call of two
  // messages, and the empty read one read message (an empty write would have
  // been refused).
  EXPECT_EQ(
      read_transcript_file(dir / "transcript.jsonl", 7),
      (std::vector<Transfer>{write_of(0x68, {0x10, 0x0a, 0x0b, 0x0c}),
                             write_read_of(0x68, {0x11}, 2), read_of(0x68, 0), read_of(0x68, 3)}));
}

TEST(RealBus, SameTranscriptAsTheInProcessBus) {
  TempDir dir;
  const auto scenario = realbus_scenario(dir, kRealBusTwoChips);
  realbus_expect_passed(realbus_run_child("SmallSequence", scenario), "SmallSequence");

  auto in_process = parse_scenario(read_text(scenario));
  ASSERT_TRUE(in_process.has_value()) << in_process.error();
  // Holding the adapter here keeps its transcript readable after the temporary bus on the next
  // line is gone.
  auto adapter = in_process->adapters.at(7);
  realbus_small_sequence(*make_bus(adapter));
  const auto expected = adapter->transcript();
  // Two empty transcripts would compare equal, so the number of transfers is pinned first.
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(describe(read_transcript_file(dir / "transcript.jsonl", 7)), describe(expected));
  EXPECT_EQ(read_transcript_file(dir / "transcript.jsonl", 7), expected);
}

TEST(RealBus, WithoutAUsableScenarioEveryOpenFailsAndOneLineSaysWhy) {
  TempDir dir;
  write_text(dir / "broken.json", R"({"adapters": {"7": [)");
  const struct {
    std::optional<std::filesystem::path> scenario;
    std::string says;
  } cases[] = {
      {std::nullopt, "fake_i2c: FAKE_I2C_SCENARIO is not set"},
      {dir / "absent.json", "fake_i2c: cannot read the scenario " + (dir / "absent.json").string() +
                                ": No such file or directory"},
      {dir / "broken.json",
       "fake_i2c: bad scenario " + (dir / "broken.json").string() + ": scenario is not valid JSON"},
  };
  for (const auto& c : cases) {
    const auto child = realbus_run_child("OpenFailsWithoutAUsableScenario", c.scenario);
    realbus_expect_passed(child, "OpenFailsWithoutAUsableScenario");
    EXPECT_NE(child.err.find(c.says), std::string::npos) << child.err;
    // Counts the prefix that starts each of the library's messages, moving one character on after
    // each hit. The child makes two failing opens, so a count of 1 shows that the second one
    // stayed quiet.
    std::size_t lines = 0;
    for (auto at = child.err.find("fake_i2c: "); at != std::string::npos;
         at = child.err.find("fake_i2c: ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << child.err;
  }
}

}  // namespace
}  // namespace velmora::testing::i2c
