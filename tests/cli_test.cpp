/*
 * Drives the worker's command line mostly from the outside: each test starts the executable with
 * some arguments and compares exit status, standard output and standard error, byte for byte where
 * the text is fixed. Expected values that change with the build are taken from the `--build-info`
 * output itself or from `sha256sum` run on the executable. The last test starts no process and
 * calls the option parser directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "cli.hpp"
#include "commands/commands.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

TEST(BuildInfoFlag, PrintsOneCompactLineWithTheSevenKeysInOrder) {
  auto r = run_worker({"--build-info"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(r.out.find(' '), std::string::npos);

  // ordered_json keeps the keys in the order printed; plain nlohmann::json would sort them and the
  // order check below would prove nothing.
  auto v = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty",
                                            "artifactSha256", "protocolRevision"}));
  EXPECT_TRUE(
      std::regex_match(v["buildId"].get<std::string>(), std::regex("[0-9]{14}-[0-9a-f]{40}")));
  // Position 15 is just past the 14 digits and the dash, so the id must end in the full commit
  // hash.
  EXPECT_EQ(v["buildId"].get<std::string>().substr(15), v["commit"].get<std::string>());
  EXPECT_TRUE(std::regex_match(v["builtAt"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  EXPECT_TRUE(v["dirty"].is_boolean());
  EXPECT_EQ(v["protocolRevision"],
            "82a46fb3cc34cb2c76939f29d5a81ba0964328e652181ef6594378ecdb1421ca");
  EXPECT_TRUE(v["buildProfile"] == "release" || v["buildProfile"] == "debug");

  auto sum = run_process({"/usr/bin/sha256sum", worker_exe()});
  ASSERT_EQ(sum.status, 0);
  // sha256sum prints the 64 hex digits first, then the file name, which is cut off here.
  EXPECT_EQ(v["artifactSha256"].get<std::string>(), sum.out.substr(0, 64));
}

TEST(VersionFlag, InformationalFlagsWinAnywhereOnTheLine) {
  auto info = run_worker({"--build-info"});
  ASSERT_EQ(info.status, 0);
  auto build_id = nlohmann::json::parse(info.out)["buildId"].get<std::string>();
  const std::string version_line = "gpu-velmora-worker " + build_id + "\n";

  struct Case {
    std::vector<std::string> args;
    bool expect_build_info;
  };
  // The mixed rows fix the precedence: `--version` beats a refused flag and an unknown subcommand,
  // and `--build-info` beats `--version` even when it comes second.
  const Case cases[] = {
      {{"--version"}, false},
      {{"-V"}, false},
      {{"run", "--no-verify", "--version"}, false},
      {{"frob", "-V"}, false},
      {{"--version", "--build-info"}, true},
      {{"enroll", "--insecure", "--build-info"}, true},
  };
  for (const auto& c : cases) {
    auto r = run_worker(c.args);
    EXPECT_EQ(r.status, 0) << c.args.front();
    EXPECT_EQ(r.err, "");
    if (c.expect_build_info) {
      EXPECT_EQ(nlohmann::json::parse(r.out)["buildId"], build_id);
    } else {
      EXPECT_EQ(r.out, version_line);
    }
  }
}

TEST(RefusedFlags, EachIsRefusedWithItsNameAndExitOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"run", "--no-verify"},
      {"--insecure"},
      {"enroll", "--allow-plaintext"},
      {"frob", "--no-verify"},  // refused before the subcommand is looked at
  };
  for (const auto& args : cases) {
    // Ends up as the last argument starting with `--`; each row must hold only one such flag,
    // because the message names it.
    std::string flag;
    for (const auto& a : args) {
      if (a.starts_with("--")) flag = a;
    }
    auto r = run_worker(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[worker] refused: " + flag +
                         " does not exist. The worker↔controller channel is always wss+mTLS with "
                         "an SPKI-pinned CA — there is no degraded mode (D11).\n");
  }
}

TEST(Subcommands, UnknownSubcommandIsNamedWithTheExpectedList) {
  // `--help` gets no special treatment, and `Run` shows that subcommand names are case-sensitive.
  for (std::string sub : {"frob", "--help", "Run"}) {
    auto r = run_worker({sub});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[worker] unknown subcommand '" + sub +
                         "' (expected: enroll | apply | install-manifest | run)\n");
  }
}

TEST(Runtime, InvalidWorkerThreadCountStopsAtStart) {
  // The variable is checked even for `--version`. The value " 3" rules out a lenient parse that
  // skips leading blanks, as strtol does.
  for (std::string bad : {"0", "abc", "-2", " 3"}) {
    auto r = run_worker({"--version"}, {.env = {{"VLMR_WORKER_THREADS", bad}}});
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("VLMR_WORKER_THREADS"), std::string::npos) << r.err;
  }
  auto ok = run_worker({"--version"}, {.env = {{"VLMR_WORKER_THREADS", "2"}}});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST(Runtime, ClosedStandardInputDoesNotBreakTheCommandLine) {
  auto r = run_worker({"--version"}, {.stdin_text = std::nullopt});
  EXPECT_EQ(r.status, 0);
}

TEST(OptionValue, TakesTheFollowingArgumentOrTheEqualsForm) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> expected;
  };
  // `--controllers=x` guards against a bare prefix match. `--controller=` yields an empty string,
  // which is a present value and differs from the nullopt of an option that is absent or has
  // nothing after it.
  const Case cases[] = {
      {{"enroll", "--controller", "wss://a:1"}, "wss://a:1"},
      {{"enroll", "--controller=wss://b:2"}, "wss://b:2"},
      {{"enroll", "--controller"}, std::nullopt},
      {{"--controller=x", "--controller", "y"}, "y"},  // the separate form is looked for first
      {{"--controllers=x"}, std::nullopt},
      {{"--controller="}, ""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::option_value(c.args, "--controller"), c.expected);
  }
}

}  // namespace
}  // namespace velmora::testing
