/*
 * Checks two helpers that work on parsed JSON: one walks an array with a cursor the caller keeps
 * and hands out the strings, the other reads a port that may be null. Each input is parsed from
 * literal text first, and a failed parse ends the test before the helper is called.
 */
#include "util/json_walk.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora::json {
namespace {

TEST(JsonWalk, StringElementsSkipEverythingElse) {
  auto items = parse(R"(["a", 1, null, {"b": "c"}, ["d"], "b"])");
  ASSERT_TRUE(items.has_value());
  const Value::Array& array = *items->if_array();
  std::size_t cursor = 0;
  EXPECT_EQ(next_string_element(array, cursor), "a");
  EXPECT_EQ(next_string_element(array, cursor), "b");
  EXPECT_EQ(next_string_element(array, cursor), std::nullopt);
  EXPECT_EQ(next_string_element(array, cursor), std::nullopt);
  // The array has 6 elements, and the fourth call finds nothing left, so it must neither move the
  // cursor past 6 nor return anything but nullopt.
  EXPECT_EQ(cursor, array.size());
}

TEST(JsonWalk, OptionalPortTakesNullOrAnIntegerInRange) {
  struct Case {
    const char* json;
    // In the null row nullopt is the expected result; in the error rows it is a filler that is not
    // compared.
    std::optional<std::uint16_t> port;
    const char* error;  // nullptr: read
  };
  const Case cases[] = {
      {"null", std::nullopt, nullptr},
      {"0", 0, nullptr},
      {"80", 80, nullptr},
      {"65535", 65535, nullptr},
      {"65536", std::nullopt, "invalid value: integer `65536`, expected u16"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u16"},
      {"80.5", std::nullopt, "invalid type: floating point `80.5`, expected u16"},
      {"80.0", std::nullopt, "invalid type: floating point `80.0`, expected u16"},
      {"\"80\"", std::nullopt, "invalid type: string \"80\", expected u16"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected u16"},
      {"[80]", std::nullopt, "invalid type: sequence, expected u16"},
      {"{}", std::nullopt, "invalid type: map, expected u16"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    auto port = read_optional_port(*value);
    if (c.error == nullptr) {
      ASSERT_TRUE(port.has_value()) << c.json;
      // The outer layer of port tells whether the read worked, the inner one whether a port was
      // given, so null yields a filled outer and an empty inner value.
      EXPECT_EQ(*port, c.port) << c.json;
    } else {
      ASSERT_FALSE(port.has_value()) << c.json;
      EXPECT_EQ(port.error().message, c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace velmora::json
