/*
 * Checks how the worker's settings are read from environment variables, /proc-style stat text and
 * the node id file. The first tests pin the small readers for ports, text and non-blank text, and
 * the later ones the process token, the update key and the whole worker configuration built on
 * such readers. ScopedEnv sets a variable for the length of a block, so the tests change the
 * environment of the process they run in.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config.hpp"
#include "support/test_support.hpp"

namespace velmora::core {
namespace {

using testing::ScopedEnv;

TEST(EnvPort, ParsesOnlyPlainDecimalPortsElseTheDefault) {
  struct Case {
    const char* value;
    std::uint16_t expected;
  };
  // One leading plus sign and leading zeros are accepted, so "00080" is 80 in decimal, and 0 is a
  // real result, not a sign of failure. Spaces are not trimmed, and 65536, one above the 16-bit
  // range, gives the default of 77 instead of wrapping to 0. The nullptr entry leaves the variable
  // unset.
  const Case cases[] = {
      {"8001", 8001}, {"+8001", 8001}, {"0", 0},      {"65535", 65535},
      {"65536", 77},  {"70000", 77},   {"-1", 77},    {" 8001", 77},
      {"8001 ", 77},  {"", 77},        {"++1", 77},   {"+", 77},
      {"0x10", 77},   {"00080", 80},   {nullptr, 77}, {"99999999999999999999", 77},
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
    // These bytes are not valid UTF-8, and such a value is treated as if the variable were not
    // set.
    ScopedEnv env("VLMR_TEST_TEXT", "\xff\xfe");
    EXPECT_EQ(env_string("VLMR_TEST_TEXT"), std::nullopt);
  }
  {
    ScopedEnv env("VLMR_TEST_TEXT", "  spaced  ");
    EXPECT_EQ(env_string("VLMR_TEST_TEXT"), "  spaced  ");
  }
  EXPECT_EQ(env_string("VLMR_TEST_TEXT_UNSET"), std::nullopt);
}

TEST(EnvNonBlank, Table) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;
  };
  // Blank is judged by Unicode, so the ideographic space U+3000 and the no-break space U+00A0
  // count as well. A value that passes is returned with its outer spaces intact.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {std::string(""), std::nullopt},
      {std::string(" \t\n"), std::nullopt},
      {std::string("\u3000\u00a0"), std::nullopt},
      {std::string("\xff"), std::nullopt},
      {std::string(" sha256:abc "), std::string(" sha256:abc ")},
  };
  for (const Case& c : cases) {
    ScopedEnv env("VLMR_TEST_NON_BLANK", c.value);
    EXPECT_EQ(env_non_blank("VLMR_TEST_NON_BLANK"), c.want) << c.value.value_or("<unset>");
  }
}

TEST(InstanceToken, UsesTheStartTimeFieldAfterTheCommandName) {
  // Field 22 of the whole line; the command name holds ") " to trip naive splitting.
  std::string stat =
      "4242 (evil) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  EXPECT_EQ(instance_token_from(4242, stat, 5), "4242:987654");
  // A line too short to hold field 22, or no line at all, makes the token use the fallback number
  // passed as the last argument.
  EXPECT_EQ(instance_token_from(4242, std::string_view("4242 (x) S 1 2"), 5), "4242:5");
  EXPECT_EQ(instance_token_from(4242, std::nullopt, 123), "4242:123");
  // The same process id with start times 100 and 200 must give different tokens, so a reused id is
  // not mistaken for the earlier process. If parsing failed, both would be "7:0" and this would
  // catch it.
  EXPECT_NE(
      instance_token_from(7, "7 (w) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 100 1", 0),
      instance_token_from(7, "7 (w) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 200 1", 0));
}

TEST(InstanceToken, IsStableWithinTheProcess) {
  const auto& token = process_instance_token();
  EXPECT_TRUE(token.starts_with(std::to_string(::getpid()) + ":"));
  // Compares addresses: the token is made once and the same object is handed out on each call.
  EXPECT_EQ(&token, &process_instance_token());
}

TEST(UpdatePublicKey, NoneUnlessTheBuildEmbedsOne) {
  const std::string key = "RWQ23xIVDWr8Db9Z3g46E++rtUozls3Svu7AGRccePi6YYkXAWJIgOm7";
  EXPECT_EQ(update_public_key_from(key), key);
  EXPECT_EQ(update_public_key_from(""), std::nullopt);
  // Text that is not valid UTF-8 counts as no key at all.
  EXPECT_EQ(update_public_key_from("RW\xff"), std::nullopt);
  // The key this build was configured with: none in a default build.
  const std::string configured = VLMR_TEST_CONFIGURED_PUBKEY;
  EXPECT_EQ(update_public_key(),
            configured.empty() ? std::nullopt : std::optional<std::string>(configured));
}

TEST(WorkerConfig, ControllerUrlsLabelsAndDiscoveryRule) {
  EXPECT_EQ(parse_controller_urls(std::nullopt), std::vector<std::string>{});
  // Entries are split at commas and trimmed, and the empty ones are dropped, so four commas around
  // one address still give a single URL.
  EXPECT_EQ(parse_controller_urls(" , wss://a:8443 ,, "), std::vector<std::string>{"wss://a:8443"});
  EXPECT_EQ(parse_controller_urls("wss://a,wss://b "),
            (std::vector<std::string>{"wss://a", "wss://b"}));

  EXPECT_EQ(parse_node_labels(R"({"rack":"r1","zone":"z"})"),
            (std::map<std::string, std::string>{{"rack", "r1"}, {"zone", "z"}}));
  // A label that is not a string, a JSON value that is not an object and broken JSON all give an
  // empty map, not an error.
  for (const char* bad : {R"({"rack":1})", "[]", "not json", R"("text")"}) {
    EXPECT_TRUE(parse_node_labels(bad).empty()) << bad;
  }
  EXPECT_TRUE(parse_node_labels(std::nullopt).empty());

  // Only the exact text "false" turns discovery off; "FALSE" and "no" leave it on. When the
  // setting is absent, the result is the opposite of the second argument.
  EXPECT_FALSE(discovery_enabled_from("false", false));
  EXPECT_TRUE(discovery_enabled_from("FALSE", true));
  EXPECT_TRUE(discovery_enabled_from("no", true));
  EXPECT_TRUE(discovery_enabled_from(std::nullopt, false));
  EXPECT_FALSE(discovery_enabled_from(std::nullopt, true));
}

TEST(WorkerConfig, ReadFromTheEnvironmentStopsAtARefusedControllerUrl) {
  // The first URL is acceptable and the second is not, which shows that one refused entry fails
  // the whole read and no shortened list is returned.
  ScopedEnv urls("VLMR_CONTROLLER_URLS", "wss://good:8443, bad");
  ScopedEnv node("NODE_ID", "node-1");
  // Not a number, so the health port comes out as the default 8001 below. The empty bind address
  // likewise gives 127.0.0.1.
  ScopedEnv port("VLMR_WORKER_HEALTH_PORT", "health");
  ScopedEnv bind("VLMR_HEALTH_BIND", "");
  std::vector<std::string> checked;
  auto check = [&](std::string_view url) -> std::expected<void, WorkerError> {
    checked.emplace_back(url);
    if (url == "bad") return std::unexpected(WorkerError::config("refused url"));
    return {};
  };
  auto refused = read_worker_config(check);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "config: refused url");

  ScopedEnv good_urls("VLMR_CONTROLLER_URLS", "wss://good:8443");
  auto config = read_worker_config(check);
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->controller_urls, std::vector<std::string>{"wss://good:8443"});
  // Off because a controller URL is configured, in line with the rule tested above for an absent
  // setting.
  EXPECT_FALSE(config->discovery_enabled);
  EXPECT_EQ(config->cluster, "default");
  EXPECT_EQ(config->discovery_port, 48700);
  EXPECT_EQ(config->health_port, 8001);
  EXPECT_EQ(config->health_bind, "127.0.0.1");
  EXPECT_EQ(config->node_id, "node-1");
  EXPECT_FALSE(config->self_enroll_file);
}

TEST(WorkerConfig, NodeIdFile) {
  // A writable array, because mkdtemp replaces the six X characters in place; the array then holds
  // the real path used as HOME below.
  char tmpl[] = "/tmp/vlmr-node-id-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  {
    ScopedEnv home("HOME", tmpl);
    EXPECT_EQ(node_id_file_path(), dir / ".gpu-velmora-node-id");
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(node_id_file_path(), "/tmp/.gpu-velmora-node-id");
  }

  const auto file = dir / ".gpu-velmora-node-id";
  // A file with nothing but whitespace counts as having no id, so a new one is made and stored,
  // which the second call confirms by returning the same value.
  std::ofstream(file) << "  \n";
  const std::string fresh = load_or_create_node_id(file);
  // The form of a random version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(
      fresh, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << fresh;
  EXPECT_EQ(load_or_create_node_id(file), fresh) << "a stored id is kept";
  // A stored id need not be a UUID. The space and newline around it are trimmed and the rest is
  // used as it stands.
  std::ofstream(file) << " kept-id\n";
  EXPECT_EQ(load_or_create_node_id(file), "kept-id");

  // Reached even when a check above fails, since EXPECT does not leave the test. An ASSERT added
  // after the directory is made could skip this and leave it behind.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::core
