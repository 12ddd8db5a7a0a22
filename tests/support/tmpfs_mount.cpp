#include "support/tmpfs_mount.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

constexpr const char* kTmpfsChildVar = "VLMR_TEST_TMPFS_DIR";
// The child's shell exits with this when the mount itself fails.
constexpr int kTmpfsMountFailed = 77;

// run_process starts a program by its path.
std::optional<std::string> tmpfs_find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(dirs.substr(0, colon))) / name;
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::filesystem::path> tmpfs_of_this_child() {
  const char* dir = std::getenv(kTmpfsChildVar);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  struct statfs info {};
  if (::statfs(dir, &info) != 0 || info.f_type != TMPFS_MAGIC) return std::nullopt;
  return std::filesystem::path(dir);
}

TmpfsRun run_current_test_on_tmpfs(const std::string& size) {
  TmpfsRun run;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) {
    run.output = "run_current_test_on_tmpfs called outside a test";
    return run;
  }
  if (std::getenv(kTmpfsChildVar) != nullptr) {
    // The child itself got here: its directory is no tmpfs. Starting another child would repeat
    // that without end.
    run.output = std::string(kTmpfsChildVar) + " is set but names no tmpfs";
    return run;
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    run.output = "cannot find this test binary: " + ec.message();
    return run;
  }
  const std::optional<std::string> unshare = tmpfs_find_program("unshare");
  if (!unshare) {
    run.unavailable = true;
    run.output = "util-linux unshare is not on PATH";
    return run;
  }
  TempDir mount_point;
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // "$0".. are the arguments after the script: no quoting of paths inside the script itself.
  const std::string script = "mount -t tmpfs -o \"size=$1\" vlmr-test \"$2\" || exit " +
                             std::to_string(kTmpfsMountFailed) +
                             "; exec \"$0\" \"$3\" --gtest_color=no";
  ProcessOptions options;
  options.env[kTmpfsChildVar] = mount_point.path().string();
  options.timeout_seconds = 300;
  const ProcessResult result =
      run_process({*unshare, "-m", "--propagation", "private", "/bin/sh", "-c", script,
                   self.string(), size, mount_point.path().string(), filter},
                  options);
  run.output = result.out + result.err;
  // unshare reports its own failure (no permission for a namespace) with status 1 and its
  // name at the start of the message.
  const bool unshare_failed = result.status == 1 && result.err.starts_with("unshare:");
  if (result.status == kTmpfsMountFailed || unshare_failed) {
    run.unavailable = true;
    return run;
  }
  run.passed = result.status == 0 && result.out.find("[  PASSED  ] 1 test") != std::string::npos;
  return run;
}

}  // namespace velmora::testing
