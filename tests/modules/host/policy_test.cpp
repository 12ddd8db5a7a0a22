/*
 * Fixes the verdicts of the browse policy and the form in which they are written into a reply. A
 * path is denied at or below a system directory, traversable when it is one of a few broad parents
 * that may be looked into but not chosen, and selectable otherwise. The reasons are compared
 * whole, since they are copied into the reply along with the verdict.
 */
#include "modules/host/policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::model_import {
namespace {

constexpr std::string_view kDeeper =
    "Browse to a specific subdirectory before selecting a cache folder.";
constexpr std::string_view kAllowed = "Allowed by the fixed node policy.";

struct Case {
  std::string path;
  BrowseVerdict verdict;
  std::string reason;
};

TEST(BrowseScopePolicy, JudgesPathsByWholeComponents) {
  // Components are what counts: "//usr//./lib" is denied like /usr/lib, while "/etcetera" and
  // "/var/lib/dockerd" merely begin like a denied name. Broad parents are traversable as exact
  // matches, so /home is, but /home/u is selectable. The reason quotes the path as it was given,
  // slashes and dots included, next to the matched directory.
  const std::vector<Case> cases = {
      {"/", BrowseVerdict::kTraversable, std::string(kDeeper)},
      {"//", BrowseVerdict::kTraversable, std::string(kDeeper)},
      {"///", BrowseVerdict::kTraversable, std::string(kDeeper)},
      {"/root", BrowseVerdict::kTraversable, std::string(kDeeper)},
      {"/home", BrowseVerdict::kTraversable, std::string(kDeeper)},
      {"/home/", BrowseVerdict::kTraversable, std::string(kDeeper)},
      {"/var", BrowseVerdict::kTraversable, std::string(kDeeper)},
      {"/etc", BrowseVerdict::kDenied, R"("/etc" is at or under the system directory /etc)"},
      {"/etc/", BrowseVerdict::kDenied, R"("/etc/" is at or under the system directory /etc)"},
      {"/etc/ssl/certs", BrowseVerdict::kDenied,
       R"("/etc/ssl/certs" is at or under the system directory /etc)"},
      {"//usr//./lib", BrowseVerdict::kDenied,
       R"("//usr//./lib" is at or under the system directory /usr)"},
      {"/var/run", BrowseVerdict::kDenied,
       R"("/var/run" is at or under the system directory /var/run)"},
      {"/var/lib/docker/x", BrowseVerdict::kDenied,
       R"("/var/lib/docker/x" is at or under the system directory /var/lib/docker)"},
      {"/var/lib", BrowseVerdict::kSelectable, std::string(kAllowed)},
      {"/var/lib/dockerd", BrowseVerdict::kSelectable, std::string(kAllowed)},
      {"/home/u", BrowseVerdict::kSelectable, std::string(kAllowed)},
      {"/root/.cache/huggingface", BrowseVerdict::kSelectable, std::string(kAllowed)},
      {"/etcetera", BrowseVerdict::kSelectable, std::string(kAllowed)},
      {"/data/etc", BrowseVerdict::kSelectable, std::string(kAllowed)},
      // Not an absolute path, so not the system tree of that name.
      {"etc", BrowseVerdict::kSelectable, std::string(kAllowed)},
  };
  for (const Case& c : cases) {
    const PolicyDecision decision = browse_scope_policy(c.path);
    EXPECT_EQ(decision.verdict, c.verdict) << c.path;
    EXPECT_EQ(decision.reason, c.reason) << c.path;
  }
}

TEST(BrowseScopePolicy, PolicyFieldsAddTheWireVerdictThenTheReason) {
  json::OJson object = {{"name", "x"}};
  policy_fields(object, browse_scope_policy("/proc/1"));
  // The two fields are appended after those already in the object, and the quotes inside the
  // reason are escaped by the JSON writer.
  EXPECT_EQ(object.dump(),
            R"({"name":"x","verdict":"denied","reason":"\"/proc/1\" is at or under the system )"
            R"(directory /proc"})");
  EXPECT_EQ(browse_verdict_wire(BrowseVerdict::kTraversable), "traversable");
  EXPECT_EQ(browse_verdict_wire(BrowseVerdict::kSelectable), "selectable");
}

}  // namespace
}  // namespace velmora::model_import
