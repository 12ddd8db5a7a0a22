#include "modules/cache/watch.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace velmora::cache {
namespace {

using namespace std::chrono_literals;

class HubWrites : public ::testing::Test {
 protected:
  HubWriteRegistry registry_{[this] { return now_; }};
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(HubWrites, ANameStaysSuppressedWhileWrittenAndTwoSecondsAfterTheLastWriter) {
  const std::set<std::string> batch = {"models--org--name"};
  EXPECT_FALSE(registry_.hub_write_suppressed(batch));
  std::optional<HubWriteGuard> first = registry_.register_hub_write("org/name");
  std::optional<HubWriteGuard> second = registry_.register_hub_write("org/name");
  EXPECT_EQ(first->name(), "models--org--name");

  first.reset();
  now_ += 1h;
  EXPECT_TRUE(registry_.hub_write_suppressed(batch)) << "one writer left";

  second.reset();
  now_ += 1999ms;
  EXPECT_TRUE(registry_.hub_write_suppressed(batch));
  now_ += 1ms;
  EXPECT_FALSE(registry_.hub_write_suppressed(batch));
}

TEST_F(HubWrites, EveryNameOfANonEmptyBatchMustBeCovered) {
  HubWriteGuard a = registry_.register_hub_write("org/a");
  { HubWriteGuard b = registry_.register_hub_write("org/b"); }
  EXPECT_TRUE(registry_.hub_write_suppressed({"models--org--a", "models--org--b"}));
  EXPECT_FALSE(registry_.hub_write_suppressed({"models--org--a", "models--org--c"}));
  EXPECT_FALSE(registry_.hub_write_suppressed({}));
}

TEST_F(HubWrites, ANewWriterEndsTheQuietPeriodAndAMovedGuardReleasesOnce) {
  const std::set<std::string> batch = {"models--org--name"};
  { HubWriteGuard done = registry_.register_hub_write("org/name"); }
  std::optional<HubWriteGuard> again = registry_.register_hub_write("org/name");
  now_ += 10s;
  EXPECT_TRUE(registry_.hub_write_suppressed(batch));

  HubWriteGuard moved = std::move(*again);
  again.reset();
  EXPECT_TRUE(registry_.hub_write_suppressed(batch)) << "the moved-from guard released it";
  { HubWriteGuard sink = std::move(moved); }
  now_ += 2s;
  EXPECT_FALSE(registry_.hub_write_suppressed(batch));
}

}  // namespace
}  // namespace velmora::cache
