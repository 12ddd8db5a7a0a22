#include <gtest/gtest.h>

#include "modules/led/rgb.hpp"

namespace velmora::led {
namespace {

TEST(ModeLabels, WordsCapitalisedAndHyphensBecomeBlanks) {
  EXPECT_EQ(mode_label("double-flashing"), "Double Flashing");
  EXPECT_EQ(mode_label("external-sync"), "External Sync");
  EXPECT_EQ(mode_label("off"), "Off");
}

}  // namespace
}  // namespace velmora::led
