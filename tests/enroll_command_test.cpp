// The `enroll` subcommand of the executable, end to end against the test controller program.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class EnrollCommand : public ::testing::Test {
 protected:
  ProcessResult enroll(std::vector<std::string> args, std::optional<std::string> input,
                       const fs::path& identity) const {
    args.insert(args.begin(), "enroll");
    ProcessOptions options;
    options.env["VLMR_IDENTITY_DIR"] = identity.string();
    options.env["VLMR_MACHINE_ID_FILE"] = (tmp_ / "machine-id").string();
    options.env["SPDLOG_LEVEL"] = "info";
    options.env["VLMR_LOG_FORMAT"] = std::nullopt;
    options.stdin_text = std::move(input);
    return run_worker(args, options);
  }

  std::string enrolled_line(const fs::path& identity) const {
    return "[worker] enrolled. Identity persisted under " + identity.string() +
           ". Start the daemon with `gpu-velmora-worker`.\n";
  }

  TempDir tmp_;
  TestController controller_{tmp_ / "controller"};
};

TEST_F(EnrollCommand, EnrollsOnceThenKeepsTheIdentity) {
  const fs::path identity = tmp_ / "id";
  const std::string token = controller_.token();
  auto first =
      enroll({"--controller", controller_.url(), "--token-stdin"}, "  " + token + " \n", identity);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "[worker] enrolling against " + controller_.url() + " ...\n" + enrolled_line(identity));
  EXPECT_EQ(mode_of(identity), 0700u);
  for (const char* name : {"key.pem", "cert.pem", "identity.json"}) {
    EXPECT_EQ(mode_of(identity / name), 0600u) << name;
  }
  EXPECT_TRUE(fs::exists(identity / "ca.pem"));
  EXPECT_EQ(mode_of(identity / "ca.pem") & 0600u, 0600u);
  const auto requests = controller_.requests("/enroll");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>())["token"], token);
  const std::string identity_json = read_text(identity / "identity.json");
  EXPECT_NE(identity_json.find("\"controller_url\": \"wss://127.0.0.1:" +
                               std::to_string(controller_.port()) + "/ws/worker\""),
            std::string::npos)
      << identity_json;

  // Enrolled: nothing is asked of the controller and the identity stays as it is.
  const std::string key = read_text(identity / "key.pem");
  auto again = enroll({"--controller", controller_.url(), "--token-stdin"}, token, identity);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("already enrolled; keeping the persisted identity"), std::string::npos)
      << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(controller_.requests().size(), 1u);
  EXPECT_EQ(read_text(identity / "key.pem"), key);

  // Keys and tokens never reach the output.
  for (const ProcessResult* r : {&first, &again}) {
    EXPECT_EQ(r->out.find(token.substr(10)), std::string::npos);
    EXPECT_EQ(r->err.find(token.substr(10)), std::string::npos);
    EXPECT_EQ(r->err.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(r->err.find("CERTIFICATE REQUEST"), std::string::npos);
  }
}

TEST_F(EnrollCommand, ControllerInOneArgumentAndTokenOption) {
  const fs::path identity = tmp_ / "id";
  auto result = enroll({"--controller=" + controller_.url(), "--token", controller_.token()},
                       std::nullopt, identity);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(enrolled_line(identity))) << result.out;
  EXPECT_TRUE(fs::exists(identity / "identity.json"));
}

TEST_F(EnrollCommand, UsageErrors) {
  const fs::path enrolled = tmp_ / "enrolled";
  ASSERT_EQ(enroll({"--controller", controller_.url(), "--token", controller_.token()},
                   std::nullopt, enrolled)
                .status,
            0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    fs::path identity;
    std::string err;  // the last line of standard error
  };
  const std::string url = controller_.url();
  const std::vector<Case> cases = {
      {"no controller",
       {"--token-stdin"},
       controller_.token(),
       tmp_ / "a",
       "[worker] config: enroll needs --controller wss://host:port\n"},
      {"no controller, already enrolled",
       {"--token-stdin"},
       controller_.token(),
       enrolled,
       "[worker] config: enroll needs --controller wss://host:port\n"},
      {"empty standard input",
       {"--controller", url, "--token-stdin"},
       "",
       tmp_ / "b",
       "[worker] config: enroll needs --token-stdin (or --token for interactive "
       "compatibility)\n"},
      {"blank standard input",
       {"--controller", url, "--token-stdin"},
       " \n\t",
       tmp_ / "b",
       "[worker] config: enroll needs --token-stdin (or --token for interactive "
       "compatibility)\n"},
      {"closed standard input",
       {"--controller", url, "--token-stdin"},
       std::nullopt,
       tmp_ / "b",
       "[worker] config: enroll needs --token-stdin (or --token for interactive "
       "compatibility)\n"},
      {"no token at all",
       {"--controller", url},
       std::nullopt,
       tmp_ / "b",
       "[worker] config: enroll needs --token-stdin (or --token for interactive "
       "compatibility)\n"},
      {"standard input not UTF-8",
       {"--controller", url, "--token-stdin"},
       "vl_enroll_\xff",
       tmp_ / "b",
       "[worker] io: stream did not contain valid UTF-8\n"},
      {"controller URL with a path",
       {"--controller", url + "/api", "--token-stdin"},
       controller_.token(),
       tmp_ / "b",
       "[worker] config: controller URL " + url +
           "/api carries a path (/api) — expected authority only (scheme://host:port; the "
           "worker adds /ws/worker itself)\n"},
      {"malformed token",
       {"--controller", url, "--token-stdin"},
       "vl_enroll_abc",
       tmp_ / "b",
       "[worker] enrollment token malformed: wrong length\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = enroll(c.args, c.input, c.identity);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with(c.err)) << result.err;
    EXPECT_FALSE(fs::exists(c.identity / "identity.json") && c.identity != enrolled);
  }
  EXPECT_EQ(controller_.requests("/enroll").size(), 1u);
}

TEST_F(EnrollCommand, ControllerRefusalLeavesNoIdentity) {
  controller_.set_script(
      json{{"routes", {{"/enroll", json::array({{{"status", 403}, {"body", "token revoked"}}})}}}});
  const fs::path identity = tmp_ / "id";
  auto result =
      enroll({"--controller", controller_.url(), "--token-stdin"}, controller_.token(), identity);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("[worker] enroll HTTP 403: token revoked\n")) << result.err;
  EXPECT_EQ(result.out, "[worker] enrolling against " + controller_.url() + " ...\n");
  EXPECT_FALSE(fs::exists(identity / "identity.json"));
  EXPECT_FALSE(fs::exists(identity / "key.pem"));
}

}  // namespace
}  // namespace velmora::testing
