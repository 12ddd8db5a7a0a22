/*
 * Tests the single-stream download and the small rules it rests on: what an answer's status means,
 * where a partial answer starts, how long to wait and when to stop restarting. The rules are
 * checked from tables and with a clock the test moves by hand. The SingleStream tests then run
 * whole downloads against a scripted HTTP server and compare the result, the partial file and the
 * requests the server saw. A digest is returned only if the finishing attempt began at byte 0; a
 * success without one gives an empty optional.
 */
#include "modules/staging/chunked/range.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "fakes/scripted_http.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "recording_progress.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;
using RangeKind = RangeOutcome::Kind;
using testing::ScriptedAnswer;

TEST(RangeRequest, ClassifiesAnswers) {
  struct Case {
    long status;
    bool ranged;
    RangeKind kind;
  };
  // The same status can mean different things depending on whether a range was asked for. A plain
  // 200 is the wanted body, but as the answer to a range it brings the file from its start, and
  // appending that at an offset would spoil the partial file.
  for (const Case& c : std::vector<Case>{{206, true, RangeKind::kResponse},
                                         {200, false, RangeKind::kResponse},
                                         {204, false, RangeKind::kResponse},
                                         {200, true, RangeKind::kRangeIgnored},
                                         {203, true, RangeKind::kRangeIgnored},
                                         {416, true, RangeKind::kRangeIgnored},
                                         {401, true, RangeKind::kGrantRejected},
                                         {429, false, RangeKind::kThrottled},
                                         {404, true, RangeKind::kStatus},
                                         {500, false, RangeKind::kStatus},
                                         {304, true, RangeKind::kStatus},
                                         {100, false, RangeKind::kStatus}}) {
    EXPECT_EQ(classify_range_status(c.status, c.ranged), c.kind) << c.status << " " << c.ranged;
  }
}

TEST(RangeRequest, APartialAnswerMustStartWhereItWasAsked) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t start;
    bool fits;
  };
  // A missing header passes, but one that is there must use the unit bytes, in either letter case,
  // and begin at the start asked for. "70-79" against 7 catches a comparison of leading digits
  // only, and an empty header is not treated as a missing one.
  for (const Case& c : std::vector<Case>{{std::nullopt, 7, true},
                                         {"bytes 7-9/10", 7, true},
                                         {"Bytes 0-99/*", 0, true},
                                         {"bytes 0-9/10", 7, false},
                                         {"bytes 70-79/80", 7, false},
                                         {"bytes */10", 7, false},
                                         {"items 7-9/10", 7, false},
                                         {"bytes 7", 7, false},
                                         {"", 0, false}}) {
    EXPECT_EQ(content_range_starts_at(c.header, c.start), c.fits)
        << c.header.value_or("(none)") << " " << c.start;
  }
}

TEST(RangeRequest, RangeHeaderOnlyWhenNotTheWholeFile) {
  EXPECT_EQ(range_header(0, std::nullopt), std::nullopt);
  EXPECT_EQ(range_header(5, std::nullopt), "bytes=5-");
  // Start 0 alone does not make it the whole file: with an end given the header is needed. Both
  // ends are inclusive, so this asks for ten bytes.
  EXPECT_EQ(range_header(0, 9), "bytes=0-9");
  EXPECT_EQ(range_header(16, 31), "bytes=16-31");
}

TEST(RangeRequest, RetryAfterIsWholeSecondsCappedElseAShortWait) {
  struct Case {
    std::optional<std::string_view> header;
    std::chrono::milliseconds wait;
  };
  // Plain digits count as seconds, with blanks around them ignored, and are cut to 5 s. A number
  // too big for 64 bits gets the same cap instead of overflowing. Anything else, including a date,
  // a sign or a fraction, falls back to 100 ms, while "0" is a valid answer and means no wait.
  for (const Case& c : std::vector<Case>{{"2", 2s},
                                         {"0", 0s},
                                         {" 3 ", 3s},
                                         {"5", 5s},
                                         {"120", 5s},
                                         {"99999999999999999999999", 5s},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", 100ms},
                                         {"1.5", 100ms},
                                         {"-1", 100ms},
                                         {"+2", 100ms},
                                         {"", 100ms},
                                         {std::nullopt, 100ms}}) {
    EXPECT_EQ(retry_after_delay(c.header), c.wait) << c.header.value_or("<none>");
  }
}

struct VirtualClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  RestartClock fn() {
    // The function reads now through this, so moving the clock later takes effect in a
    // RestartBackoff already built. The clock must therefore outlive the backoff, which is why the
    // tests declare it first.
    return [this] { return now; };
  }
};

TEST(RestartRule, FiveRestartsInARowWithoutProgress) {
  VirtualClock clock;
  RestartBackoff backoff(clock.fn());
  // The clock stands still here, so the count alone decides: five restarts pass, the sixth is
  // refused, and asking again does not change that.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow_restart(backoff, false)) << i;
  EXPECT_FALSE(allow_restart(backoff, false));
  EXPECT_FALSE(allow_restart(backoff, false));

  EXPECT_TRUE(allow_restart(backoff, true));  // progress resets the count
  // The restart that follows progress is not counted itself, so five more are allowed after it,
  // not four.
  EXPECT_EQ(backoff.attempts, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow_restart(backoff, false)) << i;
  EXPECT_FALSE(allow_restart(backoff, false));
}

TEST(RestartRule, NeverAfter300SecondsWithoutProgress) {
  VirtualClock clock;
  RestartBackoff backoff(clock.fn());
  clock.now += 299s;
  // The restart allowed at 299 s does not move the mark, so one second later the full 300 s are
  // reached and the limit, which includes that value, applies. Only one attempt has been used, so
  // the count plays no part.
  EXPECT_TRUE(allow_restart(backoff, false));
  clock.now += 1s;
  EXPECT_FALSE(allow_restart(backoff, false));

  EXPECT_TRUE(allow_restart(backoff, true));  // progress moves the mark to now
  // 500 s after the start but only 200 s after the progress, and the latter is what counts.
  clock.now += 200s;
  EXPECT_TRUE(allow_restart(backoff, false));
}

TEST(RestartRule, BackoffDoublesUpTo800ms) {
  // The second argument takes the place of the random jitter and returns the delay unchanged, so
  // exact values can be compared.
  RestartBackoff backoff(&std::chrono::steady_clock::now,
                         [](std::chrono::milliseconds d) { return d; });
  std::vector<std::chrono::milliseconds> delays;
  while (allow_restart(backoff, false)) delays.push_back(backoff_delay(backoff));
  // Five delays, because the sixth restart is refused and ends the loop. From 200 ms they double
  // twice and then stay at 800 ms.
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 800ms, 800ms, 800ms}));
}

TEST(RestartRule, JitterStaysWithinAQuarter) {
  EXPECT_EQ(jitter_delay(0ms), 0ms);
  for (const auto d : {1ms, 3ms, 100ms, 200ms, 800ms, 5001ms}) {
    for (int i = 0; i < 500; ++i) {
      const auto j = jitter_delay(d);
      // Multiplying by 4 keeps the bounds of 3/4 and 5/4 in whole numbers. For 1 ms and 3 ms only
      // the unchanged delay fits, so rounding must not push a short delay outside.
      EXPECT_GE(j.count() * 4, d.count() * 3) << d.count();
      EXPECT_LE(j.count() * 4, d.count() * 5) << d.count();
    }
  }
  std::set<std::int64_t> seen;
  for (int i = 0; i < 50; ++i) seen.insert(jitter_delay(800ms).count());
  // Guards against a jitter that stays in bounds by never varying: 800 ms allows 401 whole values,
  // so 50 draws should give many different ones.
  EXPECT_GT(seen.size(), 10u);
}

std::string content_of(std::size_t size) {
  std::string out(size, '\0');
  // The i / 253 term shifts the pattern, which would otherwise repeat every 256 bytes. Data
  // written at a wrong offset therefore shows up in the comparison.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + i / 253) & 0xff);
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with the content.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One stream against the scripted server: a 3 MiB + 5 file at /f.
class SingleStream : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.serve("/f", content_);
    auto client = util::HttpClient::create();
    ASSERT_TRUE(client.has_value()) << client.error();
    download_.client = *client;
    download_.url = server_.url("/f");
    download_.part_path = dir_ / "f.part";
    download_.size = content_.size();
    download_.progress = progress_;
    download_.stall_timeout = 1s;  // well below the scripted 2 s stall, well above a loaded pause
  }
  // The result has two layers: an error if the download failed, otherwise an optional digest.
  // Tests must check has_value() on the outer one before reading the inner.
  std::expected<std::optional<std::string>, ChunkedError> run() {
    return rt_.block_on(download_single_stream(download_));
  }
  void write_partial(std::string_view bytes) {
    // Opening without append replaces what was there, so a test can set up a new partial file over
    // a finished one.
    std::ofstream(download_.part_path, std::ios::binary) << bytes;
  }

  const std::string content_ = content_of((3 << 20) + 5);
  util::Runtime rt_{2};
  testing::TempDir dir_;
  testing::ScriptedHttp server_;
  std::shared_ptr<RecordingProgress> progress_ = std::make_shared<RecordingProgress>();
  ChunkedDownload download_;
};

TEST_F(SingleStream, FromZeroSendsNoRangeAndReturnsTheDigest) {
  download_.authorization = "Bearer grant";
  auto result = run();
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, util::sha256_hex(content_));
  // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of binary data twice.
  EXPECT_TRUE(read_all(download_.part_path) == content_);
  EXPECT_EQ(progress_->added.load(), content_.size());
  const auto requests = server_.requests("/f");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, std::nullopt);
  EXPECT_EQ(requests[0].authorization, "Bearer grant");
}

TEST_F(SingleStream, ResumedFromAnOffsetHasNoDigest) {
  write_partial(std::string_view(content_).substr(0, 1000));
  auto result = run();
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  // Only the bytes from 1000 on pass through this stream, so a digest of them would not be that of
  // the file.
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_TRUE(read_all(download_.part_path) == content_);
  ASSERT_EQ(server_.requests("/f").size(), 1u);
  EXPECT_EQ(server_.requests("/f")[0].range, "bytes=1000-");
}

TEST_F(SingleStream, CompletePartialFileNeedsNoRequest) {
  write_partial(content_);
  auto result = run();
  // The file on disk already has the planned length. Nothing is read from the server, so there is
  // no digest to return either.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SingleStream, LongerPartialFileOrAMultiPartLayoutStartsOver) {
  // Four bytes too long, so it cannot be a prefix of the planned file. The download begins again
  // at 0 and reports that as a resume at 0; having seen every byte, it can return the digest.
  write_partial(content_ + "tail");
  auto result = run();
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, util::sha256_hex(content_));
  EXPECT_TRUE(read_all(download_.part_path) == content_);
  EXPECT_EQ(progress_->resumed_calls(), std::vector<std::uint64_t>{0});

  // A resume record beside the file: the layout is not a prefix, so it is not continued.
  write_partial(std::string_view(content_).substr(0, 100));
  // By its length alone the 100-byte file would pass for a prefix and be resumed at 100; the
  // record beside it is what forces a new start. It must be gone afterwards, or it would describe
  // a file that no longer exists.
  std::ofstream(part_sidecar_path(download_.part_path)) << part_sidecar_text(
      content_.size(), std::vector<PartState>{{0, 100, 100}, {100, content_.size(), 0}});
  result = run();
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, util::sha256_hex(content_));
  EXPECT_FALSE(std::filesystem::exists(part_sidecar_path(download_.part_path)));
}

TEST_F(SingleStream, BrokenAndStalledBodiesResume) {
  // Scripted answers are used up in order, and the third request gets the normal file. The first
  // breaks off after 100000 bytes; the second sends 5000 more and then stalls for longer than the
  // 1 s timeout. Each new request starts where the bytes on disk end, hence 100000 and 105000.
  server_.script("/f", {ScriptedAnswer{.truncate_after = 100000},
                        ScriptedAnswer{.stall_after = 5000, .stall = 2s}});
  auto result = run();
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, std::nullopt);  // the finishing attempt started past 0
  EXPECT_TRUE(read_all(download_.part_path) == content_);
  const auto requests = server_.requests("/f");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].range, "bytes=100000-");
  EXPECT_EQ(requests[2].range, "bytes=105000-");
}

TEST_F(SingleStream, MoreBytesThanPlannedIsRefusedAndReset) {
  server_.script("/f", {ScriptedAnswer{.extra = 10}});
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(chunked_error_text(result.error()), "source sent more bytes than planned");
  // The partial file is removed, not cut to the planned size, and progress goes back to 0 to
  // match, so a later attempt cannot resume from it.
  EXPECT_FALSE(std::filesystem::exists(download_.part_path));
  EXPECT_EQ(progress_->resumed_calls(), std::vector<std::uint64_t>{0});
}

TEST_F(SingleStream, AnswersThatEndTheDownload) {
  struct Case {
    ScriptedAnswer answer;
    std::string error;
    std::size_t requests;
  };
  std::vector<Case> cases;
  cases.push_back({ScriptedAnswer{.status = 401}, "peer transfer grant rejected", 1});
  cases.push_back({ScriptedAnswer{.status = 500}, "source returned HTTP 500", 1});
  cases.push_back({ScriptedAnswer{.status = 404}, "source returned HTTP 404", 1});
  for (auto& c : cases) {
    // A new server for each case, so the request count starts at zero. One request each shows that
    // none of these statuses is retried.
    testing::ScriptedHttp server;
    server.serve("/f", content_);
    server.script("/f", {c.answer});
    download_.url = server.url("/f");
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(chunked_error_text(result.error()), c.error);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST_F(SingleStream, ThrottledWaitsRetryAfterAndARangeRefusalFailsTheSource) {
  // The date is not read as seconds, so the wait is the short 100 ms and the whole run stays below
  // 2 s. Nothing was written before the second request, which therefore starts at 0 and still
  // gives a digest.
  server_.script("/f",
                 {ScriptedAnswer{.status = 429,
                                 .headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}});
  const auto started = std::chrono::steady_clock::now();
  auto result = run();
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(*result, util::sha256_hex(content_));

  // A range inside the planned size that the source refuses: its file is shorter than the
  // plan, and asking again cannot help. One request, and the sizes in the text.
  const std::string planned = std::to_string(content_.size());
  // If the refusal names a size, the text gives it. Without one, all that is known is that nothing
  // is served from byte 10 on, so the text says at most 10.
  const std::pair<ScriptedAnswer, std::string> refusals[] = {
      {ScriptedAnswer{.status = 416, .headers = {{"Content-Range", "bytes */5"}}},
       "source serves 5 bytes, " + planned + " planned"},
      {ScriptedAnswer{.status = 416}, "source serves at most 10 bytes, " + planned + " planned"},
  };
  for (const auto& [answer, error] : refusals) {
    // Ten bytes on disk make the next request start at 10, which is where the "at most 10 bytes"
    // comes from.
    write_partial(std::string_view(content_).substr(0, 10));
    server_.script("/f", {answer});
    // The server keeps its log across the cases, so the requests of this run are counted as a
    // difference.
    const auto before = server_.requests("/f").size();
    result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(chunked_error_text(result.error()), error);
    EXPECT_EQ(server_.requests("/f").size() - before, 1u);
  }
}

}  // namespace
}  // namespace velmora::staging
