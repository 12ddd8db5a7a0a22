#include "modules/docker/engine_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_engine.hpp"
#include "modules/docker/engine_http.hpp"
#include "modules/registry/images.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::EngineReply;
using testing::eventually;
using testing::FakeEngine;
using testing::ScopedEnv;
using testing::TempDir;
using Kind = EngineError::Kind;

class EngineClientTest : public ::testing::Test {
 protected:
  EngineClient client(std::chrono::steady_clock::duration timeout = 10s,
                      std::string version = "1.45") const {
    return EngineClient(engine_.socket(), std::move(version), timeout);
  }
  template <class T>
  T run(util::Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  // Every piece of a stream up to its end, or the first error.
  EngineResult<std::string> drain(EngineResult<EngineStream> stream) {
    if (!stream) return std::unexpected(stream.error());
    std::string body;
    for (;;) {
      auto piece = run(stream->next());
      if (!piece) return std::unexpected(piece.error());
      if (!*piece) return body;
      body += **piece;
    }
  }

  TempDir dir_;
  FakeEngine engine_{dir_ / "docker.sock"};
  util::Runtime rt_{2, 1};
};

TEST_F(EngineClientTest, EveryTargetCarriesTheVersionPrefix) {
  engine_.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
  engine_.on("GET", "/v1.41/_ping", EngineReply::text(200, "OK"));
  engine_.on("GET", "/v1.45/images/json",
             EngineReply::json(200, R"([{"Id":"i","RepoTags":["a:1"]}])"));
  EXPECT_TRUE(run(client().ping()).has_value());
  EXPECT_TRUE(run(client(10s, "1.41").ping()).has_value());
  auto images = run(list_engine_images(client()));
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->entries.size(), 1u);
  EXPECT_EQ(images->entries[0].ref, "a:1");

  const auto seen = engine_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1.45/_ping");
  EXPECT_EQ(seen[1].target, "/v1.41/_ping");
  EXPECT_EQ(seen[2].target, "/v1.45/images/json");
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.host, "docker");
  }
}

TEST_F(EngineClientTest, AnIdReachesTheEngineAsOneSegment) {
  engine_.on("GET", "/v1.45/containers/", EngineReply::json(200, "{}"), /*prefix=*/true);
  struct Case {
    std::string id;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"x?force=1", "x%3Fforce%3D1"},
      {"a/b#c%d", "a%2Fb%23c%25d"},
      {"vlmr-engine_1.2~3", "vlmr-engine_1.2~3"},
      {"4f2a9c0b17de", "4f2a9c0b17de"},
      {"a b\xC3\xA9", "a%20b%C3%A9"},
      {"..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_segment(c.id), c.segment) << c.id;
    auto answer = run(client().request("GET", "/containers/" + path_segment(c.id) + "/json"));
    ASSERT_TRUE(answer.has_value()) << docker_error_text(answer.error());
    EXPECT_EQ(engine_.requests().back().target, "/v1.45/containers/" + c.segment + "/json");
  }
}

TEST_F(EngineClientTest, QueryValuesAreEncodedAndJsonBodiesTyped) {
  engine_.on("POST", "/v1.45/containers/create", EngineReply::json(201, R"({"Id":"abc"})"),
             /*prefix=*/true);
  auto created = run(client().request_json(
      "POST", "/containers/create",
      {{"name", "vlmr engine/1"}, {"filters", R"({"label":["a=b"]})"}}, R"({"Image":"x"})"));
  ASSERT_TRUE(created.has_value()) << docker_error_text(created.error());
  ASSERT_NE(created->find("Id"), nullptr);
  EXPECT_EQ(*created->find("Id")->if_string(), "abc");
  const auto seen = engine_.requests().back();
  EXPECT_EQ(seen.target,
            "/v1.45/containers/create?name=vlmr%20engine%2F1"
            "&filters=%7B%22label%22%3A%5B%22a%3Db%22%5D%7D");
  EXPECT_EQ(seen.body, R"({"Image":"x"})");
  EXPECT_EQ(seen.content_type, "application/json");
}

TEST_F(EngineClientTest, JsonAnswers) {
  engine_.on("POST", "/v1.45/containers/a/start", EngineReply::json(204, ""));
  engine_.on("GET", "/v1.45/containers/a/json", EngineReply::text(200, "not json"));
  auto started = run(client().request_json("POST", "/containers/a/start"));
  ASSERT_TRUE(started.has_value()) << docker_error_text(started.error());
  EXPECT_TRUE(started->is_null());
  auto garbled = run(client().request_json("GET", "/containers/a/json"));
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().kind, Kind::kMalformed);
}

TEST_F(EngineClientTest, ErrorAnswersCarryTheStatusAndTheEnginesMessage) {
  struct Case {
    EngineReply reply;
    int status;
    std::string text;
  };
  const std::string gpu_message = R"(could not select device driver "" with capabilities: [[gpu]])";
  const std::vector<Case> cases = {
      {EngineReply::json(404, R"({"message":"No such container: abc"})"), 404,
       "HTTP 404: No such container: abc"},
      {EngineReply::json(
           500, R"({"message":"could not select device driver \"\" with capabilities: [[gpu]]"})"),
       500, "HTTP 500: " + gpu_message},
      {EngineReply::json(
           400,
           R"({"message":"client version 1.45 is too new. Maximum supported API version is 1.41"})"),
       400, "HTTP 400: client version 1.45 is too new. Maximum supported API version is 1.41"},
      {EngineReply::text(502, "  <html>bad gateway</html>\n"), 502,
       "HTTP 502: <html>bad gateway</html>"},
      {EngineReply::json(400, R"({"message":7})"), 400, R"(HTTP 400: {"message":7})"},
      {EngineReply::json(409, ""), 409, "HTTP 409: Conflict"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = "/containers/c" + std::to_string(i) + "/start";
    engine_.on("POST", "/v1.45" + path, c.reply);
    auto answer = run(client().request("POST", path));
    ASSERT_FALSE(answer.has_value()) << c.text;
    EXPECT_EQ(answer.error().kind, Kind::kAnswer);
    EXPECT_TRUE(answer.error().is_status(c.status)) << c.text;
    EXPECT_EQ(docker_error_text(answer.error()), c.text);
  }
}

TEST_F(EngineClientTest, ALongErrorPageIsCut) {
  engine_.on("GET", "/v1.45/info", EngineReply::text(503, std::string(100000, 'x')));
  auto answer = run(client().request("GET", "/info"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is_status(503));
  EXPECT_GT(answer.error().message.size(), 100u);
  EXPECT_LE(answer.error().message.size(), 1000u);
}

TEST_F(EngineClientTest, AnEngineThatNeverAnswersTimesOutAndLosesTheConnection) {
  engine_.on("GET", "/v1.45/_ping", EngineReply::never_answer());
  engine_.on("GET", "/v1.45/events", EngineReply::never_answer());
  const auto started = std::chrono::steady_clock::now();
  auto pinged = run(client(200ms).ping());
  ASSERT_FALSE(pinged.has_value());
  EXPECT_EQ(pinged.error().kind, Kind::kTimeout);
  EXPECT_EQ(docker_error_text(pinged.error()), "no answer within 200ms");
  auto streamed = run(client(200ms).stream("GET", "/events"));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().kind, Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(engine_.requests().size(), 2u);
  EXPECT_TRUE(eventually([&] { return engine_.open_connections() == 0; }));
}

TEST_F(EngineClientTest, AbortingTheCallerClosesTheConnection) {
  engine_.on("GET", "/v1.45/containers/c/wait", EngineReply::never_answer());
  const EngineClient engine_client = client(kEngineRequestTimeout);
  auto waiting = util::spawn(rt_.executor(), engine_client.request("GET", "/containers/c/wait"));
  ASSERT_TRUE(eventually([&] { return engine_.open_connections() == 1; }));
  waiting.abort();
  EXPECT_TRUE(eventually([&] { return engine_.open_connections() == 0; }, 2s));
  auto joined = rt_.block_on(waiting.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
}

TEST_F(EngineClientTest, StreamedBodiesArriveWholeAndEnd) {
  struct Case {
    std::string name;
    EngineReply reply;
    std::string body;
  };
  // The pauses outlast the client's time-out: only the answer header is bound by it.
  const std::vector<Case> cases = {
      {"chunked", EngineReply::chunked({"one\n", "two\n", "three\n"}, 400ms), "one\ntwo\nthree\n"},
      {"content length",
       EngineReply::raw_bytes(
           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"),
       "hello"},
      {"until the end",
       EngineReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello, world"),
       "hello, world"},
  };
  for (const auto& c : cases) {
    const std::string path = "/containers/" + path_segment(c.name) + "/logs";
    engine_.on("GET", "/v1.45" + path, c.reply, /*prefix=*/true);
    auto stream = run(client(300ms).stream("GET", path, {{"follow", "1"}}));
    ASSERT_TRUE(stream.has_value()) << c.name << ": " << docker_error_text(stream.error());
    EXPECT_EQ(stream->status(), 200) << c.name;
    EXPECT_FALSE(stream->content_type().empty()) << c.name;
    std::string body;
    std::optional<std::string> piece;
    while ((piece = run(stream->next()).value_or(std::nullopt))) body += *piece;
    EXPECT_EQ(body, c.body) << c.name;
    auto after_end = run(stream->next());
    ASSERT_TRUE(after_end.has_value()) << c.name;
    EXPECT_FALSE(after_end->has_value()) << c.name;
  }
  EXPECT_EQ(engine_.requests()[0].target, "/v1.45/containers/chunked/logs?follow=1");
}

TEST_F(EngineClientTest, AStreamRefusedByTheEngineIsAnError) {
  engine_.on("GET", "/v1.45/containers/gone/logs",
             EngineReply::json(404, R"({"message":"No such container: gone"})"), true);
  auto stream = run(client().stream("GET", "/containers/gone/logs"));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(docker_error_text(stream.error()), "HTTP 404: No such container: gone");
}

TEST_F(EngineClientTest, BrokenAnswersAreMalformedForWholeAndStreamedBodies) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string says;  // part of the error message
  };
  const std::vector<Case> cases = {
      {"nothing", "", "without answering"},
      {"garbage", "garbage\r\n\r\n", "not an HTTP answer"},
      {"cut header", "HTTP/1.1 200 OK\r\nContent-Le", "in the answer header"},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "before the answer body"},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "before the answer body"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       "not an HTTP answer"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 68719476736\r\n\r\n", "64 MiB"},
      {"huge header", "HTTP/1.1 200 OK\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
       "header larger"},
  };
  for (const auto& c : cases) {
    const std::string path = "/broken/" + path_segment(c.name);
    engine_.on("GET", "/v1.45" + path, EngineReply::raw_bytes(c.bytes));
    auto whole = run(client().request("GET", path));
    ASSERT_FALSE(whole.has_value()) << c.name;
    EXPECT_EQ(whole.error().kind, Kind::kMalformed) << c.name << ": " << whole.error().message;
    EXPECT_NE(whole.error().message.find(c.says), std::string::npos)
        << c.name << ": " << whole.error().message;

    if (c.name == "huge length") continue;  // a stream has no size limit
    auto streamed = drain(run(client().stream("GET", path)));
    ASSERT_FALSE(streamed.has_value()) << c.name;
    EXPECT_EQ(streamed.error().kind, Kind::kMalformed)
        << c.name << ": " << streamed.error().message;
  }
}

TEST_F(EngineClientTest, AMissingSocketIsASocketError) {
  const EngineClient missing(dir_ / "missing.sock");
  auto pinged = run(missing.ping());
  ASSERT_FALSE(pinged.has_value());
  EXPECT_EQ(pinged.error().kind, Kind::kSocket);
  EXPECT_NE(pinged.error().message.find((dir_ / "missing.sock").string()), std::string::npos);
  EXPECT_NE(pinged.error().message.find("No such file or directory"), std::string::npos);
}

TEST(ConnectDocker, UsesOnlyUnixDockerHosts) {
  TempDir dir;
  FakeEngine engine(dir / "docker.sock");
  const std::string missing = (dir / "missing.sock").string();

  {
    ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket().string());
    auto opened = connect_docker();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->socket(), engine.socket());
    EXPECT_EQ(opened->api_version(), "1.45");
  }
  {
    ScopedEnv host("DOCKER_HOST", "unix://" + missing);
    auto opened = connect_docker();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(),
              "docker socket unavailable: " + missing + ": No such file or directory");
  }
  // Every other setting falls back to the default socket, whether or not this machine has one.
  for (const char* value : {static_cast<const char*>(nullptr), "tcp://127.0.0.1:2375", "",
                            "npipe:////./pipe/docker_engine"}) {
    ScopedEnv host("DOCKER_HOST", value);
    auto opened = connect_docker();
    if (opened) {
      EXPECT_EQ(opened->socket(), "/var/run/docker.sock");
    } else {
      EXPECT_TRUE(opened.error().starts_with("docker socket unavailable: /var/run/docker.sock: "))
          << opened.error();
    }
  }
}

// The socket hands the reader whatever arrived; a header or chunk split anywhere must give the
// same answer as one read.
TEST(AnswerReader, GivesTheSameAnswerHoweverTheBytesAreSplit) {
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
      "11\r\n\r\n{\"a\":[1,2]}",
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\none\r\n5;ext=1\r\nthree\r\n0\r\nTrailer: x\r\n\r\n",
      // The last chunk is the first: nothing precedes its "0\r\n".
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}",
  };
  for (const auto& bytes : answers) {
    AnswerReader whole(kMaxEngineAnswerBytes);
    ASSERT_TRUE(whole.feed(bytes).has_value());
    ASSERT_TRUE(whole.done()) << bytes;
    const std::string expected = whole.take_body();
    for (std::size_t step : {1u, 2u, 7u}) {
      AnswerReader split(kMaxEngineAnswerBytes);
      std::string body;
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        ASSERT_TRUE(split.feed(std::string_view(bytes).substr(at, step)).has_value()) << bytes;
        body += split.take_body();
      }
      EXPECT_TRUE(split.done()) << bytes;
      EXPECT_EQ(split.status(), whole.status());
      EXPECT_EQ(split.content_type(), whole.content_type());
      EXPECT_EQ(body, expected) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace velmora::docker
