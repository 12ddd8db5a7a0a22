#include "modules/appcontainer/host_paths.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::docker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string bind_verdict(std::string_view path) {
  const auto checked = check_bind_mount_source(resolve_allowed_host_path(path));
  return checked ? "allowed" : checked.error();
}

TEST(HostPathBind, BlankAndUnresolvablePathsAreRefused) {
  TempDir dir;
  const std::string missing = (dir / "missing").string();
  for (std::string_view blank : {"", "  \t\n"}) {
    EXPECT_FALSE(resolve_allowed_host_path(blank).has_value());
    EXPECT_EQ(bind_verdict(blank), "refusing an empty bind-mount source");
  }
  EXPECT_EQ(bind_verdict(" " + missing + " "),
            "refusing to bind-mount " + missing +
                ": cannot resolve path (No such file or directory (os error 2))");

  const auto resolution = resolve_allowed_host_path(missing);
  ASSERT_TRUE(resolution.has_value());
  ASSERT_FALSE(resolution->has_value());
  ASSERT_TRUE(resolution->error().unresolved.has_value());
  EXPECT_TRUE(resolution->error().unresolved->is_not_found());
}

TEST(HostPathBind, PolicyJudgesTheCanonicalPath) {
  TempDir dir;
  const fs::path cache = dir / "cache";
  fs::create_directories(cache / "sub");
  fs::create_directory_symlink("/etc", dir / "to-etc");

  EXPECT_EQ(bind_verdict("/etc"), R"("/etc" is at or under the system directory /etc)");
  // A link or ".." that leads into a system tree is judged where it leads.
  EXPECT_EQ(bind_verdict((dir / "to-etc").string()),
            R"("/etc" is at or under the system directory /etc)");
  EXPECT_EQ(bind_verdict("/usr/../etc/ssl"),
            R"("/etc/ssl" is at or under the system directory /etc)");
  EXPECT_EQ(bind_verdict("/home"),
            "Browse to a specific subdirectory before selecting a cache folder.");

  EXPECT_EQ(bind_verdict((cache / "sub" / "..").string() + "/"), "allowed");
  const auto resolution = resolve_allowed_host_path((cache / "sub" / "..").string());
  ASSERT_TRUE(resolution && *resolution);
  EXPECT_EQ(**resolution, fs::canonical(cache));
}

}  // namespace
}  // namespace velmora::docker
