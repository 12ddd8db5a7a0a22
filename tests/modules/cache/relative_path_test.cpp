/*
 * Pins down which path spellings check_canonical_relative_path accepts, and that its error names
 * the caller's label but not the path itself.
 */
#include "modules/cache/layout.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmora::cache {
namespace {

TEST(CanonicalRelativePath, AcceptsOnlyPlainComponents) {
  const std::string refused[] = {
      "",
      "/a",
      "a//b",
      "a/",
      ".",
      "..",
      "./a",
      "a/./b",
      "a/../b",
      "a/..",
      "a\\b",
      "\\a",
      std::string("a\0b", 3),
  };
  // The last entry is built with an explicit length, as the NUL inside would otherwise end the
  // string after "a".
  for (const std::string& path : refused) {
    auto checked = check_canonical_relative_path(path, "weights manifest file path");
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(),
              "invalid weights manifest file path: expected a canonical relative path")
        << path;
  }
  // Dots are refused only when they make up a whole "." or ".." component, so "..b" and "..."
  // pass.
  for (const char* path : {"a/b.safetensors", "a", ".a/..b/...", "a b/c"}) {
    EXPECT_TRUE(check_canonical_relative_path(path, "x")) << path;
  }
  EXPECT_EQ(check_canonical_relative_path("/", "published model file path").error(),
            "invalid published model file path: expected a canonical relative path");
}

}  // namespace
}  // namespace velmora::cache
