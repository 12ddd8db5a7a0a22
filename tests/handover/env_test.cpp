/*
 * Runs a table of four environment texts through read_handover_env and compares the outcome with
 * an expected HandoverEnv or with nothing. The ScopedEnv objects live for one loop pass, so the
 * call sees just the values of its own row.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "handover.hpp"
#include "support/test_support.hpp"

namespace velmora::update {
namespace {

using testing::ScopedEnv;

struct EnvCase {
  const char* name;
  // An unset variable is written as nullopt, which is not the same input as an empty text. The
  // table has rows for both, and both must give no result.
  std::optional<std::string> generation;
  std::optional<std::string> token;
  std::optional<std::string> port;
  std::optional<std::string> pid;
  std::optional<HandoverEnv> expected;
};

// The numbers are read more strictly than the texts: a leading plus passes, but a blank on either
// side does not. The pid limit is 4294967295, so 4294967296 is refused, and 0 is refused for both
// numbers.
TEST(ReadHandoverEnv, TrimsTheTextsAndParsesTheNumbersWhole) {
  const EnvCase cases[] = {
      {"valid", "gen-3", "tok", "8300", "4242", HandoverEnv{"gen-3", "tok", 8300, 4242}},
      {"texts trimmed", " \tgen-3\n", "\u00a0tok ", "8300", "4242",
       HandoverEnv{"gen-3", "tok", 8300, 4242}},
      {"pid with plus", "g", "t", "8300", "+4242", HandoverEnv{"g", "t", 8300, 4242}},
      {"port with plus", "g", "t", "+8300", "1", HandoverEnv{"g", "t", 8300, 1}},
      {"largest pid", "g", "t", "1", "4294967295", HandoverEnv{"g", "t", 1, 4294967295u}},
      {"blank generation", "   ", "t", "8300", "1", std::nullopt},
      {"empty token", "g", "", "8300", "1", std::nullopt},
      {"port 0", "g", "t", "0", "1", std::nullopt},
      {"pid 0", "g", "t", "8300", "0", std::nullopt},
      {"port with blank", "g", "t", " 8300", "1", std::nullopt},
      {"port with trailing blank", "g", "t", "8300 ", "1", std::nullopt},
      {"pid with blank", "g", "t", "8300", "1 ", std::nullopt},
      {"port too large", "g", "t", "70000", "1", std::nullopt},
      {"pid too large", "g", "t", "8300", "4294967296", std::nullopt},
      {"negative pid", "g", "t", "8300", "-1", std::nullopt},
      {"plus alone", "g", "t", "8300", "+", std::nullopt},
      {"generation unset", std::nullopt, "t", "8300", "1", std::nullopt},
      {"token unset", "g", std::nullopt, "8300", "1", std::nullopt},
      {"port unset", "g", "t", std::nullopt, "1", std::nullopt},
      {"pid unset", "g", "t", "8300", std::nullopt, std::nullopt},
  };
  for (const EnvCase& c : cases) {
    ScopedEnv g("VLMR_HANDOVER_GENERATION", c.generation);
    ScopedEnv t("VLMR_HANDOVER_TOKEN", c.token);
    ScopedEnv p("VLMR_HANDOVER_GATEWAY_PORT", c.port);
    ScopedEnv o("VLMR_HANDOVER_OLD_PID", c.pid);
    // Two empty optionals compare equal, so a refused row passes only when the whole result is
    // empty. One bad value voids the other three.
    EXPECT_EQ(read_handover_env(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora::update
