/*
 * Checks the marker file that records when an image reference was last used: where it lies, what
 * it holds, and that a failed recording stays silent. The tests find the marker through
 * image_use_marker_path, the same data folder and reference giving the same file.
 */
#include "modules/appcontainer/image_use.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(ImageUseMarker, IsNamedByTheReferenceHashBelowTheDataFolder) {
  EXPECT_EQ(image_use_marker_path("/var/lib/w", ""),
            fs::path("/var/lib/w/image-use/cbf29ce484222325"));
  EXPECT_EQ(image_use_marker_path("/d", "a"), fs::path("/d/image-use/af63dc4c8601ec8c"));
  // The tag is part of what is hashed, so two tags of one image have separate markers.
  EXPECT_NE(image_use_marker_path("/d", "reg/x:1"), image_use_marker_path("/d", "reg/x:2"));
}

TEST(ImageUseMarker, RecordingWritesTheReferenceAndRefreshesItsTime) {
  TempDir dir;
  const fs::path data = dir / "state" / "worker";
  const fs::path marker = image_use_marker_path(data, "reg.example/team/engine:v1");
  record_image_use(data, "reg.example/team/engine:v1");
  ASSERT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(testing::read_text(marker), "reg.example/team/engine:v1");

  // Backdating by 72 hours makes the refresh visible; the new time must then lie within about an
  // hour of now.
  const auto old = fs::file_time_type::clock::now() - 72h;
  fs::last_write_time(marker, old);
  record_image_use(data, "reg.example/team/engine:v1");
  EXPECT_GT(fs::last_write_time(marker), old + 71h);
  EXPECT_EQ(testing::read_text(marker), "reg.example/team/engine:v1");
}

TEST(ImageUseMarker, AFolderThatCannotBeMadeIsIgnored) {
  TempDir dir;
  // A regular file stands where the data folder should be, so no directory can be made below it.
  testing::write_text(dir / "file", "x");
  EXPECT_NO_THROW(record_image_use(dir / "file", "reg/x:1"));
  EXPECT_FALSE(fs::exists(image_use_marker_path(dir / "file", "reg/x:1")));
}

}  // namespace
}  // namespace velmora::docker
