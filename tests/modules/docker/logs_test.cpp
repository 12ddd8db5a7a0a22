/*
 * Tests the docker module's log reading at three levels: the frame demultiplexer and UTF-8 helpers
 * alone, the log commands against a fake engine, and the same commands against a real dockerd. In
 * the module tests the engine gets its replies first, then a LogKit hosts the module on that
 * engine's socket, sends commands as JSON text and gathers worker:log_chunk messages until one has
 * an eof field. Chunks of other streams met on the way are kept in the kit. Where streams are
 * stopped or capped, the engine's count of open connections shows how many are still running.
 */
#include "modules/docker/logs.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "module/host.hpp"
#include "modules/docker/docker.hpp"
#include "modules/docker/log_frames.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::EnginePeer;
using testing::EngineReply;
using testing::FakeEngine;
using testing::ModuleKit;

// Builds one log frame as the engine sends it: an eight-byte header, then the payload. Byte 0 is
// the stream, bytes 1 to 3 stay zero, and bytes 4 to 7 hold the payload size, highest byte first.
// The stream is not checked, so tests can also build frames with an unknown one, such as 7.
std::string frame(int stream, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto size = static_cast<std::uint32_t>(payload.size());
  // The shift runs 24, 16, 8, 0. A payload of 4096 bytes (0x1000) gives 0 for i = 0 and 1, 0x10
  // for i = 2 and 0 for i = 3, so the size bytes read 00 00 10 00.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
  return out + std::string(payload);
}

// ---- frames and characters ----------------------------------------------------------------

TEST(LogFrames, DemultiplexingDoesNotDependOnHowTheBodyIsCut) {
  struct Case {
    const char* label;
    bool multiplexed;
    std::string body;
    std::string want;                  // the payload bytes
    std::optional<std::string> error;  // the start of the error text
    // Compared only for cases without an error. It is false when the body stops within a header or
    // before a payload is complete.
    bool ends_at_boundary = true;
    ErrorFrames error_frames = ErrorFrames::kFail;
  };
  // A well-formed nine-byte frame. Fed as raw, it must come out with its header, which shows that
  // the framing comes from the flag and is not detected from the bytes.
  const std::string header_lookalike = frame(1, "x");
  // The cuts are counted from the eight header bytes. frame(1, "abc") has 11 bytes, so its first
  // 10 leave the payload "ab". Three extra '\1' bytes are the start of a header that never
  // completes. The first 12 bytes of the "disk full" frame hold its header and four of the nine
  // payload bytes, which a skipping demuxer drops while still reporting that it is inside a frame.
  const Case cases[] = {
      {"stdout and stderr in body order", true,
       frame(1, "out 1\n") + frame(2, "err\n") + frame(1, "") + frame(1, "out 2\n"),
       "out 1\nerr\nout 2\n", std::nullopt},
      {"raw bytes pass as they are", false, header_lookalike, header_lookalike, std::nullopt},
      {"a body cut inside a payload", true, frame(1, "abc").substr(0, 10), "ab", std::nullopt,
       false},
      {"a body cut inside a header", true, frame(1, "abc") + std::string(3, '\1'), "abc",
       std::nullopt, false},
      {"an unknown stream", true, frame(1, "ok") + frame(7, "zz"), "ok", "malformed log frame"},
      {"padding that is not zero", true, std::string("\1\0\1\0\0\0\0\1z", 9), "",
       "malformed log frame"},
      {"the engine's own error", true, frame(1, "ok") + frame(3, "disk full"), "ok",
       "error from the engine in the log: disk full"},
      {"the engine's errors skipped, empty ones too", true,
       frame(3, "disk full") + frame(1, "ok") + frame(3, "") + frame(2, " err") +
           frame(3, "again") + frame(1, " on"),
       "ok err on", std::nullopt, true, ErrorFrames::kSkip},
      {"a skipped error cut short", true, frame(1, "ok") + frame(3, "disk full").substr(0, 12),
       "ok", std::nullopt, false, ErrorFrames::kSkip},
      {"skipping errors still stops at a malformed header", true,
       frame(3, "x") + frame(1, "ok") + frame(7, "zz") + frame(1, "late"), "ok",
       "malformed log frame", true, ErrorFrames::kSkip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Four ways to cut the same body: all at once (a step longer than the body), byte by byte, and
    // in pieces of 3 and 9 bytes. Neither 3 nor 9 divides into the eight-byte header evenly, so
    // the cuts drift through headers and payloads alike. The outcome has to be the same for all
    // four.
    for (std::size_t step : {c.body.size() + 1, std::size_t{1}, std::size_t{3}, std::size_t{9}}) {
      SCOPED_TRACE(step);
      FrameDemuxer demuxer(c.multiplexed, c.error_frames);
      std::string out;
      std::optional<std::string> error;
      // Feeding ends at the first error. `out` is shared by the calls, since feed() adds to it,
      // and substr() shortens the last piece to what is left.
      for (std::size_t at = 0; at < c.body.size() && !error; at += step) {
        auto fed = demuxer.feed(std::string_view(c.body).substr(at, step), out);
        if (!fed) error = fed.error();
      }
      if (c.error) {
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->starts_with(*c.error)) << *error;
        // Stays failed.
        std::string more;
        // The frame is valid by itself, so its refusal can only come from the earlier error.
        // Nothing of it may reach the output either.
        EXPECT_FALSE(demuxer.feed(frame(1, "late"), more));
        EXPECT_EQ(more, "");
      } else {
        EXPECT_FALSE(error) << *error;
        EXPECT_EQ(demuxer.at_frame_boundary(), c.ends_at_boundary);
      }
      // What came before the fault is handed out in full.
      EXPECT_TRUE(c.want.starts_with(out) && (error || out == c.want)) << out;
    }
  }
}

// The version is compared by its numbers, major first: 2.0 labels its framing although its minor
// number is below 42. The label is there from 1.42 on, which is why the dockerd tests at 1.41 need
// another way to tell the framing.
TEST(LogFrames, FramingLabelsAndIncompleteCharacters) {
  EXPECT_FALSE(labels_log_framing("1.41"));
  EXPECT_TRUE(labels_log_framing("1.42"));
  EXPECT_TRUE(labels_log_framing("1.45"));
  EXPECT_TRUE(labels_log_framing("2.0"));
  EXPECT_TRUE(is_multiplexed_type("application/vnd.docker.multiplexed-stream"));
  EXPECT_FALSE(is_multiplexed_type("application/vnd.docker.raw-stream"));
  EXPECT_FALSE(is_multiplexed_type("application/vnd.docker.raw-stream; charset=binary"));
  // A reply with no content type is read as multiplexed. The raw type is recognized even with a
  // parameter after it, as in the case above.
  EXPECT_TRUE(is_multiplexed_type(""));

  // `tail` is how many bytes at the end of `bytes` begin a character without completing it. A
  // stream holds back that many until more arrive.
  struct Case {
    std::string bytes;
    std::size_t tail;
  };
  // The lead byte tells how long the character is. 0xE2 announces three bytes, so after "\xE2\x82"
  // two are held back; 0xF0 announces four, so three present bytes are held back. Bytes that can
  // never become a character count as 0, or a stream would wait for a completion that cannot come.
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},             // é cut after its lead byte
      {"a\xC3\xA9", 0},         // é whole
      {"a\xE2\x82", 2},         // € cut after two of three bytes
      {"\xF0\x9F\x98", 3},      // an emoji cut after three of four
      {"\xF0\x9F\x98\x80", 0},  // whole
      {"a\x80", 0},             // a stray continuation byte is no beginning
      {"a\xFF", 0},             // nor is a byte that never begins a character
      {"\x82\x82\x82\x82", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(incomplete_utf8_tail(c.bytes), c.tail) << ::testing::PrintToString(c.bytes);
  }
}

// ---- the module against the fake Engine (API 1.45) ----------------------------------------

constexpr std::string_view kLogsTarget = "/v1.45/containers/c1/logs";

// Hosts the module with a chosen engine socket, flush period and API version, and speaks to it
// only through commands and outgoing messages. In the tests the engine is declared before its
// LogKit, so the kit is destroyed first and does not outlive the engine it talks to.
struct LogKit {
  // The short default period keeps the tests quick; a test about timing passes its own. The
  // default version has to agree with the /v1.45/ paths that the fake engine serves.
  explicit LogKit(const std::filesystem::path& socket, std::chrono::milliseconds period = 40ms,
                  std::string api_version = "1.45") {
    DockerOptions options;
    options.api_version = std::move(api_version);
    options.log_flush_period = period;
    // The options and the socket are set before contribute(), so they are in place by the time the
    // module is added to the host.
    kit.host().provide(std::make_shared<DockerOptions>(std::move(options)));
    kit.context()->docker_socket = socket;
    kit.contribute();
  }

  json::OJson run(std::string type, const nlohmann::json& payload) {
    return kit.command_text(std::move(type), payload.dump());
  }
  // Returns the reply to the start command only. The log itself, and an engine error such as a
  // missing container, come later as chunks.
  json::OJson start(std::string_view stream_id, std::string container = "c1", int tail = 10) {
    return run("cmd:log_stream_start",
               {{"containerId", container}, {"streamId", stream_id}, {"tail", tail}});
  }

  // The chunks of `stream_id` until one carries eof (or `limit` passes); other streams' chunks go
  // to `others`.
  struct Chunk {
    json::OJson payload;
    // The message's own timestamp, so that the gaps between chunks can be measured without the
    // delay of reading them here.
    std::uint64_t at_ms = 0;
  };
  // Polls in steps of 100 ms, so it may run past `limit` by about one step. When time runs out it
  // returns what has come, possibly nothing, and the last chunk then lacks eof. Callers therefore
  // check for an empty result or for eof before relying on the log being complete.
  std::vector<Chunk> chunks_until_eof(std::string_view stream_id,
                                      std::chrono::milliseconds limit = 10s) {
    std::vector<Chunk> chunks;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = kit.next_message(100ms);
      // An empty poll is not the end of the stream, only a quiet 100 ms, so the loop goes on until
      // the deadline.
      if (!message || message->type != "worker:log_chunk") continue;
      if (message->payload["streamId"] != stream_id) {
        others.push_back(std::move(*message));
        continue;
      }
      chunks.push_back({message->payload, message->timestamp});
      // The closing chunk is part of the result, because it can carry the error text and the last
      // data.
      if (message->payload.contains("eof")) break;
    }
    return chunks;
  }

  ModuleKit kit;
  std::vector<core::WsMessage> others;  // chunks of other streams met while waiting
};

// Joins the data in order of arrival. It counts on a `data` string in every chunk, the closing one
// included, where it may be empty.
std::string data_of(const std::vector<LogKit::Chunk>& chunks) {
  std::string data;
  for (const auto& c : chunks) data += c.payload["data"].get<std::string>();
  return data;
}

// Gives an empty string for a reply without an error, so comparing it with an expected text fails
// instead of throwing.
std::string logs_error_of(const json::OJson& reply) { return reply.value("error", std::string()); }

// A fake engine that answers the ping and an empty container list, with the log routes left to the
// tests. Tests that need a different reply per case build their own engine in the same directory.
class FakeEngineLogs : public ::testing::Test {
 protected:
  FakeEngineLogs() : engine_(dir_.path() / "engine.sock") {
    engine_.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
    engine_.on("GET", "/v1.45/containers/json", EngineReply::json(200, "[]"));
  }
  // `pause` is the time between pieces. It decides whether a flush can fall between two of them:
  // the tests set it above or below the flush period.
  EngineReply log_reply(std::string_view content_type, std::vector<std::string> pieces,
                        std::chrono::milliseconds pause = 0ms) {
    EngineReply reply = EngineReply::chunked(std::move(pieces), pause);
    reply.content_type = content_type;
    return reply;
  }
  // Leaves out the ping and the container list, so the count covers requests about c1 alone.
  std::vector<std::string> log_requests() {
    std::vector<std::string> targets;
    for (const auto& r : engine_.requests()) {
      if (r.target.find("/containers/c1/") != std::string::npos) targets.push_back(r.target);
    }
    return targets;
  }
  // Declared before engine_ because the engine's socket path lies in this directory. Members are
  // built in this order and destroyed in reverse, so the directory outlasts the engine.
  testing::TempDir dir_;
  FakeEngine engine_;
};

// The same frame-like bytes must lose their headers under one content type and keep them under the
// other. Both the single read and the stream are tried, as each makes its own request.
TEST_F(FakeEngineLogs, TheContentTypeDecidesTheFramingAndNoInspectionIsNeeded) {
  const std::string lookalike = frame(1, "not a frame");
  struct Case {
    std::string_view content_type;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {kMultiplexedStreamType, frame(1, "out\n") + frame(2, "err\n"), "out\nerr\n"},
      {kRawStreamType, lookalike, lookalike},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    // The path is reused for each case. That works because the kit and the engine of the previous
    // case are destroyed at the end of its pass.
    FakeEngine engine(dir_.path() / "types.sock");
    engine.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
    engine.on("GET", "/v1.45/containers/json", EngineReply::json(200, "[]"));
    engine.on("GET", std::string(kLogsTarget), log_reply(c.content_type, {c.body}), true);
    LogKit logs(engine.socket());
    const json::OJson reply = logs.run("cmd:docker_logs", {{"containerId", "c1"}, {"tail", 10}});
    ASSERT_TRUE(reply.value("success", false)) << reply.dump();
    EXPECT_EQ(reply["data"], json::OJson(json::OJson(c.want)));

    EXPECT_EQ(logs.start("s")["data"].dump(), R"({"started":true})");
    const auto chunks = logs.chunks_until_eof("s");
    EXPECT_EQ(data_of(chunks), c.want);
    std::vector<std::string> targets;
    for (const auto& r : engine.requests()) {
      if (r.target.find("/containers/c1") != std::string::npos) targets.push_back(r.target);
    }
    // Exactly two requests about the container, one with follow=false for the read and one with
    // follow=true for the stream. An inspection to find out about the terminal would show up here
    // as a third.
    EXPECT_EQ(targets,
              (std::vector<std::string>{
                  "/v1.45/containers/c1/logs?follow=false&stdout=true&stderr=true&timestamps="
                  "false&since=0&until=0&tail=10",
                  "/v1.45/containers/c1/logs?follow=true&stdout=true&stderr=true&timestamps="
                  "false&since=0&until=0&tail=10"}));
  }
}

// The limits on tail belong to cmd:docker_logs alone, and both ends are included: 1 and 10000 pass
// while 0 and 10001 are refused. A stream started with tail 0 is accepted.
TEST_F(FakeEngineLogs, TailBoundsAndEngineErrors) {
  engine_.on("GET", std::string(kLogsTarget), log_reply(kMultiplexedStreamType, {frame(1, "x")}),
             true);
  engine_.on("GET", "/v1.45/containers/gone/logs",
             EngineReply::json(404, R"({"message":"No such container: gone"})"), true);
  LogKit logs(engine_.socket());
  for (int tail : {0, 10001}) {
    EXPECT_EQ(logs_error_of(logs.run("cmd:docker_logs", {{"containerId", "c1"}, {"tail", tail}})),
              "bad payload: tail must be between 1 and 10000");
  }
  for (int tail : {1, 10000}) {
    EXPECT_EQ(logs.run("cmd:docker_logs", {{"containerId", "c1"}, {"tail", tail}})["data"], "x");
  }
  // The single read puts "logs: " in front of the engine's error. The stream's closing chunk below
  // carries the same text without it.
  EXPECT_EQ(logs_error_of(logs.run("cmd:docker_logs", {{"containerId", "gone"}, {"tail", 5}})),
            "logs: HTTP 404: No such container: gone");
  EXPECT_EQ(logs_error_of(logs.run("cmd:docker_logs", {{"containerId", "c1"}})),
            "bad payload: missing field `tail`");
  // A stream takes any tail; the engine's refusal is its one and last chunk.
  EXPECT_TRUE(logs.start("s", "gone", 0).value("success", false));
  // Starting succeeds before the engine has answered, so the 404 can only be reported in a chunk.
  // That chunk is numbered 0 and holds empty data, eof and the error together.
  const auto chunks = logs.chunks_until_eof("s");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payload.dump(),
            R"({"nodeId":"n1","streamId":"s","seq":0,"data":"","eof":true,)"
            R"("error":"HTTP 404: No such container: gone"})");
}

// The two commands treat a broken log differently. The single read fails as a whole, while the
// stream first sends what it could read and then closes with eof and an error.
TEST_F(FakeEngineLogs, AStreamCutOrMalformedEndsWithAnErrorChunk) {
  // Written by hand so that the test decides where the chunked body stops, including a body
  // without its closing zero-length chunk.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string first = frame(1, "before\n");
  // Chunk sizes are hexadecimal. `first` has 8 header bytes and 7 payload bytes, 15 in all, so the
  // size line is "f".
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", first.size(), first);
  struct Case {
    const char* label;
    EngineReply reply;
    std::string error;  // the start of the last chunk's error
  };
  // The length 9 is given because the literal contains zero bytes, at which a plain conversion
  // would stop. The header names stream 9, which the demuxer refuses, and follows a good frame in
  // the same piece, so the good payload must survive the failing feed.
  const std::string good_then_bad = first + std::string("\x09\0\0\0\0\0\0\1z", 9);
  const Case cases[] = {
      {"connection closed mid-body", EngineReply::raw_bytes(head + chunk), ""},
      {"a bad header in the piece that brought good frames",
       EngineReply::raw_bytes(
           head + fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", good_then_bad.size(), good_then_bad)),
       "malformed log frame header"},
      {"body ended inside a frame",
       log_reply(kMultiplexedStreamType, {first, frame(1, "cut short").substr(0, 12)}),
       "the log ended inside a frame"},
      {"frame header no engine writes",
       log_reply(kMultiplexedStreamType, {first, std::string("\x09\0\0\0\0\0\0\1z", 9)}),
       "malformed log frame header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeEngine engine(dir_.path() / "cut.sock");
    engine.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
    engine.on("GET", "/v1.45/containers/json", EngineReply::json(200, "[]"));
    engine.on("GET", std::string(kLogsTarget), c.reply, true);
    LogKit logs(engine.socket());
    const json::OJson read = logs.run("cmd:docker_logs", {{"containerId", "c1"}, {"tail", 10}});
    EXPECT_TRUE(logs_error_of(read).starts_with("logs: " + c.error)) << read.dump();

    logs.start("s");
    const auto chunks = logs.chunks_until_eof("s");
    ASSERT_FALSE(chunks.empty());
    const json::OJson& last = chunks.back().payload;
    EXPECT_EQ(last.value("eof", false), true) << last.dump();
    ASSERT_TRUE(last.contains("error")) << last.dump();
    EXPECT_TRUE(last["error"].get<std::string>().starts_with(c.error)) << last.dump();
    EXPECT_FALSE(last["error"].get<std::string>().empty());
    // What came before the fault was sent.
    EXPECT_TRUE(data_of(chunks).starts_with("before\n")) << data_of(chunks);
    // The closing chunk takes the next number like any other, so a receiver can notice a gap.
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].payload["seq"], i);
  }
}

// Pieces come 150 ms apart and the flush period is 40 ms, so a flush falls due while a character
// is still incomplete. The unfinished bytes must wait for the next piece instead of being sent as
// broken text.
TEST_F(FakeEngineLogs, ACharacterCutByAFlushArrivesWhole) {
  struct Case {
    const char* label;
    std::vector<std::string> frames;  // one per pause, each longer than the flush period
    std::string want;
    // Three for the first case: "a" by itself, the finished character with "z", and the closing
    // chunk. If the flush waited for the whole character, "a" would not go out separately.
    std::size_t min_chunks = 1;
  };
  // The bytes EF BF BD in the expected text are U+FFFD, the replacement character. It stands in
  // for a lead byte once the next byte, or the end of the log, shows that it will not be
  // completed.
  const Case cases[] = {
      // "a" goes out before the rest of the character has come.
      {"two-byte character", {"a\xC3", "\xA9z"}, "a\xC3\xA9z", 3},
      {"four-byte character in three pieces", {"\xF0\x9F", "\x98", "\x80!"}, "\xF0\x9F\x98\x80!"},
      // A stray lead byte is decoded with what follows it, or at the end.
      {"stray lead byte", {"x\xE2", "", "y"}, "x\xEF\xBF\xBDy"},
      {"lead byte at the end", {"x\xE2"}, "x\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> pieces;
    for (const std::string& f : c.frames) pieces.push_back(f.empty() ? frame(1, "") : frame(1, f));
    FakeEngine engine(dir_.path() / "utf8.sock");
    engine.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
    engine.on("GET", "/v1.45/containers/json", EngineReply::json(200, "[]"));
    engine.on("GET", std::string(kLogsTarget), log_reply(kMultiplexedStreamType, pieces, 150ms),
              true);
    LogKit logs(engine.socket(), 40ms);
    logs.start("s");
    const auto chunks = logs.chunks_until_eof("s");
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().payload.value("eof", false));
    EXPECT_EQ(data_of(chunks), c.want);
    EXPECT_GE(chunks.size(), c.min_chunks);
  }
}

// Two triggers send data: the flush period and the amount collected. The first half runs at a slow
// trickle where only time matters, the second at a burst where only size can.
TEST_F(FakeEngineLogs, ChunksComeAFlushPeriodApartUnless64KiBPileUp) {
  // 60 pieces 25 ms apart over about 1.5 s, at the real 500 ms period.
  std::vector<std::string> pieces;
  std::string want;
  // The pieces span about 1500 ms, which at a 500 ms period gives room for a chunk at the start
  // and further ones near 500 and 1000 ms. Hence at least three are expected below.
  for (int i = 0; i < 60; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    pieces.push_back(frame(1, line));
    want += line;
  }
  engine_.on("GET", std::string(kLogsTarget), log_reply(kMultiplexedStreamType, pieces, 25ms),
             true);
  LogKit logs(engine_.socket(), 500ms);
  logs.start("slow");
  const auto chunks = logs.chunks_until_eof("slow");
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(data_of(chunks), want);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].payload["seq"], i);
    // The eof field is absent, not false, on all chunks but the last, which is what
    // chunks_until_eof relies on.
    EXPECT_EQ(chunks[i].payload.contains("eof"), i + 1 == chunks.size());
  }
  // The first chunk goes when its frame arrives; the others wait out the period (the time
  // stamps are whole milliseconds).
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].at_ms - chunks[i - 1].at_ms, 499u) << i;
  }

  // 200 KiB at once go out in chunks of at least 64 KiB without waiting for the period.
  const std::string big(200 * 1024, 'b');
  // A separate engine, since the first one already serves the slow log on this route.
  FakeEngine burst(dir_.path() / "burst.sock");
  burst.on("GET", "/v1.45/_ping", EngineReply::text(200, "OK"));
  burst.on("GET", "/v1.45/containers/json", EngineReply::json(200, "[]"));
  std::vector<std::string> frames;
  // 204800 bytes in steps of 4096 make 50 full frames. Joined into one piece below, they arrive
  // without pauses between them.
  for (std::size_t at = 0; at < big.size(); at += 4096)
    frames.push_back(frame(1, big.substr(at, 4096)));
  std::string body;
  for (const auto& f : frames) body += f;
  burst.on("GET", std::string(kLogsTarget), log_reply(kMultiplexedStreamType, {body}), true);
  // With a period of 10 s, finishing within 8 s means that the timer did not send the data. The
  // wait of 20 s is longer than that limit, so a slow stream fails on its time and not on missing
  // data.
  LogKit fast(burst.socket(), 10s);
  const auto start = std::chrono::steady_clock::now();
  fast.start("fast");
  const auto bursts = fast.chunks_until_eof("fast", 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(data_of(bursts), big);
  ASSERT_GE(bursts.size(), 3u);
  // The last chunk is left out, because the end of the log sends whatever remains: three chunks of
  // 65536 bytes would leave 8192.
  for (std::size_t i = 0; i + 1 < bursts.size(); ++i) {
    EXPECT_GE(bursts[i].payload["data"].get<std::string>().size(), kLogFlushBytes);
  }
}

// The engine never answers, so each running stream keeps one connection open and the connection
// count can be compared with the expected size of the table.
TEST_F(FakeEngineLogs, TheStreamTableStopsReplacesAndCaps) {
  engine_.on("GET", std::string(kLogsTarget), EngineReply::never_answer(), true);
  LogKit logs(engine_.socket());
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(logs.start("s" + std::to_string(i)).value("success", false)) << i;
  }
  // The check for the limit comes before any replacement, so a full table refuses even an id that
  // it already holds.
  EXPECT_EQ(logs_error_of(logs.start("s32")), "too many log streams");
  // Even in place of one of the 32.
  EXPECT_EQ(logs_error_of(logs.start("s0")), "too many log streams");
  // Polled, because a start is answered without waiting for its request to reach the engine.
  EXPECT_TRUE(testing::eventually([&] { return engine_.open_connections() == 32; }));

  EXPECT_EQ(logs.run("cmd:log_stream_stop", {{"streamId", "s0"}})["data"].dump(),
            R"({"stopped":true})");
  EXPECT_EQ(logs.run("cmd:log_stream_stop", {{"streamId", "s0"}})["data"].dump(),
            R"({"stopped":false})");
  EXPECT_EQ(logs.run("cmd:log_stream_stop", {{"streamId", "unknown"}})["data"].dump(),
            R"({"stopped":false})");
  // The stopped stream's request is given up.
  EXPECT_TRUE(testing::eventually([&] { return engine_.open_connections() == 31; }));
  // The stopped stream's place is free again, and the count goes from 31 back to 32. One more has
  // to be stopped before the replacement below, since a full table would refuse it.
  EXPECT_TRUE(logs.start("s32").value("success", false));
  // A replacement aborts the stream it replaces at once.
  logs.run("cmd:log_stream_stop", {{"streamId", "s2"}});
  EXPECT_TRUE(logs.start("s1").value("success", false));
  // Stopping s2 leaves 31 connections, and replacing s1 closes one and opens one, so 31 remain.
  // The request count shows that the replacement really took place: 32 first starts, s32 and the
  // second s1 make 34. The refused starts sent none.
  EXPECT_TRUE(testing::eventually(
      [&] { return engine_.open_connections() == 31 && log_requests().size() == 34; }));
  // A stream that is stopped or replaced ends silently, without a closing eof chunk.
  for (const auto& message : logs.kit.sent()) EXPECT_NE(message.type, "worker:log_chunk");

  // Streams end with their gate (the session).
  logs.kit.rt().block_on(logs.kit.host().gate(kDockerModuleName).close(1s));
  EXPECT_TRUE(testing::eventually([&] { return engine_.open_connections() == 0; }));
  // After the gate has closed, a start is refused outright instead of being accepted and then
  // ended.
  EXPECT_EQ(logs_error_of(logs.start("late")), "log streams end with the session");
}

TEST_F(FakeEngineLogs, AStreamWhoseOutboundChannelClosedEnds) {
  // Nothing comes: the flush timer alone notices.
  engine_.on("GET", std::string(kLogsTarget), EngineReply::never_answer(), true);
  LogKit logs(engine_.socket());
  logs.start("s");
  // Wait until the stream is connected. Otherwise the count of 0 expected at the end could be seen
  // before the request was even made.
  ASSERT_TRUE(testing::eventually([&] { return engine_.open_connections() == 1; }));
  logs.kit.drop_outbound();
  // With the default period of 40 ms, 2 s leaves room for about 50 flushes in which to notice the
  // closed channel.
  EXPECT_TRUE(testing::eventually([&] { return engine_.open_connections() == 0; }, 2s));
}

// ---- against the real dockerd (API 1.41: no framing label, the Tty flag decides) -----------

class DockerdLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    VLMR_REQUIRE_ENGINE(peer());
    // A function-local static runs its initializer once, so the image is loaded for the first test
    // only and is there for the later ones. It comes after the engine check because loading needs
    // a running engine.
    static const bool loaded = [] {
      testing::load_test_image(EnginePeer::docker(),
                               {"vlmr-test/sleeper:1", {"sleep", "300"}, {}, {}});
      return true;
    }();
    (void)loaded;
  }
  static EnginePeer& peer() { return EnginePeer::docker(); }

  // Creates and starts a container of the test image running `sh -c script`; returns its id.
  std::string run_shell(const std::string& name, const std::string& script, bool tty = false) {
    const nlohmann::json body = {{"Image", "vlmr-test/sleeper:1"},
                                 {"Cmd", {"sh", "-c", script}},
                                 {"Tty", tty},
                                 {"HostConfig", {{"NetworkMode", "none"}}}};
    const auto created = testing::engine_request(
        peer(), "POST", "/v1.41/containers/create?name=" + name, body.dump());
    // EXPECT and not ASSERT, since GoogleTest's fatal assertions return without a value and cannot
    // be used in a function that returns a string.
    EXPECT_EQ(created.status, 201u) << created.body;
    const std::string id = created.json()["Id"].get<std::string>();
    const auto started =
        testing::engine_request(peer(), "POST", "/v1.41/containers/" + id + "/start");
    EXPECT_EQ(started.status, 204u) << started.body;
    ids_.push_back(id);
    return id;
  }
  // Tests wait on this before a plain read, so that the container has written its whole log.
  bool exited(const std::string& id) {
    return !testing::engine_request(peer(), "GET", "/v1.41/containers/" + id + "/json")
                .json()["State"]["Running"]
                .get<bool>();
  }
  // force=true also removes containers that are still running, such as the endless one.
  void TearDown() override {
    for (const std::string& id : ids_) {
      testing::engine_request(peer(), "DELETE", "/v1.41/containers/" + id + "?force=true");
    }
  }
  std::vector<std::string> ids_;
};

// At API 1.41 the reply does not name its framing, so the terminal container and the others check
// that the module tells them apart by itself. The two large logs sit exactly at the size limit and
// one byte above it.
TEST_F(DockerdLogs, ReadsDemultiplexedTtyAndCappedLogs) {
  // 2 MiB and one byte more, in lines of 1024 bytes (well under the tail of 10000 lines).
  const std::string line = std::string(1023, 'a') + "\n";
  // Each line is 1024 bytes with its newline, so 2097152 bytes are 2048 lines. That is below the
  // tail of 10000, which leaves the size limit as the only thing that can shorten the log.
  const std::string exact = run_shell(
      "logs-exact", "busybox yes " + std::string(1023, 'a') + " | busybox head -c 2097152");
  const std::string over = run_shell(
      "logs-over", "busybox yes " + std::string(1023, 'a') + " | busybox head -c 2097153");
  const std::string both = run_shell("logs-both", "echo out; echo err >&2; echo 'é€'");
  const std::string tty = run_shell("logs-tty", "echo on a terminal", true);
  for (const std::string& id : {exact, over, both, tty}) {
    ASSERT_TRUE(testing::eventually([&] { return exited(id); }, 10s)) << id;
  }
  LogKit logs(peer().socket(), 40ms, "1.41");
  auto read = [&](const std::string& id) {
    const json::OJson reply = logs.run("cmd:docker_logs", {{"containerId", id}, {"tail", 10000}});
    EXPECT_TRUE(reply.value("success", false)) << reply.dump().substr(0, 300);
    return reply.value("data", std::string());
  };

  // Builds the expected text from whole lines until it reaches the limit, then trims it to the
  // exact size.
  std::string whole;
  while (whole.size() < kMaxLogReplyBytes) whole += line;
  whole.resize(kMaxLogReplyBytes);
  const std::string exact_log = read(exact);
  EXPECT_EQ(exact_log.size(), kMaxLogReplyBytes);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 2 MiB.
  EXPECT_TRUE(exact_log == whole);
  const std::string over_log = read(over);
  // The marker is added after the full allowance and does not take space from it. The log of
  // exactly 2 MiB has none.
  EXPECT_EQ(over_log.size(), kMaxLogReplyBytes + kLogTruncatedMarker.size());
  EXPECT_TRUE(over_log == whole + std::string(kLogTruncatedMarker));

  const std::string both_log = read(both);
  // The lines are looked up one by one, as the order between the container's stdout and stderr is
  // not relied on. The size check then rules out leftover headers or extra bytes: 4 + 4 + 6 = 14.
  EXPECT_NE(both_log.find("out\n"), std::string::npos) << both_log;
  EXPECT_NE(both_log.find("err\n"), std::string::npos) << both_log;
  EXPECT_NE(both_log.find("é€\n"), std::string::npos) << both_log;
  EXPECT_EQ(both_log.size(), std::string("out\nerr\né€\n").size()) << both_log;
  // A terminal's output is raw bytes (the engine turns "\n" into "\r\n").
  EXPECT_EQ(read(tty), "on a terminal\r\n");

  // Streams read the same logs the same way; each ends with eof, the log complete.
  for (const auto& [id, want] : {std::pair{both, both_log}, std::pair{tty, read(tty)}}) {
    const std::string stream = "s-" + id.substr(0, 6);
    logs.start(stream, id, 100);
    const auto chunks = logs.chunks_until_eof(stream);
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().payload.value("eof", false));
    EXPECT_FALSE(chunks.back().payload.contains("error")) << chunks.back().payload.dump();
    EXPECT_EQ(data_of(chunks), want);
  }
}

TEST_F(DockerdLogs, AStreamFollowsARunningContainerUntilItExitsOrIsStopped) {
  const std::string finite =
      run_shell("logs-finite", "sleep 1; for i in 1 2 3; do echo line $i; sleep 1; done");
  const std::string endless =
      run_shell("logs-endless", "while true; do echo tick; sleep 0.2; done");
  LogKit logs(peer().socket(), 100ms, "1.41");
  ASSERT_TRUE(logs.start("finite", finite, 100).value("success", false));
  ASSERT_TRUE(logs.start("endless", endless, 1).value("success", false));

  // While this waits for the finite stream, chunks of the endless one collect in logs.others and
  // are counted further down.
  const auto chunks = logs.chunks_until_eof("finite", 15s);
  // Usually a chunk per line; on a loaded machine the stream may start after some lines were
  // written, and those come in one chunk.
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(data_of(chunks), "line 1\nline 2\nline 3\n");
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].payload["seq"], i);
  // The container's exit is the last chunk, right after the last line.
  EXPECT_EQ(chunks.back().payload["eof"], true);
  EXPECT_FALSE(chunks.back().payload.contains("error"));

  // The endless stream runs beside it: its lines keep coming (counted in lines, not chunks: a
  // loaded machine batches several lines into one chunk, and may start its container late, so
  // the test waits for them rather than counting what came within the other's life).
  const auto ticks_in = [](const core::WsMessage& m) {
    std::size_t ticks = 0;
    if (m.type != "worker:log_chunk" || m.payload["streamId"] != "endless" ||
        !m.payload.contains("data")) {
      return ticks;
    }
    const std::string data = m.payload["data"].get<std::string>();
    // One chunk can hold several lines, so every "tick" in the data is counted.
    for (std::size_t at = data.find("tick"); at != std::string::npos; at = data.find("tick", at + 1))
      ++ticks;
    return ticks;
  };
  std::size_t ticks = 0;
  for (const auto& m : logs.others) ticks += ticks_in(m);
  const auto tick_deadline = std::chrono::steady_clock::now() + 60s;
  // Stops at the fourth tick. The long deadline matters only when the container is slow to start.
  while (ticks <= 3 && std::chrono::steady_clock::now() < tick_deadline) {
    if (auto message = logs.kit.next_message(100ms)) ticks += ticks_in(*message);
  }
  EXPECT_GT(ticks, 3u);

  // Once stopped it sends nothing more.
  EXPECT_EQ(logs.run("cmd:log_stream_stop", {{"streamId", "endless"}})["data"].dump(),
            R"({"stopped":true})");
  (void)logs.kit.sent();  // what it sent before the stop was answered
  // 600 ms covers six flush periods and about three ticks of the container, which still runs, so a
  // stream that had survived the stop would show itself.
  std::this_thread::sleep_for(600ms);
  for (const auto& m : logs.kit.sent()) EXPECT_NE(m.payload["streamId"], "endless");
}

}  // namespace
}  // namespace velmora::docker
