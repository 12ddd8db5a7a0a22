#include <gtest/gtest.h>
#include <stdlib.h>

#include "config.hpp"

namespace velmora::core {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(EnvPort, ParsesOnlyPlainDecimalPortsElseTheDefault) {
  struct Case {
    const char* value;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"8001", 8001}, {"+8001", 8001}, {"0", 0},        {"65535", 65535}, {"65536", 77},
      {"70000", 77},  {"-1", 77},      {" 8001", 77},   {"8001 ", 77},    {"", 77},
      {"++1", 77},    {"+", 77},       {"0x10", 77},    {"00080", 80},    {nullptr, 77},
      {"99999999999999999999", 77},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VLMR_TEST_PORT", c.value);
    EXPECT_EQ(env_port("VLMR_TEST_PORT", 77), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(EnvString, EmptyAndInvalidTextAreAbsentOtherValuesUnchanged) {
  {
    ScopedEnv env("VLMR_TEST_TEXT", "");
    EXPECT_EQ(env_string("VLMR_TEST_TEXT"), std::nullopt);
  }
  {
    ScopedEnv env("VLMR_TEST_TEXT", "\xff\xfe");
    EXPECT_EQ(env_string("VLMR_TEST_TEXT"), std::nullopt);
  }
  {
    ScopedEnv env("VLMR_TEST_TEXT", "  spaced  ");
    EXPECT_EQ(env_string("VLMR_TEST_TEXT"), "  spaced  ");
  }
  EXPECT_EQ(env_string("VLMR_TEST_TEXT_UNSET"), std::nullopt);
}

TEST(InstanceToken, UsesTheStartTimeFieldAfterTheCommandName) {
  // Field 22 of the whole line; the command name holds ") " to trip naive splitting.
  std::string stat =
      "4242 (evil) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  EXPECT_EQ(instance_token_from(4242, stat, 5), "4242:987654");
  EXPECT_EQ(instance_token_from(4242, std::string_view("4242 (x) S 1 2"), 5), "4242:5");
  EXPECT_EQ(instance_token_from(4242, std::nullopt, 123), "4242:123");
  EXPECT_NE(instance_token_from(7, "7 (w) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 100 1", 0),
            instance_token_from(7, "7 (w) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 200 1", 0));
}

TEST(InstanceToken, IsStableWithinTheProcess) {
  const auto& token = process_instance_token();
  EXPECT_TRUE(token.starts_with(std::to_string(::getpid()) + ":"));
  EXPECT_EQ(&token, &process_instance_token());
}

TEST(UpdatePublicKey, IsAMinisignPublicKey) {
  auto key = update_public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 56u);
  EXPECT_TRUE(key->starts_with("RW"));
}

}  // namespace
}  // namespace velmora::core
