/*
 * Runs the crash-loop check without a marker file and then with one: it returns true both times,
 * silently at first and then with a warning that carries the marker's path.
 */
#include "modules/selfupdate.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/log.hpp"

namespace velmora::update {
namespace {

TEST(CrashLoopRollback, AlwaysGoesOnAndReportsAMarkerItCannotHandle) {
  velmora::testing::TempDir dir;
  const auto marker = dir / "rozozav-update.json";
  {
    // This capture ends with its block, so the later one sees only the second call's events.
    log::CaptureLogs logs;
    EXPECT_TRUE(rollback_crash_looping_update(marker));
    EXPECT_TRUE(logs.events().empty());
  }
  velmora::testing::write_text(marker, R"({"state":"fresh","version":"v","updated_at_ms":1})");
  log::CaptureLogs logs;
  EXPECT_TRUE(rollback_crash_looping_update(marker));
  auto event =
      logs.find("update marker present but crash-loop rollback is not handled in this build");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, log::Level::Warn);
  ASSERT_NE(event->field("path"), nullptr);
  EXPECT_EQ(*event->field("path"), marker.string());
}

}  // namespace
}  // namespace velmora::update
