/*
 * Tests the checks that decide whether this worker may change GPU settings through NVML. The
 * lowest layer reads one field from a proc status file, the next judges the user id from it, and
 * the last combines user id, capabilities and GPU count into one reason for refusal, or none. Each
 * function takes the status path as an argument, so the tests can feed it written files.
 */
#include "gpu/write_access.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/scripted_gpu.hpp"
#include "support/test_support.hpp"

namespace velmora::gpu {
namespace {

TEST(ProcStatus, FieldsAreTheRestOfTheFirstMatchingLineTrimmed) {
  testing::TempDir dir;
  const auto status = dir / "status";
  // Two Uid lines show that the first one wins, and the empty CapEff line shows that a field
  // without a value gives an empty string, while a missing field gives nullopt.
  testing::write_text(status, "Name:\tworker \nUid:\t1000\t0\t0\t0\nUid:\t0\t0\t0\t0\nCapEff:\t\n");
  EXPECT_EQ(read_proc_status_field("Name:", status), "worker");
  EXPECT_EQ(read_proc_status_field("Uid:", status), "1000\t0\t0\t0");
  EXPECT_EQ(read_proc_status_field("CapEff:", status), "");
  EXPECT_EQ(read_proc_status_field("CapPrm:", status), std::nullopt);
  EXPECT_EQ(read_proc_status_field("Name:", dir / "missing"), std::nullopt);
  // The real file of this process has the lines the checks need.
  EXPECT_TRUE(read_proc_status_field("Uid:"));
  EXPECT_TRUE(read_proc_status_field("CapEff:"));
}

TEST(ProcStatus, OnlyTheEffectiveUidDecidesRoot) {
  struct Case {
    const char* uid_line;
    bool root;
  };
  // The Uid line holds the real, effective, saved and filesystem ids in that order, so only the
  // second value matters. It must be exactly 0: the text 00 is refused, and so is a line too short
  // to have a second value.
  const Case cases[] = {
      {"Uid:\t0\t0\t0\t0", true},
      {"Uid:\t1000\t0\t1000\t1000", true},
      {"Uid:\t0\t1000\t0\t0", false},
      {"Uid:\t0\t00\t0\t0", false},
      {"Uid:\t0", false},
      {"Gid:\t0\t0\t0\t0", false},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid_line);
    testing::write_text(dir / "status", std::string(c.uid_line) + "\n");
    EXPECT_EQ(effective_uid_is_root(dir / "status"), c.root);
  }
  EXPECT_FALSE(effective_uid_is_root(dir / "missing"));
}

TEST(NvmlWriteBlocker, ChecksRootThenSysAdminThenTheGpus) {
  const std::string no_admin =
      "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
  struct Case {
    const char* status;
    GpuBackend::Result<std::uint32_t> count;
    std::optional<std::string> blocker;
  };
  // CAP_SYS_ADMIN is bit 21, mask 0x200000. The value 200000 has only that bit and passes, while
  // 1fffff has all 21 bits below it and fails. A CapEff that is missing or not hex counts as
  // lacking the capability. The row with uid 1000 has full capabilities, so its refusal comes from
  // the root check.
  const Case cases[] = {
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0000003fffffffff\n", 2, std::nullopt},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0000000000200000\n", 1, std::nullopt},
      {"Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000003fffffffff\n", 2,
       "the worker is not running as root"},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0000000000000000\n", 2, no_admin},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t00000000001fffff\n", 2, no_admin},
      {"Uid:\t0\t0\t0\t0\nCapEff:\tzz\n", 2, no_admin},
      {"Uid:\t0\t0\t0\t0\n", 2, no_admin},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0000003fffffffff\n", std::unexpected(std::string("boom")),
       "NVML is unavailable: boom"},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0000003fffffffff\n", 0, "no NVML-capable GPU on this node"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testing::write_text(dir / "status", c.status);
    testing::ScriptedGpuBackend gpu;
    // The count may be an error, whose text ends up in the blocker, or zero, which is a refusal of
    // its own.
    gpu.set_count(c.count);
    EXPECT_EQ(nvml_write_blocker(gpu, dir / "status"), c.blocker);
  }
}

}  // namespace
}  // namespace velmora::gpu
