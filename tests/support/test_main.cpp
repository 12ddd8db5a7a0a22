// The main of every test program. Before any test runs, the process moves into a mount namespace
// of its own, where the paths the worker fixes for the whole node (its node lock under /run/lock,
// its update marker under /var/lib/gpu-velmora) are empty file systems of this process alone. So
// two test processes, of one build tree or of two checkouts, never take each other's node lock or
// read each other's marker, and none of them touches the machine's own. /sys/bus is empty too: a
// worker under test finds no PCI device or I2C adapter of the machine it runs on, so what it
// reports does not depend on that machine, and it never writes to a real board's lighting
// controller. Tests that need such devices put simulated ones there themselves.
//
// Processes a test starts inherit the namespace, and a test program started again by a test (to
// run in a namespace of its own, or as a stand-in worker) keeps the one it was given: the variable
// below says the paths are already private.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char* kPrivateMark = "VLMR_TEST_PRIVATE_NODE_PATHS";
constexpr const char* kNodePaths[] = {"/run/lock", "/var/lib/gpu-velmora"};

// An empty string when the paths are private; else why not.
std::string make_node_paths_private() {
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  // Nothing mounted here may reach the machine's namespace, nor the other way round.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make / private: ") + std::strerror(errno);
  }
  for (const char* path : kNodePaths) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::string("create ") + path + ": " + ec.message();
    if (::mount("vlmr-test", path, "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
      return std::string("mount tmpfs on ") + path + ": " + std::strerror(errno);
    }
  }
  if (::mount("vlmr-test", "/sys/bus", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "size=4k,mode=0755") != 0) {
    return std::string("mount tmpfs on /sys/bus: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kPrivateMark) == nullptr) {
    const std::string why = make_node_paths_private();
    if (why.empty()) {
      ::setenv(kPrivateMark, "1", 1);
    } else {
      // Without root (or CAP_SYS_ADMIN) the tests still run; those that start the worker then
      // share the machine's node paths and must not run beside each other.
      std::fprintf(stderr, "test main: node paths stay shared (%s)\n", why.c_str());
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
