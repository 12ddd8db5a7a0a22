/*
 * Pins how companion app names, data folders, root containment, memory sizes and kernel release
 * texts are judged or rendered. The name and folder checks return a result whose error text is
 * compared whole, so a change of wording fails here too. Three of the tests are tables run through
 * one loop, where SCOPED_TRACE names the row that failed. The containment test instead builds real
 * folders and a link in a temporary directory.
 */
#include "modules/host/app_rules.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNameRule = "a companion app container must be named vlmr-app-<slug>";

TEST(AppRules, ContainerNamesNeedThePrefixAndASlug) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // One or two leading slashes are tolerated. The prefix itself is case-sensitive, must begin the
  // name and needs something after it, so "/vlmr-app-" fails although its prefix is right.
  const std::vector<Case> cases = {
      {"vlmr-app-wiki", true},
      {"/vlmr-app-wiki", true},
      {"//vlmr-app-x", true},
      {"vlmr-app-", false},
      {"/vlmr-app-", false},
      {"app-x", false},
      {"", false},
      {"VLMR-APP-wiki", false},
      {"x-vlmr-app-wiki", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_app_container_name(c.name);
    if (c.accepted) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), "refusing to launch " + c.name + ": " + std::string(kNameRule));
    }
  }
  // The explicit lengths keep the embedded NUL; from the bare literal the first name would end as
  // the acceptable "vlmr-app-wiki".
  for (const std::string& name :
       {std::string("vlmr-app-wiki\0x", 15), std::string("\0vlmr-app-x", 12)}) {
    EXPECT_EQ(check_app_container_name(name).error(),
              "refusing to launch an app container whose name contains a NUL byte");
  }
}

TEST(AppRules, DataSubdirsLieStrictlyBelowTheAppsFolder) {
  const std::string canonical = "invalid dataSubdir: expected a canonical relative path";
  struct Case {
    std::string value;
    std::optional<std::string> refusal;
  };
  // Canonical form is judged before the folder: "apps/" is refused for its trailing slash, while
  // "apps" is well formed but not below apps/. "appsx/y" shows that the first component must match
  // whole.
  const std::vector<Case> cases = {
      {"apps/x", std::nullopt},
      {"apps/x/y", std::nullopt},
      {"apps", "invalid dataSubdir apps: expected a path under apps/"},
      {"apps/", canonical},
      {"/apps/x", canonical},
      {"apps/../x", canonical},
      {"apps/./x", canonical},
      {"apps\\x", canonical},
      {std::string("apps/x\0y", 8), canonical},
      {"apps/x/", canonical},
      {"", canonical},
      {"data/x", "invalid dataSubdir data/x: expected a path under apps/"},
      {"appsx/y", "invalid dataSubdir appsx/y: expected a path under apps/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto checked = check_app_data_subdir(c.value);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.refusal);
    }
  }
}

TEST(AppRules, UnderRootComparesCanonicalComponents) {
  testing::TempDir dir;
  fs::create_directories(dir / "real" / "apps" / "wiki");
  fs::create_directories(dir / "real" / "apps2");
  // The root is given through this link and the candidates by their real place, so they match only
  // once the root is resolved.
  fs::create_directory_symlink(dir / "real", dir / "data");
  const fs::path real = fs::canonical(dir / "real");

  EXPECT_TRUE(is_under_root(real / "apps", dir / "data" / "apps"));
  EXPECT_TRUE(is_under_root(real / "apps" / "wiki", dir / "data" / "apps"));
  EXPECT_TRUE(is_under_root(real / "apps" / "wiki", dir / "data" / "apps/"));
  EXPECT_FALSE(is_under_root(real / "apps2", dir / "data" / "apps"));
  EXPECT_FALSE(is_under_root(real, dir / "data" / "apps"));
  EXPECT_FALSE(is_under_root(real / "apps", dir / "data" / "missing"));
}

TEST(AppRules, FormatsGibibytesWithOneDecimal) {
  EXPECT_EQ(format_gib(1610612736), "1.5 GiB");
  EXPECT_EQ(format_gib(0), "0.0 GiB");
  EXPECT_EQ(format_gib(13207024435ULL), "12.3 GiB");
  // The exact quotient is a hair below 17179869184, so rounding to one decimal carries it up.
  EXPECT_EQ(format_gib(UINT64_MAX), "17179869184.0 GiB");
}

TEST(AppRules, ParsesTheKernelMajorAndMinor) {
  struct Case {
    std::string text;
    std::optional<KernelVersion> version;
  };
  // The major number is required and must fit 32 bits: 4294967295 passes, 4294967296 does not. A
  // minor that is missing, not a number or too large becomes 0 instead of refusing the text.
  const std::vector<Case> cases = {
      {"6.8.0-45-generic", KernelVersion{6, 8}},
      {"5.15", KernelVersion{5, 15}},
      {"6", KernelVersion{6, 0}},
      {"6..2", KernelVersion{6, 0}},
      {"  6.7.12\n", KernelVersion{6, 7}},
      {"6.99999999999", KernelVersion{6, 0}},
      {"6-rc1", KernelVersion{6, 0}},
      {"linux-6.8", std::nullopt},
      {"", std::nullopt},
      {".8", std::nullopt},
      {"4294967296.1", std::nullopt},
      {"4294967295.1", KernelVersion{4294967295U, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_kernel_version(c.text), c.version);
  }
}

}  // namespace
}  // namespace velmora::host
