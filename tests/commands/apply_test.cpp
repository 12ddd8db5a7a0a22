#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

ProcessResult apply_with(const fs::path& manifest) {
  ProcessOptions options;
  options.env["VLMR_MANIFEST_PATH"] = manifest.string();
  return run_worker({"apply"}, options);
}

TEST(ApplyCommand, ReportsWhyThereIsNothingToApplyAndNeverWritesTheManifest) {
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: no file
    const char* err;
  };
  const Case cases[] = {
      {"no manifest", nullptr,
       "[worker] config: cannot read manifest: No such file or directory (os error 2)\n"},
      {"unreadable manifest", R"({"image":"reg/app:1"})",
       "[worker] config: cannot read manifest: missing field `dataRoot` at line 1 column 21\n"},
      {"worker node", R"({"image":"","dataRoot":"/d"})",
       "[worker] config: manifest declares no app container — this is a worker node, nothing to "
       "apply\n"},
      {"blank image", R"({"image":" \t ","dataRoot":"/d"})",
       "[worker] config: manifest declares no app container — this is a worker node, nothing to "
       "apply\n"},
      {"app container", R"({"image":"reg/app:1","mode":"controller","dataRoot":"/d"})",
       "[worker] config: app-container apply is not available in this build\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path manifest = dir / "manifest.json";
    if (c.manifest != nullptr) write_text(manifest, c.manifest);
    auto r = apply_with(manifest);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.manifest != nullptr) EXPECT_EQ(read_text(manifest), c.manifest) << c.name;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, c.manifest != nullptr ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace velmora::testing
