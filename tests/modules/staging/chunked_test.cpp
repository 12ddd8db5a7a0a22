/*
 * Downloads model files in byte ranges against two servers, a real nginx and a scripted fake, and
 * checks the assembled file, its digest, the resume record beside it and the connection permits. A
 * fixture holds the runtime, client, temporary folder, permit budget and progress recorder; tests
 * build a download from them, adjust it, and run it to the end or spawn it to abort it. What a
 * source was asked comes from nginx's range log, matched by a URI made unique per request, or from
 * the fake's own request list. Tests that need nginx share its served files, so a file name must
 * keep one size throughout.
 */
#include "modules/staging/chunked/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/scripted_http.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/operation.hpp"
#include "recording_progress.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;
using testing::NginxPeer;
using testing::ScriptedAnswer;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(PlanPartCount, FollowsTheRule) {
  struct Case {
    std::uint64_t size;
    std::uint64_t connections;
    std::uint64_t parts;
  };
  // The rows fit this reading: take the number of connections, but no more than one part per full
  // 16 MiB and no fewer than one per started 64 MiB, capped at 4096, with a single part below 64
  // MiB. So 100 MiB on 8 gives 6 (100/16 rounded down), 200 MiB on 3 gives 4 (200/64 rounded up)
  // and 576 MiB on 8 gives 9. The first two rows pin the threshold to the byte.
  for (const Case& c : std::vector<Case>{{64 * kMiB - 1, 8, 1},
                                         {64 * kMiB, 8, 4},
                                         {64 * kMiB, 4, 4},
                                         {64 * kMiB, 3, 3},
                                         {64 * kMiB, 1, 1},
                                         {100 * kMiB, 8, 6},
                                         {200 * kMiB, 8, 8},
                                         {200 * kMiB, 3, 4},  // more than the permits: one stream
                                         {576 * kMiB, 8, 9},
                                         {1024 * kMiB, 8, 16},
                                         {1024 * kMiB, 32, 32},
                                         {1ull << 50, 8, 4096},
                                         {0, 8, 1}}) {
    EXPECT_EQ(plan_part_count(c.size, c.connections), c.parts) << c.size << " " << c.connections;
  }
}

// Slashes split the path and are not encoded themselves; every other byte outside letters and
// digits becomes a percent escape, including '-', '.' and '_', which a URI would allow as they
// are. Encoding works on bytes, so the two-byte UTF-8 character gives two escapes. An empty path
// still yields one empty segment, not an empty list.
TEST(EncodePathSegments, EncodesEverythingButLettersAndDigits) {
  EXPECT_EQ(encode_path_segments("model-00001.safetensors"),
            std::vector<std::string>{"model%2D00001%2Esafetensors"});
  EXPECT_EQ(encode_path_segments("sub dir/a_b/Z9"),
            (std::vector<std::string>{"sub%20dir", "a%5Fb", "Z9"}));
  EXPECT_EQ(encode_path_segments("\xc3\xa9/%/.."),
            (std::vector<std::string>{"%C3%A9", "%25", "%2E%2E"}));
  EXPECT_EQ(encode_path_segments(""), std::vector<std::string>{""});
}

// The digest is the SHA-256 of content in hex, the form a finished download returns.
struct ServedFile {
  std::string name;
  std::string content;
  std::string digest;
};

// Files in nginx's www folder, written once per test binary.
const ServedFile& served(const std::string& name, std::size_t size) {
  // Keyed by name alone: a second call with another size gets the first file back. References into
  // a std::map survive later insertions, so tests may hold the returned one while further files
  // are added.
  static std::map<std::string, ServedFile> files;
  auto found = files.find(name);
  if (found != files.end()) return found->second;
  ServedFile file{name, testing::random_bytes(size, size), {}};
  file.digest = util::sha256_hex(file.content);
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before a test can ask nginx for it.
  std::ofstream(NginxPeer::instance().dir() / "www" / name, std::ios::binary) << file.content;
  return files.emplace(name, std::move(file)).first->second;
}

// A query that makes each request's URI its own in nginx's log, also when tests repeat.
std::string tagged(std::string_view uri) {
  // The counter is appended with '&', so the URI passed in must already have a query:
  // "/files/big200?t=eight" becomes "/files/big200?t=eight&n=1" on the first call. Without it,
  // ranges_asked would also count requests from an earlier repetition.
  static std::atomic<int> sequence{0};
  return fmt::format("{}&n={}", uri, ++sequence);
}

// A file that cannot be opened reads as an empty string, so polling a log that does not exist yet
// finds no entries and does not fail.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChunkedDownloadTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use client_ without
  // checking it.
  void SetUp() override {
    auto client = util::HttpClient::create();
    ASSERT_TRUE(client.has_value()) << client.error();
    client_ = *client;
  }

  // Builds a download the test can still change before it runs. The part path is the same on each
  // call within a test, which is how a second download finds what the first one left behind.
  ChunkedDownload download(std::string url, std::uint64_t size, std::size_t permits) {
    ChunkedDownload d;
    d.client = client_;
    d.url = std::move(url);
    d.part_path = dir_ / "model.bin.part";
    d.size = size;
    // Each call with permits replaces budget_, so later checks of free permits concern the most
    // recently built download. With 0 permits the download gets no budget and budget_ keeps its
    // old value.
    if (permits > 0) d.connections = budget_ = std::make_shared<ConnectionBudget>(permits);
    d.progress = progress_;
    d.stall_timeout = 2s;
    return d;
  }
  // Blocks the test thread until the download ends. The value is an optional digest, so comparing
  // *result with a digest also fails when none was returned.
  std::expected<std::optional<std::string>, ChunkedError> run(ChunkedDownload d) {
    return rt_.block_on(download_file_chunked(std::move(d)));
  }

  // The Range headers nginx logged for `uri` ("-" without one), once `count` are there.
  static std::vector<std::string> ranges_asked(const std::string& uri, std::size_t count) {
    // nginx may write its log line after the client has its answer, so the log is read again every
    // 10 ms, for about 2 s at most. `count` is a minimum to wait for, not a limit: the result
    // holds whatever was logged by then, and fewer entries if time runs out.
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
      // Each round reads the log from its beginning, so entries from the previous round must go or
      // they would be counted twice.
      out.clear();
      std::istringstream log(read_all(NginxPeer::instance().dir() / "ranges.log"));
      std::string connection, number, logged_uri, status, range;
      while (log >> connection >> number >> logged_uri >> status >> range) {
        if (logged_uri == uri) out.push_back(range);
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  // Parts are half-open but HTTP ranges include their last byte, hence the minus one: range_of(0,
  // 25 MiB) is "bytes=0-26214399".
  static std::string range_of(std::uint64_t first, std::uint64_t end) {
    return fmt::format("bytes={}-{}", first, end - 1);
  }

  // Declared first and therefore destroyed last, after the folder, client, budget and progress
  // recorder that its tasks may use.
  util::Runtime rt_{2};
  testing::TempDir dir_;
  std::shared_ptr<util::HttpClient> client_;
  std::shared_ptr<ConnectionBudget> budget_;
  std::shared_ptr<RecordingProgress> progress_ = std::make_shared<RecordingProgress>();
};

TEST_F(ChunkedDownloadTest, EightPermitsFetchEightPartsWithTheDigest) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const auto& file = served("big200", 200 * kMiB);
  const std::string uri = tagged("/files/big200?t=eight");
  auto result = run(download(peer.url(uri), file.content.size(), 8));
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, file.digest);
  EXPECT_EQ(util::sha256_file(dir_ / "model.bin.part").value_or(""), file.digest);
  EXPECT_FALSE(std::filesystem::exists(part_sidecar_path(dir_ / "model.bin.part")));
  EXPECT_FALSE(std::filesystem::exists(part_sidecar_tmp_path(dir_ / "model.bin.part")));
  EXPECT_EQ(budget_->free_permits(), 8u);
  // Each byte is counted once; a part fetched twice would push the sum above the file size.
  EXPECT_EQ(progress_->added.load(), file.content.size());
  EXPECT_EQ(progress_->resumed_calls(), std::vector<std::uint64_t>{0});

  auto asked = ranges_asked(uri, 8);
  // Parts run side by side and reach the log in no fixed order. Both lists are sorted as text, so
  // the order is not numeric but is the same for both.
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected;
  for (std::uint64_t i = 0; i < 8; ++i)
    expected.push_back(range_of(i * 25 * kMiB, (i + 1) * 25 * kMiB));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

TEST_F(ChunkedDownloadTest, ResumeRewindsUnfinishedPartsAndSkipsFinishedOnes) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const auto& file = served("big200", 200 * kMiB);
  // 200 MiB on 8 permits plans 8 parts of 25 MiB; the saved record has to describe that same
  // split.
  const std::uint64_t part = 25 * kMiB;
  const auto path = dir_ / "model.bin.part";
  // Part 0 has 5 MiB, part 1 20 MiB, part 2 is complete; what is not counted as done is garbage.
  std::string partial(file.content.size(), '\xee');
  partial.replace(0, 5 * kMiB, file.content, 0, 5 * kMiB);
  partial.replace(part, 20 * kMiB, file.content, part, 20 * kMiB);
  partial.replace(2 * part, part, file.content, 2 * part, part);
  std::ofstream(path, std::ios::binary) << partial;
  std::vector<PartState> saved;
  // A PartState is start, end and the bytes done counted from start, so a part is complete when
  // done equals end minus start.
  for (std::uint64_t i = 0; i < 8; ++i) saved.push_back(PartState{i * part, (i + 1) * part, 0});
  saved[0].done = 5 * kMiB;
  saved[1].done = 20 * kMiB;
  saved[2].done = part;
  std::ofstream(part_sidecar_path(path)) << part_sidecar_text(file.content.size(), saved);

  const std::string uri = tagged("/files/big200?t=resume");
  auto result = run(download(peer.url(uri), file.content.size(), 8));
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, file.digest);
  // An unfinished part goes back 8 MiB, but not past its start: 20 MiB done becomes 12, 5 MiB
  // becomes 0. With the complete third part, 12 + 25 = 37 MiB count as resumed and the other 163
  // MiB as added.
  EXPECT_EQ(progress_->resumed_calls(), std::vector<std::uint64_t>{12 * kMiB + part});
  EXPECT_EQ(progress_->added.load(), file.content.size() - 12 * kMiB - part);

  // Seven requests for eight parts, since the complete one is not asked for again. Part 0 is
  // fetched from its start and part 1 from 12 MiB in.
  auto asked = ranges_asked(uri, 7);
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected{range_of(0, part), range_of(part + 12 * kMiB, 2 * part)};
  for (std::uint64_t i = 3; i < 8; ++i) expected.push_back(range_of(i * part, (i + 1) * part));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

TEST_F(ChunkedDownloadTest, CancelledHalfWayResumesFromTheRecord) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const auto& file = served("big200", 200 * kMiB);
  const auto path = dir_ / "model.bin.part";
  progress_->cancel_after = 100 * kMiB;
  auto result = run(download(peer.url(tagged("/files/big200?t=cancel")), file.content.size(), 8));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(chunked_error_text(result.error()), "Model transfer cancelled by the operator");
  EXPECT_EQ(budget_->free_permits(), 8u);
  ASSERT_TRUE(std::filesystem::exists(part_sidecar_path(path)));
  // The file has its full length although only part of it was fetched, so its size says nothing
  // about progress; only the record does.
  EXPECT_EQ(std::filesystem::file_size(path), file.content.size());

  // A fresh recorder starts counting at zero and carries no cancel_after, which would otherwise
  // stop the second run too.
  progress_ = std::make_shared<RecordingProgress>();
  result = run(download(peer.url(tagged("/files/big200?t=cancel")), file.content.size(), 8));
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, file.digest);
  const auto resumed = progress_->resumed_calls();
  ASSERT_EQ(resumed.size(), 1u);
  // How much the record held at the cancel depends on timing, so only the sum is exact: resumed
  // and newly added bytes must make up the file, with none missing or counted twice.
  EXPECT_GT(resumed[0], 0u);
  EXPECT_EQ(resumed[0] + progress_->added.load(), file.content.size());
  EXPECT_FALSE(std::filesystem::exists(part_sidecar_path(path)));
}

// A download killed before the record's next period must still leave what finished: a part that
// ends is recorded at once.
TEST_F(ChunkedDownloadTest, AFinishedPartIsRecordedAtOnce) {
  testing::ScriptedHttp server;
  const std::string content = testing::random_bytes(64 * kMiB, 11);
  server.serve("/m", content);
  // The first part asked for is served whole; the others send nothing until they are given up.
  std::vector<ScriptedAnswer> answers{ScriptedAnswer{}};
  // Growing from one to four elements leaves the first answer plain and fills the other three with
  // the stalling one.
  answers.resize(4, ScriptedAnswer{.stall_after = 0, .stall = 10s});
  server.script("/m", answers);
  const auto path = dir_ / "model.bin.part";
  ChunkedDownload d = download(server.url("/m"), content.size(), 4);
  // Far longer than the test runs, so no periodic write can explain a finished part in the record.
  d.record_interval = 1h;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The coroutine lambda captures nothing and takes its state as parameters, which are kept in the
  // coroutine frame. Captures would live in the lambda object, which is gone once this statement
  // ends.
  auto handle = util::spawn(
      rt_.executor(),
      [](ChunkedDownload d, std::shared_ptr<std::atomic<bool>> ended) -> util::Task<void> {
        auto downloading = download_file_chunked(std::move(d));
        co_await std::move(downloading);
        ended->store(true);
      }(std::move(d), ended));

  // A record that is missing or does not parse counts as not yet recorded, so the polling loop
  // simply tries again.
  auto finished_part_recorded = [&] {
    const auto text = util::read_file(part_sidecar_path(path), 1 << 20);
    if (!text) return false;
    const auto parts = parse_part_sidecar(*text, content.size());
    return parts && std::ranges::any_of(*parts, [](const PartState& part) {
             return part.done == part.end - part.start;
           });
  };
  // The loop stops at the first finished part or when the download ends, whichever comes first.
  // The `ended` flag keeps a failing download from leaving the test polling forever.
  bool recorded = false;
  while (!ended->load() && !(recorded = finished_part_recorded())) std::this_thread::sleep_for(5ms);
  // The other parts are still stalled, so the task is aborted, then joined before the server and
  // the shared state it uses go out of scope.
  handle.abort();
  (void)rt_.block_on(handle.join());
  EXPECT_TRUE(recorded) << "the download ended before its record showed the finished part";
}

TEST_F(ChunkedDownloadTest, SourceWithoutRangesFallsBackToOneStream) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const auto& file = served("big64", 64 * kMiB);
  const std::string uri = tagged("/ranges-off/big64?t=fallback");
  // Has to exist before the run, since the fallback is recognised by its log line.
  log::CaptureLogs logs;
  auto result = run(download(peer.url(uri), file.content.size(), 4));
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, file.digest);
  EXPECT_TRUE(logs.contains("source does not honour byte ranges — falling back to one stream"));
  // Progress may be reported for the attempt in parts first; the last report must be 0 because the
  // single stream starts over.
  const auto resumed = progress_->resumed_calls();
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.back(), 0u);
  EXPECT_EQ(budget_->free_permits(), 4u);
  // At least one request for a part comes before the final one, which carries no Range header.
  const auto asked = ranges_asked(uri, 2);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), "-");
  EXPECT_EQ(util::sha256_file(dir_ / "model.bin.part").value_or(""), file.digest);
}

TEST_F(ChunkedDownloadTest, RefusalsEndTheDownload) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  {  // one request per part, no retry
    const std::string uri = tagged("/grant-rejected/big64?t=parts");
    auto result = run(download(peer.url(uri), 64 * kMiB, 4));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(chunked_error_text(result.error()), "peer transfer grant rejected");
    EXPECT_EQ(ranges_asked(uri, 4).size(), 4u);
    EXPECT_EQ(budget_->free_permits(), 4u);
  }
  {  // a Retry-After of 0 is waited out five times, then the stream gives up
    const std::string uri = tagged("/throttled/small?t=one");
    // 1000 bytes lie far below the 64 MiB threshold, so this is a single stream. Six requests are
    // the first one and its five retries.
    auto d = download(peer.url(uri), 1000, 4);
    // A path of its own, so nothing the rejected download left at the default path can be taken
    // for a partial file.
    d.part_path = dir_ / "small.part";
    auto result = run(std::move(d));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(chunked_error_text(result.error()), "source remained throttled after retries");
    EXPECT_EQ(ranges_asked(uri, 6).size(), 6u);
  }
}

TEST_F(ChunkedDownloadTest, BusyBudgetGivesOneStream) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const auto& file = served("big200", 200 * kMiB);
  const std::string uri = tagged("/files/big200?t=busy");
  auto d = download(peer.url(uri), file.content.size(), 8);
  // The budget exists only once download() has built it, so the permits are taken in between. With
  // 3 of 8 left, a plan of 4 parts does not fit, and the request goes out without a Range.
  ASSERT_TRUE(budget_->try_take(5));  // 200 MiB plans 4 parts on 3 connections, needs 3 more
  auto result = run(std::move(d));
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, file.digest);
  EXPECT_EQ(ranges_asked(uri, 1), std::vector<std::string>{"-"});
  // The test still holds its 5 permits, so 3 free means the download returned what it used.
  EXPECT_EQ(budget_->free_permits(), 3u);
}

// Parts that answer with more than their range, break off or stall still assemble the file.
TEST_F(ChunkedDownloadTest, MisbehavingPartsAreCutOrRestarted) {
  testing::ScriptedHttp server;
  const std::string content = testing::random_bytes(64 * kMiB, 7);
  server.serve("/m", content);
  // Three scripted answers meet four parts; the fourth is answered normally. The surplus 3 MiB are
  // cut off without a new request, while the truncated and the stalled part are each asked for
  // once more: 4 + 2 = 6 requests.
  server.script("/m",
                {ScriptedAnswer{.extra = 3 * kMiB}, ScriptedAnswer{.truncate_after = 1 * kMiB + 17},
                 ScriptedAnswer{.stall_after = 2 * kMiB, .stall = 3s}});
  auto d = download(server.url("/m"), content.size(), 4);
  d.stall_timeout = 1s;  // well below the scripted 3 s stall, well above a loaded pause
  auto result = run(std::move(d));
  ASSERT_TRUE(result.has_value()) << chunked_error_text(result.error());
  EXPECT_EQ(*result, util::sha256_hex(content));
  EXPECT_EQ(util::sha256_file(dir_ / "model.bin.part").value_or(""), util::sha256_hex(content));
  EXPECT_EQ(server.requests("/m").size(), 6u);
  EXPECT_EQ(budget_->free_permits(), 4u);
}

TEST_F(ChunkedDownloadTest, PermitsGoBackWhenTheDownloadIsAborted) {
  testing::ScriptedHttp server;
  const std::string content = testing::random_bytes(64 * kMiB, 9);
  server.serve("/m", content);
  server.script("/m",
                std::vector<ScriptedAnswer>(4, ScriptedAnswer{.stall_after = 0, .stall = 10s}));
  auto handle = util::spawn(rt_.executor(),
                            download_file_chunked(download(server.url("/m"), content.size(), 4)));
  // The abort must hit a download whose four parts are all in flight, so the test waits up to
  // about 5 s for their requests.
  for (int i = 0; i < 500 && server.requests().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(budget_->free_permits(), 0u);
  budget_->set_limit(2);  // lowered while every permit is held
  handle.abort();
  EXPECT_FALSE(rt_.block_on(handle.join()).has_value());
  // Four permits come back to a limit of two, so two are free, not four.
  EXPECT_EQ(budget_->free_permits(), 2u);
}

}  // namespace
}  // namespace velmora::staging
