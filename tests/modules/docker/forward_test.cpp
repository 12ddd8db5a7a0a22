#include "modules/docker/forward.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/echo_http.hpp"
#include "modules/docker/docker.hpp"
#include "support/module_kit.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::EchoHttp;
using testing::ModuleKit;
using testing::NginxPeer;
using testing::ScopedEnv;

// ---- the target check and the allowed list -------------------------------------------------

TEST(ForwardTargets, ParsesTheAllowedList) {
  struct Case {
    const char* list;
    std::vector<ForwardTarget> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"Engine-Host", {{"engine-host", std::nullopt}}},
      {" engine-host:8000 , other ", {{"engine-host", 8000}, {"other", std::nullopt}}},
      {"[FD00::1],[fd00:0::2]:9000", {{"fd00::1", std::nullopt}, {"fd00::2", 9000}}},
      {"fd00::3", {{"fd00::3", std::nullopt}}},
      // Entries that are none of the forms are skipped, the rest kept.
      {"a:notaport,b:70000,[fd00::1,[fd00::1]x,[nothost]:1,:80,c", {{"c", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(parse_forward_targets(c.list), c.want);
  }
}

TEST(ForwardTargets, ChecksLoopbackListedAndLinkLocalTargets) {
  const std::vector<ForwardTarget> allowed = parse_forward_targets(
      "engine-host:8000,any-port-host,169.254.169.254,[fe80::1],[fd00::5]:81,10.0.0.7");
  const std::string not_allowed = " is not allowed — add it to VLMR_HTTP_FORWARD_ALLOWED_HOSTS";
  struct Case {
    const char* url;
    std::string error;  // empty: allowed; else a part of the refusal
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/x", ""},
      {"https://127.200.3.4/", ""},
      {"http://LOCALHOST:8000/", ""},
      {"http://[::1]:9/", ""},
      {"http://engine-host:8000/v1/models", ""},
      {"http://ENGINE-HOST:8000/", ""},
      {"http://engine-host:8001/", "http_forward: host engine-host" + not_allowed},
      {"http://engine-host/", "host engine-host is not allowed"},  // port 80
      {"http://any-port-host:1234/", ""},
      {"https://any-port-host/", ""},
      {"http://[fd00::5]:81/", ""},
      {"http://[FD00:0::5]:81/", ""},
      {"http://[fd00::5]:82/", "host fd00::5 is not allowed"},
      {"http://10.0.0.7:5/", ""},
      {"http://10.0.0.8/", "host 10.0.0.8 is not allowed"},
      // Link-local is never a target, listed or not, however it is spelt.
      {"http://169.254.169.254/latest",
       "http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"http://2852039166/", "link-local address 169.254.169.254"},
      {"http://0xa9.254.169.254/", "link-local address 169.254.169.254"},
      {"http://[fe80::1]/", "link-local address fe80::1 is never"},
      {"http://[FE80::1%25eth0]/", "link-local address fe80::1 is never"},
      {"http://[::ffff:169.254.169.254]/", "link-local address ::ffff:169.254.169.254"},
      // A user part does not change the host that is checked.
      {"http://127.0.0.1:80@169.254.169.254/", "link-local address 169.254.169.254"},
      {"ftp://127.0.0.1/f", "http_forward: scheme ftp is not allowed (http/https only)"},
      {"file:///etc/passwd", "http_forward: scheme file is not allowed"},
      {"http://127.0.0.1:99999/", "http_forward: invalid URL http://127.0.0.1:99999/: "},
      {"not a url", "http_forward: invalid URL not a url: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = check_forward_target(c.url, allowed);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
    }
  }
}

TEST(ForwardTargets, HealthCheckUrlKeepsTheJoinButStaysOnLoopback) {
  struct Case {
    std::uint16_t port;
    const char* path;
    std::string want;  // the URL, or a part of the refusal
    bool ok;
  };
  const Case cases[] = {
      {8000, "/health", "http://127.0.0.1:8000/health", true},
      {8000, "", "http://127.0.0.1:8000/", true},
      // No separator is added: "0/health" after port 800 names port 8000.
      {800, "0/health", "http://127.0.0.1:8000/health", true},
      {8000, "health", "health check URL http://127.0.0.1:8000health: ", false},
      {8000, "@169.254.169.254/x",
       "health check URL http://127.0.0.1:8000@169.254.169.254/x does not lead to 127.0.0.1",
       false},
      {8000, ".evil.example/x", "health check URL http://127.0.0.1:8000.evil.example/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = health_check_url(c.port, c.path);
    ASSERT_EQ(url.has_value(), c.ok) << (url ? *url : url.error());
    if (c.ok) {
      EXPECT_EQ(*url, c.want);
    } else {
      EXPECT_TRUE(url.error().starts_with(c.want)) << url.error();
    }
  }
}

TEST(ForwardTargets, RequestPiecesAreTokensAndVisibleText) {
  EXPECT_TRUE(check_method("GET"));
  EXPECT_TRUE(check_method("M-SEARCH"));
  for (const char* bad : {"", "GE T", "GET\r\n", "(GET)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(check_method(bad).error(), "method: invalid HTTP method");
  }
  EXPECT_TRUE(check_header("X-Api-Key", "a b\tc"));
  EXPECT_TRUE(check_header("Accept", ""));
  EXPECT_EQ(check_header("X Bad", "v").error(), "header name X Bad: invalid HTTP header name");
  EXPECT_EQ(check_header("", "v").error(), "header name : invalid HTTP header name");
  EXPECT_EQ(check_header("X-Split", "a\r\nInjected: 1").error(),
            "header value X-Split: failed to parse header value");
}

// ---- the commands through the dispatch, against nginx and the echo server --------------------

std::string forward_error_of(const json::OJson& reply) {
  return reply.value("error", std::string());
}

// The docker module in the process runtime, where both commands run without any engine.
struct ForwardKit {
  explicit ForwardKit(DockerOptions options = fast()) {
    ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "process");
    kit.host().provide(std::make_shared<DockerOptions>(std::move(options)));
    kit.context()->docker_socket = kit.dir() / "no-engine.sock";
    kit.contribute();
  }

  static DockerOptions fast() {
    DockerOptions options;
    options.health = HealthTiming{1000ms, 50ms};
    return options;
  }

  json::OJson run(std::string type, const nlohmann::json& payload) {
    ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "process");
    return kit.command_text(std::move(type), payload.dump());
  }

  json::OJson forward(const std::string& url, const std::string& method = "GET",
                      nlohmann::json extra = nlohmann::json::object()) {
    extra["url"] = url;
    extra["method"] = method;
    return run("cmd:http_forward", extra);
  }

  ModuleKit kit;
};

class ForwardCommands : public ::testing::Test {
 protected:
  void SetUp() override { VLMR_REQUIRE_NGINX(nginx()); }
  static NginxPeer& nginx() { return NginxPeer::instance(); }
};

TEST_F(ForwardCommands, ForwardsToNginxWhateverTheProxyEnvironmentSays) {
  struct Case {
    std::string url;
    int status = 200;           // 0: the command fails
    std::string body_or_error;  // the body (a prefix of it), or a part of the error
    std::size_t body_size = 0;  // checked when not 0
  };
  const std::string away = "http://engine-host.invalid:8000/x";
  const Case cases[] = {
      {nginx().url("/ok"), 200, "ok\n"},
      {"http://LOCALHOST:" + std::to_string(nginx().port()) + "/ok", 200, "ok\n"},
      {nginx().url("/unavailable"), 503, "<html>"},
      {nginx().url("/r5"), 200, "ok\n"},
      {nginx().url("/r6"), 0,
       "http_forward: error following redirect for url (" + nginx().url("/ok") +
           "): http_forward: more than 5 redirects"},
      {nginx().url("/away"), 0,
       "http_forward: error following redirect for url (" + away +
           "): redirect refused: http_forward: host engine-host.invalid is not allowed — add it"},
      {nginx().url("/metadata"), 0,
       "redirect refused: http_forward: link-local address 169.254.169.254 is never an allowed"},
      {nginx().url("/files/8m"), 200, "the quick brown fox", 8388608},
      {nginx().url("/chunked/8m"), 200, "the quick brown fox", 8388608},
      {nginx().url("/files/8m1"), 0, "http_forward: response body exceeds the 8388608-byte cap"},
      {nginx().url("/chunked/8m1"), 0, "http_forward: response body exceeds the 8388608-byte cap"},
      {"http://127.0.0.1:1/", 0, "http_forward: Couldn't connect to server: "},
  };
  // A proxy that is not there: a request that went through it would fail.
  for (const bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "with proxy variables" : "without proxy variables");
    const char* proxy = proxied ? "http://127.0.0.1:9" : nullptr;
    ScopedEnv http_proxy("http_proxy", proxy);
    ScopedEnv https_proxy("https_proxy", proxy);
    ScopedEnv all_proxy("ALL_PROXY", proxy);
    ScopedEnv upper_http_proxy("HTTP_PROXY", proxy);
    ForwardKit forward;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      const json::OJson reply = forward.forward(c.url);
      if (c.status == 0) {
        EXPECT_FALSE(reply.value("success", true));
        EXPECT_NE(forward_error_of(reply).find(c.body_or_error), std::string::npos)
            << forward_error_of(reply);
        continue;
      }
      ASSERT_TRUE(reply.value("success", false)) << forward_error_of(reply);
      const json::OJson& data = reply["data"];
      EXPECT_EQ(data["status"], c.status);
      const std::string body = data["body"].get<std::string>();
      EXPECT_TRUE(body.starts_with(c.body_or_error)) << body.substr(0, 100);
      if (c.body_size != 0) {
        EXPECT_EQ(body.size(), c.body_size);
      }
      EXPECT_EQ(data["headers"]["server"].get<std::string>().substr(0, 5), "nginx");
    }
  }
  // Each hop was a request of its own, checked before it was sent.
  EXPECT_EQ(nginx().requests("GET /r6 302"), 2u);
  EXPECT_EQ(nginx().requests("GET /r1 302"), 4u);  // from /r5 and from /r6, twice each
}

TEST_F(ForwardCommands, ReturnsTheFinalAnswersHeaders) {
  ForwardKit forward;
  const json::OJson reply = forward.forward(nginx().url("/headers"));
  ASSERT_TRUE(reply.value("success", false)) << forward_error_of(reply);
  const json::OJson& data = reply["data"];
  EXPECT_EQ(data.begin().key(), "status");
  EXPECT_EQ(data["body"], "headers\n");
  const json::OJson& headers = data["headers"];
  EXPECT_EQ(headers["x-multi"], "two");  // the last of a repeated header
  EXPECT_EQ(headers["content-type"], "text/plain");
  EXPECT_EQ(headers["content-length"], "8");
  EXPECT_FALSE(headers.contains("x-text")) << headers.dump();  // not visible ASCII
  for (const auto& [name, value] : headers.items()) EXPECT_EQ(name, util::to_lower_ascii(name));
}

TEST_F(ForwardCommands, RefusesTargetsAndRequestPiecesAsBadPayload) {
  ScopedEnv allowed("VLMR_HTTP_FORWARD_ALLOWED_HOSTS", "169.254.169.254, engine-host:8000");
  ForwardKit forward;
  struct Case {
    std::string url;
    std::string method;
    nlohmann::json headers;
    std::string error;
  };
  const std::string ok = nginx().url("/ok");
  const Case cases[] = {
      {"http://169.254.169.254/latest/meta-data",
       "GET",
       {},
       "bad payload: http_forward: link-local address 169.254.169.254 is never an allowed "
       "target"},
      {"http://engine-host:8001/", "GET", {}, "bad payload: http_forward: host engine-host is not"},
      {"ftp://127.0.0.1/x",
       "GET",
       {},
       "bad payload: http_forward: scheme ftp is not allowed (http/https only)"},
      {ok, "GE T", {}, "bad payload: method: invalid HTTP method"},
      {ok, "GET", {{"X Bad", "1"}}, "bad payload: header name X Bad: invalid HTTP header name"},
      {ok,
       "GET",
       {{"X-Split", "a\r\nHost: evil"}},
       "bad payload: header value X-Split: failed to parse header value"},
      {ok, "GET", {{"X-Num", 7}}, "bad payload: invalid type: integer `7`"},
  };
  const std::size_t before = nginx().access_log().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method);
    nlohmann::json extra = nlohmann::json::object();
    if (!c.headers.empty()) extra["headers"] = c.headers;
    const json::OJson reply = forward.forward(c.url, c.method, extra);
    EXPECT_EQ(forward_error_of(reply).substr(0, c.error.size()), c.error)
        << forward_error_of(reply);
  }
  EXPECT_EQ(nginx().access_log().size(), before);  // nothing was sent
}

TEST(ForwardToEcho, SendsTheBodyOnlyForPostPutAndPatch) {
  EchoHttp echo;
  ForwardKit forward;
  struct Case {
    const char* method;
    bool sent;
  };
  const Case cases[] = {{"POST", true},    {"PUT", true},      {"PATCH", true}, {"GET", false},
                        {"DELETE", false}, {"OPTIONS", false}, {"post", false}};
  const std::string body = "{\"prompt\":\"hi\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const json::OJson reply =
        forward.forward(echo.url("/v1/echo"), c.method,
                        {{"body", body}, {"headers", {{"X-Probe", c.method}, {"Accept", ""}}}});
    ASSERT_TRUE(reply.value("success", false)) << forward_error_of(reply);
    EXPECT_EQ(reply["data"]["body"], c.sent ? body : "");
    const testing::EchoedRequest seen = echo.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/v1/echo");
    EXPECT_EQ(seen.headers.at("x-probe"), c.method);
    EXPECT_EQ(seen.headers.at("accept"), "");  // an empty value is sent empty, not dropped
    EXPECT_EQ(seen.body, c.sent ? body : "");
    // Nothing the caller did not ask for: no invented content type, no "100-continue" wait.
    EXPECT_FALSE(seen.headers.contains("content-type"));
    EXPECT_FALSE(seen.headers.contains("expect"));
    if (!c.sent) {
      EXPECT_FALSE(seen.headers.contains("content-length"));
      EXPECT_FALSE(seen.headers.contains("transfer-encoding"));
    }
  }
}

TEST(ForwardToEcho, AnAbandonedForwardClosesItsConnectionAtOnce) {
  EchoHttp echo;
  echo.hold = true;
  DockerOptions options = ForwardKit::fast();
  options.timeout_of = [](std::string_view) -> std::optional<std::chrono::milliseconds> {
    return 300ms;
  };
  ForwardKit forward(options);
  const auto started = std::chrono::steady_clock::now();
  const json::OJson reply = forward.forward(echo.url("/slow"));
  EXPECT_EQ(forward_error_of(reply), "cmd:http_forward exceeded worker timeout of 300ms");
  EXPECT_EQ(echo.requests().size(), 1u);
  // The transfer stopped with the command, not at its own 300 s limit.
  EXPECT_TRUE(testing::eventually([&] { return echo.open_connections() == 0; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(ForwardCommands, HealthCheckPollsUntilSuccessOrItsDeadline) {
  ForwardKit forward;
  const std::uint16_t port = nginx().port();
  auto health = [&](std::uint16_t p, const std::string& path, int timeout_ms) {
    return forward.run("cmd:health_check",
                       {{"port", p}, {"path", path}, {"timeoutMs", timeout_ms}});
  };

  // nginx logs a request after answering it: counts are taken once the log has caught up.
  const std::size_t oks_at_start = nginx().requests("GET /ok 200");
  json::OJson reply = health(port, "/ok", 1000);
  ASSERT_TRUE(reply.value("success", false)) << forward_error_of(reply);
  EXPECT_TRUE(reply["data"].is_null());

  // Redirects are followed while they stay on 127.0.0.1; one that leaves is a failed poll.
  reply = health(port, "/r3", 1000);
  EXPECT_TRUE(reply.value("success", false)) << forward_error_of(reply);
  reply = health(port, "/away", 200);
  EXPECT_EQ(forward_error_of(reply),
            "health check on port " + std::to_string(port) + "/away timed out after 200ms");

  // The path joins the port as written: port/10 and its last digit before "/ok" reach nginx.
  const std::size_t oks = nginx().requests_reaching("GET /ok 200", oks_at_start + 2);
  reply = health(port / 10, std::to_string(port % 10) + "/ok", 1000);
  EXPECT_TRUE(reply.value("success", false)) << forward_error_of(reply);
  EXPECT_EQ(nginx().requests_reaching("GET /ok 200", oks + 1), oks + 1);

  const std::size_t failures = nginx().requests("GET /unavailable 503");
  reply = health(port, "/unavailable", 400);
  EXPECT_EQ(forward_error_of(reply),
            "health check on port " + std::to_string(port) + "/unavailable timed out after 400ms");
  EXPECT_GE(nginx().requests("GET /unavailable 503"), failures + 2);

  // Nothing listens: every poll fails until the deadline.
  reply = health(1, "/", 200);
  EXPECT_EQ(forward_error_of(reply), "health check on port 1/ timed out after 200ms");
}

TEST_F(ForwardCommands, HealthCheckRefusesAPathThatLeavesLoopbackAtOnce) {
  ForwardKit forward;
  const std::string port = std::to_string(nginx().port());
  const auto started = std::chrono::steady_clock::now();
  const json::OJson reply = forward.run(
      "cmd:health_check",
      {{"port", nginx().port()}, {"path", "@169.254.169.254/latest"}, {"timeoutMs", 60000}});
  EXPECT_EQ(forward_error_of(reply), "bad payload: health check URL http://127.0.0.1:" + port +
                                         "@169.254.169.254/latest does not lead to 127.0.0.1 (host "
                                         "169.254.169.254, with user information)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ForwardCommands, HealthCheckPollsEveryFiveSecondsByDefault) {
  ForwardKit forward(DockerOptions{});
  const std::size_t before = nginx().requests("GET /unavailable 503");
  const auto started = std::chrono::steady_clock::now();
  const json::OJson reply =
      forward.run("cmd:health_check",
                  {{"port", nginx().port()}, {"path", "/unavailable"}, {"timeoutMs", 3000}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(forward_error_of(reply), "health check on port " + std::to_string(nginx().port()) +
                                         "/unavailable timed out after 3000ms");
  // A poll at once, none during the 5 s pause, one after it: then the deadline has passed.
  EXPECT_EQ(nginx().requests_reaching("GET /unavailable 503", before + 2), before + 2);
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace velmora::docker
