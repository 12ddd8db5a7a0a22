/*
 * Checks how a host path offered as a bind-mount source is resolved and then judged. The resolver
 * has three outcomes: nothing for a blank path, a refusal carrying the I/O error when the path
 * cannot be resolved, and otherwise the canonical path. bind_verdict passes that result straight
 * to the policy check, so the tests see the two steps as a bind would. The last test starts from
 * ready-made refusals and checks which command error each one turns into.
 */
#include "modules/appcontainer/host_paths.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::docker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Flattens the policy's answer to one string, so that a test compares "allowed" and a refusal text
// in the same way.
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
  // The blanks around the path are trimmed before it is resolved: the message names the bare path.
  EXPECT_EQ(bind_verdict(" " + missing + " "),
            "refusing to bind-mount " + missing +
                ": cannot resolve path (No such file or directory (os error 2))");

  // The outer optional says whether a path was given at all, the inner result whether it resolved.
  // Both are asserted before the error behind them is read.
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

  // "cache/sub/../" resolves to the cache folder itself, trailing slash included.
  EXPECT_EQ(bind_verdict((cache / "sub" / "..").string() + "/"), "allowed");
  const auto resolution = resolve_allowed_host_path((cache / "sub" / "..").string());
  ASSERT_TRUE(resolution && *resolution);
  // Compared with the canonical form, since the temporary folder may itself lie behind a link.
  EXPECT_EQ(**resolution, fs::canonical(cache));
}

// A refusal is the command's plain failure with the bind's text; only a path that could not be
// resolved for another reason than its absence is a file-system error of the node.
TEST(HostPathBind, RefusalsBecomeCommandErrors) {
  struct Case {
    HostPathRefusal refusal;
    core::ModuleError::Kind kind;
    std::string text;
  };
  // The first refusal has no I/O error, so its text is passed on as it is. The other two leave the
  // text empty and get it built from the path and the errno: ENOENT (2) stays a plain failure,
  // EACCES (13) becomes Other.
  const std::vector<Case> cases = {
      {{"/etc", std::nullopt, "at or under /etc"},
       core::ModuleError::Kind::Failed,
       "at or under /etc"},
      {{"/gone", util::IoError::from_errno({}, ENOENT), {}},
       core::ModuleError::Kind::Failed,
       "refusing to bind-mount /gone: cannot resolve path (No such file or directory (os error "
       "2))"},
      {{"/locked/x", util::IoError::from_errno({}, EACCES), {}},
       core::ModuleError::Kind::Other,
       "refusing to bind-mount /locked/x: cannot resolve path (Permission denied (os error 13))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.path);
    const core::ModuleError error = host_path_command_error(c.refusal);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.to_string(), c.text);
  }
}

}  // namespace
}  // namespace velmora::docker
