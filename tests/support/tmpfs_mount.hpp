// A real, size-limited tmpfs for tests that need a file system with a known amount of free space
// (disk reservations, folder probes, imports that must run out of room).
//
// Mounting needs a mount namespace of its own, so that nothing leaks into the machine's mounts
// and the tmpfs disappears with the process however it ends. The test therefore runs itself a
// second time: run_current_test_on_tmpfs starts this test binary again, filtered to the current
// test, under `unshare -m --propagation private`, after mounting a fresh tmpfs of the given size
// on a temporary directory. In that child, tmpfs_of_this_child() returns the mount point; in the
// test's own process it returns none. Typical use:
//
//   TEST(Suite, Case) {
//     if (auto dir = testing::tmpfs_of_this_child()) {
//       ...the assertions that need the tmpfs, on *dir...
//       return;
//     }
//     const testing::TmpfsRun run = testing::run_current_test_on_tmpfs("1536m");
//     if (run.unavailable) GTEST_SKIP() << run.output;
//     EXPECT_TRUE(run.passed) << run.output;
//   }
//
// The child reports through its exit status (gtest's own: non-zero when an assertion failed);
// its output is handed back for the failure message. Needs root (or CAP_SYS_ADMIN) and util-linux
// `unshare`; without them the run is reported unavailable, never failed. Call from the test's
// main thread; the child inherits the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::testing {

// The tmpfs mount point when this process is the child run_current_test_on_tmpfs started (and
// the directory is really a tmpfs); none otherwise.
std::optional<std::filesystem::path> tmpfs_of_this_child();

struct TmpfsRun {
  bool unavailable = false;  // no private mount namespace or no tmpfs could be set up here
  bool passed = false;       // the child ran the test and every assertion held
  std::string output;        // the child's standard output and error
};

// Runs the current test again in a child with a tmpfs of `size` (mount's "size=" option, for
// example "1536m") mounted on a fresh temporary directory. Blocks until the child ends.
TmpfsRun run_current_test_on_tmpfs(const std::string& size);

}  // namespace velmora::testing
