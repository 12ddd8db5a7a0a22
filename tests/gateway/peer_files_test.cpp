/*
 * Exercises the serving of model files to peer nodes, from single steps up to whole downloads over
 * a loopback socket. The early tests call one step each with tables of inputs: grant verification,
 * path decoding, range parsing, session admission, pacing and link-refusing opens. The PeerFiles
 * fixture then runs complete requests against a cache tree and a manifest written into a temporary
 * folder. Its requests share one PeerServingState, so open sessions, the pacing clock and
 * remembered policy carry over from one request to the next within a test. Grants for the verifier
 * are judged against the fixed kNow, while fixture requests are signed against the real clock.
 */
#include "gateway/peer_files.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/manifest.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::gateway {

// GoogleTest finds this by argument-dependent lookup, which does not look into the unnamed
// namespace below, so it has to stay outside it. It lets a failed EXPECT_EQ on two errors show
// their kind, text and file size in readable form.
void PrintTo(const GatewayError& error, std::ostream* out) {
  *out << "GatewayError kind " << static_cast<int>(error.kind) << " text \"" << error.text
       << "\" size " << error.file_size;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kKey = "model-transfer-token";
constexpr std::string_view kNode = "node-a";
// Passed to verify_transfer_grant as the current time, in Unix milliseconds, which makes the
// expiry cases exact: an expiry equal to kNow is refused, while kNow + 1 is accepted.
constexpr std::uint64_t kNow = 1'800'000'000'000;

std::string peer_files_hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // The digest is raw bytes and may contain zeros, so the string is built from the length HMAC
  // reports (32 for SHA-256) and not from a terminator.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Builds payload, dot, signature, both parts in base64url. The signature covers the encoded
// payload text and not the JSON behind it, so the verifier can check it before decoding. The JSON
// is not inspected here, which lets tests sign malformed payloads.
std::string make_grant(std::string_view json, std::string_view key = kKey) {
  const std::string payload = util::base64url_encode(json);
  return payload + "." + util::base64url_encode(peer_files_hmac_sha256(key, payload));
}

// The defaults form a grant that is valid for kNode at kNow. A test overrides one field by
// designated initializer, so a refusal can be put down to that field.
struct GrantFields {
  std::string source = std::string(kNode);
  std::string dest = "node-b";
  std::string kind = "models";
  std::optional<std::string> repo = "org/model";
  std::optional<std::string> revision = "rev1";
  std::uint64_t expires = kNow + 60'000;
};

std::string grant_json(const GrantFields& f) {
  json::OJson doc;
  doc["sourceNodeId"] = f.source;
  doc["destNodeId"] = f.dest;
  doc["kind"] = f.kind;
  // A missing repository or revision is written as an explicit null. The form that leaves the key
  // out altogether is covered by a hand-written JSON text in the acceptance test.
  doc["hfRepo"] = f.repo ? json::OJson(*f.repo) : json::OJson(nullptr);
  doc["revision"] = f.revision ? json::OJson(*f.revision) : json::OJson(nullptr);
  doc["expiresAt"] = f.expires;
  return json::dump_compact(doc);
}

// The signature text with its two unused trailing bits set: the same bytes, written wrongly.
std::string with_noncanonical_tail(std::string token) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t index = kAlphabet.find(token.back());
  // 32 signature bytes are 256 bits, but their 43 base64url characters carry 258, so the last
  // character ends in two zero bits and its index is a multiple of 4. Setting both bits turns an A
  // (index 0) into a D (index 3), which a lenient decoder would read as the same bytes.
  token.back() = kAlphabet[index | 3];
  return token;
}

// Each case breaks one thing in a token and expects the identical error, so the error value does
// not reveal to a caller which check refused it.
TEST(TransferGrant, EveryFaultIsTheSameUnauthorizedRefusal) {
  const std::string good = make_grant(grant_json({}));
  const std::string payload = good.substr(0, good.find('.'));
  const std::string mac = peer_files_hmac_sha256(kKey, payload);
  // Signs the given text exactly as it stands. The padded payload therefore carries a matching
  // signature, and its refusal has to come from the encoding.
  const auto signed_payload = [](const std::string& text) {
    return text + "." + util::base64url_encode(peer_files_hmac_sha256(kKey, text));
  };
  struct Case {
    std::string name;
    std::string token;
  };
  // The shortened signature is encoded again after the cut, so it is well-formed base64url of the
  // wrong length. In the case with another payload, good.substr(payload.size()) starts at the dot
  // and so appends the old signature to new content. The expiry is exclusive: a grant that expires
  // at kNow is already refused.
  const std::vector<Case> cases = {
      {"three parts", good + ".x"},
      {"no dot", payload},
      {"empty", ""},
      {"signature of 31 bytes", payload + "." + util::base64url_encode(mac.substr(0, 31))},
      {"padded signature", good + "="},
      {"non-canonical signature bits", with_noncanonical_tail(good)},
      {"wrong key", make_grant(grant_json({}), "other-token")},
      {"signature of another payload",
       util::base64url_encode(grant_json({.dest = "node-x"})) + good.substr(payload.size())},
      {"padded payload", signed_payload(util::base64_encode(grant_json({})))},
      {"other source", make_grant(grant_json({.source = "node-c"}))},
      {"source differs in case", make_grant(grant_json({.source = "Node-A"}))},
      {"blank destination", make_grant(grant_json({.dest = " \t "}))},
      {"empty destination", make_grant(grant_json({.dest = ""}))},
      {"expires now", make_grant(grant_json({.expires = kNow}))},
      {"expired", make_grant(grant_json({.expires = kNow - 1}))},
      {"payload not JSON", make_grant("not json")},
      {"duplicate key",
       make_grant(R"({"sourceNodeId":"node-a","sourceNodeId":"node-a","destNodeId":"b",)"
                  R"("kind":"models","expiresAt":1900000000000})")},
      {"missing expiry",
       make_grant(R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"models"})")},
      {"negative expiry",
       make_grant(R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"models","expiresAt":-1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = verify_transfer_grant(c.token, kKey, kNode, kNow);
    ASSERT_FALSE(grant.has_value());
    EXPECT_EQ(grant.error(), GatewayError::missing_or_invalid_data_token());
  }
}

// The array form is positional: source, destination, kind, repository, revision, expiry. In the
// object form unknown keys are skipped, and a null and an absent field both come out as nullopt.
// The expiry uses the full unsigned 64-bit range, so 18446744073709551615 has to survive parsing
// without passing through a signed or floating-point type.
TEST(TransferGrant, AcceptsTheObjectAndArrayFormsUnderAnyKey) {
  // The block of SHA-256 is 64 bytes, so 100 characters are enough to exceed it.
  const std::string long_key(100, 'k');
  struct Case {
    std::string name;
    std::string json;
    std::string key;
    TransferGrant expected;
  };
  const std::vector<Case> cases = {
      {"object with unknown key",
       R"({"extra":[1],"sourceNodeId":"node-a","destNodeId":"node-b","kind":"models",)"
       R"("hfRepo":"org/model","revision":"rev1","expiresAt":1800000000001})",
       std::string(kKey),
       {"node-a", "node-b", "models", "org/model", "rev1", kNow + 1}},
      {"object without repository",
       R"({"sourceNodeId":"node-a","destNodeId":"node-b","kind":"registry",)"
       R"("hfRepo":null,"expiresAt":18446744073709551615})",
       std::string(kKey),
       {"node-a", "node-b", "registry", std::nullopt, std::nullopt, UINT64_MAX}},
      {"array",
       R"(["node-a","node-b","models","org/model","rev1",1800000060000])",
       std::string(kKey),
       {"node-a", "node-b", "models", "org/model", "rev1", kNow + 60'000}},
      // Longer than the hash block: the key is hashed first.
      {"long key",
       grant_json({}),
       long_key,
       {"node-a", "node-b", "models", "org/model", "rev1", kNow + 60'000}},
      {"empty key",
       grant_json({}),
       "",
       {"node-a", "node-b", "models", "org/model", "rev1", kNow + 60'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = verify_transfer_grant(make_grant(c.json, c.key), c.key, kNode, kNow);
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(*grant, c.expected);
  }
}

TEST(TransferGrant, NowIsTheSystemClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The value is bracketed by two readings of the system clock. Both bounds are inclusive because
  // all three calls usually fall within the same millisecond.
  const std::uint64_t now = now_unix_millis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

TEST(PathSegment, DecodesPercentEscapesAndRefusesWhatCouldLeaveTheFolder) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  };
  // A nullopt marks a refusal. The dot and separator checks have to work on the decoded text,
  // since %2e%2e and a%2Fb look harmless before decoding. Names that merely begin with dots, such
  // as ..x, are allowed, and a plus sign stays a plus sign. The decoded bytes must also be valid
  // UTF-8: %c0%ae is an overlong spelling of a dot and is refused, as is a lone %ff.
  const std::vector<Case> cases = {
      {"config.json", "config.json"},
      {"model%2D00001.safetensors", "model-00001.safetensors"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"%41%4a", "AJ"},
      {"..x", "..x"},
      {"a+b", "a+b"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"%2e", std::nullopt},
      {"%2e%2e", std::nullopt},
      {"%2E%2E", std::nullopt},
      {"a%2Fb", std::nullopt},
      {"a%5cb", std::nullopt},
      {"a\\b", std::nullopt},
      {"a%00b", std::nullopt},
      {"%zz", std::nullopt},
      {"%4", std::nullopt},
      {"abc%", std::nullopt},
      {"%%41", std::nullopt},
      {"%ff", std::nullopt},
      {"%c0%ae", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto decoded = decode_path_segment(c.raw);
    if (c.decoded) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, *c.decoded);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), GatewayError::peer_serving_forbidden());
    }
  }
}

TEST(ByteRange, ReadsOneRangeAndRefusesTheRestWithTheFileSize) {
  struct Case {
    std::string value;
    std::uint64_t total;
    std::optional<ByteRange> range;
  };
  // Both ends of a ByteRange are inclusive. For 10 bytes, an end past the file is cut to 9, and
  // the suffix form -3 becomes 7 to 9, with a suffix longer than the file giving all of it. The
  // largest 64-bit number is accepted and clamped, while one more overflows and is refused rather
  // than wrapping round. A file of 0 bytes has no valid range at all.
  const std::vector<Case> cases = {
      {"bytes=0-", 10, ByteRange{0, 9}},
      {"bytes=5-100", 10, ByteRange{5, 9}},
      {"bytes=-3", 10, ByteRange{7, 9}},
      {"bytes=-30", 10, ByteRange{0, 9}},
      {"bytes=9-9", 10, ByteRange{9, 9}},
      {"bytes=0-0", 1, ByteRange{0, 0}},
      {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
      {"bytes=-18446744073709551615", 10, ByteRange{0, 9}},
      {"bytes=-0", 10, std::nullopt},
      {"bytes=10-", 10, std::nullopt},
      {"bytes=3-2", 10, std::nullopt},
      {"bytes=0-1,4-5", 10, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=5", 10, std::nullopt},
      {"bytes=1-2-3", 10, std::nullopt},
      {"bytes=+1-2", 10, std::nullopt},
      {"bytes=1-+2", 10, std::nullopt},
      {"bytes= 1-2", 10, std::nullopt},
      {"bytes=1-2 ", 10, std::nullopt},
      {"Bytes=1-2", 10, std::nullopt},
      {"items=1-2", 10, std::nullopt},
      {"bytes=18446744073709551616-", 10, std::nullopt},
      {"bytes=0-18446744073709551616", 10, std::nullopt},
      {"bytes=-18446744073709551616", 10, std::nullopt},
      {"bytes=1-2\x80", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " of " + std::to_string(c.total));
    auto range = parse_byte_range(c.value, c.total);
    if (c.range) {
      ASSERT_TRUE(range.has_value());
      EXPECT_EQ(*range, *c.range);
    } else {
      ASSERT_FALSE(range.has_value());
      EXPECT_EQ(range.error(), GatewayError::invalid_byte_range(c.total));
    }
  }
}

// Destination, kind, repository and revision together identify a session. Requests that agree in
// all four share one entry and raise its count; a difference in one of them needs a session of its
// own.
PeerSessionKey session(std::string revision, std::string dest = "node-b") {
  return {std::move(dest), "models", "org/model", std::move(revision)};
}

TEST(PeerSessions, OneSessionWhenNoneAreAllowedAndItsRequestsAlwaysGetIn) {
  auto table = std::make_shared<PeerSessionTable>();
  // A limit of 0 still admits one session, since an empty table lets the first key in. The pointer
  // that admit returns holds the place, and destroying it gives the place back.
  auto first = PeerSessionTable::admit(table, session("r1"), 0);
  ASSERT_NE(first, nullptr);
  auto second = PeerSessionTable::admit(table, session("r1"), 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(PeerSessionTable::admit(table, session("r2"), 0), nullptr);
  EXPECT_EQ(PeerSessionTable::admit(table, session("r1", "node-c"), 0), nullptr);
  ASSERT_EQ(table->snapshot().size(), 1u);
  EXPECT_EQ(table->snapshot()[0].count, 2u);

  first.reset();
  // One of the two requests of r1 is still open, so its entry stays and keeps r2 out. The entry
  // goes only when its count falls from 1 to 0.
  EXPECT_EQ(PeerSessionTable::admit(table, session("r2"), 0), nullptr);
  EXPECT_EQ(table->snapshot()[0].count, 1u);
  second.reset();
  EXPECT_TRUE(table->snapshot().empty());
  EXPECT_NE(PeerSessionTable::admit(table, session("r2"), 0), nullptr);
}

TEST(PeerSessions, ReleasingAnEarlierSessionKeepsTheOthersCounts) {
  auto table = std::make_shared<PeerSessionTable>();
  auto a = PeerSessionTable::admit(table, session("a"), 3);
  auto b1 = PeerSessionTable::admit(table, session("b"), 3);
  auto b2 = PeerSessionTable::admit(table, session("b"), 3);
  auto c = PeerSessionTable::admit(table, session("c"), 3);
  ASSERT_TRUE(a && b1 && b2 && c);
  EXPECT_EQ(PeerSessionTable::admit(table, session("d"), 3), nullptr);

  a.reset();
  const auto entries = table->snapshot();
  ASSERT_EQ(entries.size(), 2u);
  // Removing a from a, b, c leaves c, b: the last entry takes the freed place. A holder must
  // therefore still release the right entry after entries have moved, and the count of 2 for b
  // shows that it was not disturbed.
  EXPECT_EQ(entries[0].key, session("c"));
  EXPECT_EQ(entries[0].count, 1u);
  EXPECT_EQ(entries[1].key, session("b"));
  EXPECT_EQ(entries[1].count, 2u);
  EXPECT_NE(PeerSessionTable::admit(table, session("d"), 3), nullptr);
}

// Runs pace_transfer on a real runtime and measures wall time, so the bounds in these tests leave
// room for scheduling delays.
class PeerFilesPacing : public ::testing::Test {
 protected:
  // Seconds until every pace of `sizes` has returned, all started together.
  double paced_seconds(const std::vector<std::uint64_t>& sizes, std::uint32_t aggregate_mibps) {
    const auto start = std::chrono::steady_clock::now();
    auto clock = std::make_shared<PacingClock>(start);
    std::vector<util::TaskHandle<void>> handles;
    for (std::uint64_t n : sizes) {
      // All transfers are spawned before the first join, so they reserve on the shared clock at
      // the same time. Joining inside this loop would run them one after another and hide whether
      // they share the rate. The joins below also keep clock and traffic_ alive until the last
      // task has ended.
      handles.push_back(
          util::spawn(rt_.executor(), pace_transfer(n, aggregate_mibps, traffic_, *clock)));
    }
    for (auto& handle : handles) {
      auto joined = rt_.block_on(handle.join());
      EXPECT_TRUE(joined.has_value());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  util::Runtime rt_{4, 2};
  traffic::TrafficState traffic_;
};

TEST_F(PeerFilesPacing, TransfersShareTheAggregateRate) {
  // Two transfers of 1 MiB at a joint 1 MiB/s take 2 seconds. If each had the rate to itself, both
  // would be done after 1 second, which the lower bound rules out.
  const double seconds = paced_seconds({1u << 20, 1u << 20}, 1);
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 2.6);
}

TEST_F(PeerFilesPacing, NeitherCapNorAggregateMeansNoWait) {
  // An aggregate rate of 0 means no limit. At 1 TiB each, applying even a very high rate by
  // mistake would push the time far beyond the bound.
  EXPECT_LT(paced_seconds({1ull << 40, 1ull << 40}, 0), 0.5);
}

TEST_F(PeerFilesPacing, TheInferenceCapBelowTheAggregateRateWins) {
  // The cap is 4 MiB/s, so 2 MiB take 0.5 seconds. It applies with no aggregate rate set as well
  // as below one: at 1000 MiB/s the second run would need only 2 ms, so its half second has to
  // come from the cap.
  traffic::apply_inference_pressure(traffic_, true, "throttled", 4u << 20);
  const double capped = paced_seconds({2u << 20}, 0);
  EXPECT_GE(capped, 0.45);
  EXPECT_LT(capped, 0.9);
  const double under_aggregate = paced_seconds({2u << 20}, 1000);
  EXPECT_GE(under_aggregate, 0.45);
  EXPECT_LT(under_aggregate, 0.9);
}

TEST(PacingSchedule, ASlotEndsAfterThoseBeforeItAndLateSendersKeepTheirPlace) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t = Clock::now();
  struct Case {
    const char* name;
    Clock::duration next;  // the schedule's next instant, relative to now
    Clock::duration slot;
    Clock::duration wait;  // until the new slot ends
  };
  // The new slot starts at the later of next and now minus kPacingSlack, and the wait runs to its
  // end. With next 10 ms behind and a slot of 4 ms, it ends at -6 ms; a negative wait means the
  // sender is late and goes on at once. After an idle hour the start is pulled up to the slack, so
  // unused time cannot be saved up for a long burst. The -10 ms case needs kPacingSlack to be at
  // least 10 ms.
  const std::vector<Case> cases = {
      {"ahead: after the slots reserved before", 1s, 1s, 2s},
      {"on time", 0ms, 100ms, 100ms},
      {"behind within the slack: the debt is made up", -10ms, 4ms, -6ms},
      {"behind at the slack", -kPacingSlack, 30ms, 30ms - kPacingSlack},
      {"idle: starts again from the slack", -1h, 100ms, 100ms - kPacingSlack},
  };
  for (const Case& c : cases) {
    PacingClock clock(t + c.next);
    EXPECT_EQ(clock.reserve(t, c.slot), c.wait) << c.name;
    // The schedule moves to the end of the slot just reserved, so the next caller queues behind
    // it.
    EXPECT_EQ(clock.next, t + c.wait) << c.name;
  }
}

// One connection that reads and sends each chunk after its slot ended: the time that takes must
// not stretch the schedule, so the connection keeps to the rate.
TEST(PacingSchedule, OneConnectionKeepsTheRateDespiteItsSendTime) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  PacingClock clock(start);
  const Clock::duration slot = 1ms;  // 1 MiB at 1000 MiB/s
  const Clock::duration send = 300us;
  Clock::time_point now = start;
  constexpr int kChunks = 1000;
  for (int i = 0; i < kChunks; ++i) {
    // Time is only simulated here, nothing sleeps. The first chunk waits 1 ms and ends at 1.3 ms;
    // the second slot ends at 2 ms, so its wait is just 0.7 ms and it ends at 2.3 ms. The send
    // time is absorbed by the next wait. A late sender gets a negative wait, which is raised to
    // zero because time cannot run backwards.
    now += std::max(clock.reserve(now, slot), Clock::duration::zero()) + send;
  }
  const double rate = static_cast<double>(kChunks) * std::chrono::duration<double>(slot).count() /
                      std::chrono::duration<double>(now - start).count();
  // 1000 chunks end at 1000.3 ms, a rate of about 0.9997. If each slot started only after the
  // previous send, a chunk would cost 1.3 ms and the rate would fall to about 0.77.
  EXPECT_GT(rate, 0.99);
  EXPECT_LE(rate, 1.0);
}

TEST(NoLinkOpen, RefusesLinksOnTheWayAndAnythingButARegularFile) {
  TempDir dir;
  // The path of the temporary folder may itself run through a link, and then even the regular file
  // would be refused. Resolving it first leaves only the links created below.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "real");
  write_text(base / "real" / "file", "0123456789");
  fs::create_directory_symlink(base / "real", base / "linked-dir");
  fs::create_symlink(base / "real" / "file", base / "real" / "linked-file");
  // A blocking open of a FIFO for reading waits for a writer, and there is none here. An open that
  // checked the file type only afterwards, without a non-blocking flag, would hang the test.
  ASSERT_EQ(::mkfifo((base / "real" / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    fs::path path;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"regular file", base / "real" / "file", true},
      {"link as last component", base / "real" / "linked-file", false},
      {"link as directory component", base / "linked-dir" / "file", false},
      {"directory", base / "real", false},
      {"fifo", base / "real" / "fifo", false},
      {"missing", base / "real" / "none", false},
      {"relative", "real/file", false},
  };
  // Both lookup methods run against the same table, so they have to agree on what opens and what
  // is refused.
  for (NoLinkLookup lookup : {NoLinkLookup::kBest, NoLinkLookup::kWalk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (lookup == NoLinkLookup::kWalk ? " (walk)" : ""));
      auto opened = open_regular_file_no_links(c.path, lookup);
      ASSERT_EQ(opened.has_value(), c.opens);
      if (!c.opens) continue;
      EXPECT_EQ(opened->size, 10u);
      char buf[4] = {};
      // Reading through the returned descriptor shows that it refers to the file whose size was
      // reported: 4 bytes from offset 6 of ten digits are 6789.
      EXPECT_EQ(::pread(opened->fd.get(), buf, 4, 6), 4);
      EXPECT_EQ(std::string(buf, 4), "6789");
    }
  }
}

const std::string kPeerFilesRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";
const std::string kContent = "0123456789";

// A node whose primary cache root holds org/model in the hub layout (snapshot entries linking
// into blobs), with a manifest that allows peer serving.
class PeerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    const fs::path repo = cache::hub_subdir(root_ / "cache") / "models--org--model";
    const fs::path snapshot = repo / "snapshots" / kPeerFilesRevision;
    fs::create_directories(repo / "blobs");
    fs::create_directories(snapshot / "weights" / "nested");
    write_text(repo / "blobs" / "aaa", kContent);
    write_text(repo / "blobs" / "bbb", "weights");
    write_text(root_ / "outside.txt", "secret");
    // A relative link target is resolved from the folder that holds the link. From
    // snapshots/<revision> two steps up reach the repository folder; the link inside weights needs
    // three.
    fs::create_symlink("../../blobs/aaa", snapshot / "config.json");
    fs::create_symlink("../../../blobs/bbb", snapshot / "weights" / "model.bin");
    // This link leads to a file that exists and can be read, so its refusal must come from the
    // target lying outside the repository and not from a failed open.
    fs::create_symlink(root_ / "outside.txt", snapshot / "escape.txt");
    write_text(snapshot / "empty.txt", "");
    // The second revision links to the same blob, so its content is equal and only the revision in
    // the grant sets the two apart.
    fs::create_directories(repo / "snapshots" / kOtherRevision);
    fs::create_symlink("../../blobs/aaa", repo / "snapshots" / kOtherRevision / "config.json");

    manifest_.cache_disks.push_back({.host_path = (root_ / "cache").string()});
    // With a single session allowed, a request for the other revision is turned away while an
    // answer is still open. The aggregate rate of 0 leaves transfers unpaced unless a test sets
    // one.
    manifest_.peer_serve = {.enabled = true, .aggregate_mibps = 0, .max_sessions = 1};
    save_manifest();

    state_ = std::make_shared<PeerServingState>();
    state_->manifest_path = root_ / "manifest.json";
    // Token and node identity sit in swappable cells, so a test can replace them between two
    // requests without building a new state.
    state_->token = std::make_shared<SwapCell<std::string>>(std::string(kKey));
    state_->node_id = std::make_shared<SwapCell<std::string>>(std::string(kNode));
    state_->pacing = std::make_shared<PacingClock>(std::chrono::steady_clock::now());
    state_->traffic = std::make_shared<traffic::TrafficState>();
    cache::CacheEnvironment env;
    env.default_host_path = (root_ / "default-cache").string();
    state_->cache_env = env;
  }

  void save_manifest() {
    // A change to manifest_ has no effect on requests until it is written here. A failing ASSERT
    // leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(core::write_manifest(manifest_, root_ / "manifest.json").has_value());
  }

  static std::string bearer(const GrantFields& fields) {
    GrantFields f = fields;
    // Overwrites whatever expiry the caller set with ten minutes from now, since requests are
    // checked against the real clock. A test that needs an expired grant has to build the header
    // itself.
    f.expires = now_unix_millis() + 600'000;
    return "Bearer " + make_grant(grant_json(f));
  }

  // The default grant names the revision that SetUp created. A caller that passes its own fields
  // replaces that default whole, so without a revision of its own the grant falls back to rev1,
  // which the cache does not hold.
  static GatewayRequest get(std::string target, std::optional<std::string> range = std::nullopt,
                            GrantFields fields = {.revision = kPeerFilesRevision}) {
    GatewayRequest request{"GET", std::move(target), {{"authorization", bearer(fields)}}};
    if (range) request.headers.push_back({"range", *range});
    return request;
  }

  std::expected<GatewayResponse, GatewayError> serve(GatewayRequest request) {
    return rt_.block_on(serve_peer_request(std::move(request), state_));
  }

  static std::string body_of(const GatewayResponse& answer) {
    EXPECT_TRUE(answer.file.has_value());
    if (!answer.file) return {};
    std::string out(answer.file->length, '\0');
    // Reads the bytes that the answer promises, from its offset and for its length, and does not
    // move the descriptor's file position. An empty file asks for 0 bytes and gets 0.
    const ssize_t n = ::pread(answer.file->file.get(), out.data(), out.size(),
                              static_cast<off_t>(answer.file->offset));
    EXPECT_EQ(n, static_cast<ssize_t>(out.size()));
    return out;
  }

  util::Runtime rt_{2, 4};
  TempDir dir_;
  fs::path root_;
  core::Manifest manifest_;
  std::shared_ptr<PeerServingState> state_;
};

TEST_F(PeerFiles, RefusalsFollowTheOrderOfTheChecks) {
  const std::string file = "/files/models/models--org--model/config.json";
  struct Case {
    std::string name;
    GatewayRequest request;
    std::function<void(core::Manifest&)> manifest;
    GatewayError expected;
  };
  // For cases where the request alone must cause the refusal. The others change the manifest and
  // send a request that is otherwise valid.
  const auto no_manifest_change = [](core::Manifest&) {};
  std::vector<Case> cases;
  cases.push_back({"HEAD of the probe",
                   {"HEAD", std::string(kModelTransferProbePath), {}},
                   no_manifest_change,
                   GatewayError::no_such_engine_route()});
  cases.push_back({"POST",
                   {"POST", file, get(file).headers},
                   no_manifest_change,
                   GatewayError::no_such_engine_route()});
  cases.push_back({"no token",
                   {"GET", file, {}},
                   no_manifest_change,
                   GatewayError::missing_or_invalid_data_token()});
  // The expiry is 1000 ms after the Unix epoch. The header is built by hand because bearer would
  // replace the expiry.
  cases.push_back(
      {"expired grant",
       {"GET", file, {{"authorization", "Bearer " + make_grant(grant_json({.expires = 1000}))}}},
       no_manifest_change,
       GatewayError::missing_or_invalid_data_token()});
  cases.push_back({"external rental", get(file),
                   [](core::Manifest& m) { m.external_rental = true; },
                   GatewayError::peer_serving_forbidden()});
  cases.push_back({"peer serving disabled", get(file),
                   [](core::Manifest& m) { m.peer_serve.enabled = false; },
                   GatewayError::peer_serving_forbidden()});
  cases.push_back({"registry grant", get(file, std::nullopt, {.kind = "registry"}),
                   no_manifest_change, GatewayError::peer_serving_forbidden()});
  cases.push_back({"outside the prefix", get("/files/other/models--org--model/config.json"),
                   no_manifest_change, GatewayError::no_such_engine_route()});
  cases.push_back({"prefix alone", get("/files/models/"), no_manifest_change,
                   GatewayError::no_such_engine_route()});
  cases.push_back({"one segment", get("/files/models/models--org--model"), no_manifest_change,
                   GatewayError::no_such_engine_route()});
  cases.push_back({"dot-dot segment", get("/files/models/models--org--model/%2e%2e/x"),
                   no_manifest_change, GatewayError::peer_serving_forbidden()});
  // The trailing slash adds an empty last segment. Segment decoding refuses an empty text, so the
  // answer is forbidden and not an unknown route.
  cases.push_back({"trailing slash", get(file + "/"), no_manifest_change,
                   GatewayError::peer_serving_forbidden()});
  cases.push_back({"grant without revision", get(file, std::nullopt, {.revision = std::nullopt}),
                   no_manifest_change, GatewayError::peer_serving_forbidden()});
  cases.push_back({"other repository", get("/files/models/models--org--other/config.json"),
                   no_manifest_change, GatewayError::peer_serving_forbidden()});
  cases.push_back({"link out of the repository", get("/files/models/models--org--model/escape.txt"),
                   no_manifest_change, GatewayError::peer_serving_forbidden()});
  cases.push_back({"directory", get("/files/models/models--org--model/weights"), no_manifest_change,
                   GatewayError::peer_serving_forbidden()});
  cases.push_back({"missing file", get("/files/models/models--org--model/none.json"),
                   no_manifest_change, GatewayError::no_such_engine_route()});
  // The grant is well formed and may name any revision, so one that the cache lacks counts as a
  // file not found. A grant with no revision at all, in contrast, is forbidden.
  cases.push_back({"unknown revision", get(file, std::nullopt, {.revision = "feedface"}),
                   no_manifest_change, GatewayError::no_such_engine_route()});
  cases.push_back({"range past the end", get(file, "bytes=10-"), no_manifest_change,
                   GatewayError::invalid_byte_range(10)});
  cases.push_back({"any range of an empty file",
                   get("/files/models/models--org--model/empty.txt", "bytes=0-"),
                   no_manifest_change, GatewayError::invalid_byte_range(0)});

  const core::Manifest allowed = manifest_;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the manifest that allows serving; otherwise a change such as
    // external_rental would leak into the cases after it.
    manifest_ = allowed;
    c.manifest(manifest_);
    save_manifest();
    auto answer = serve(std::move(c.request));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.expected);
  }
  // A refused request must not keep its place in the session table, at whichever step it was
  // refused. With one session allowed, a single leftover could block other transfers.
  EXPECT_TRUE(state_->sessions->snapshot().empty());
}

TEST_F(PeerFiles, AnUnreadableManifestForbidsServing) {
  // With no manifest there is no policy to read, and the request is refused rather than served
  // under defaults.
  fs::remove(root_ / "manifest.json");
  auto answer = serve(get("/files/models/models--org--model/config.json"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), GatewayError::peer_serving_forbidden());
}

// What the listener remembers between requests never outlives a change: a new manifest, one
// rewritten in place, or a rotated token applies to the very next request.
TEST_F(PeerFiles, RememberedPolicyAndGrantsFollowEveryChange) {
  state_->memo = new_peer_request_memo(0s);
  const std::string target = "/files/models/models--org--model/config.json";
  // The same request, with the same grant, is sent throughout. A different answer can thus only
  // come from a change in the manifest, the token or the node identity.
  const GatewayRequest request = get(target);
  const auto status_of = [&](GatewayRequest r) -> unsigned {
    auto answer = serve(std::move(r));
    return answer ? answer->status : gateway_error_response(answer.error()).status;
  };
  // The first request fills what the listener remembers, and the second runs with it in place.
  // Changing the manifest only after that shows that remembered policy is given up.
  ASSERT_EQ(status_of(request), 200u);
  ASSERT_EQ(status_of(request), 200u);

  manifest_.peer_serve.enabled = false;
  save_manifest();
  EXPECT_EQ(status_of(request), 403u) << "replaced manifest";
  manifest_.peer_serve.enabled = true;
  save_manifest();
  ASSERT_EQ(status_of(request), 200u);

  state_->token->store(std::string("rotated-token"));
  EXPECT_EQ(status_of(request), 401u) << "rotated token";
  state_->token->store(std::string(kKey));
  // The signature is valid again at this point, so the 401 comes from the source named in the
  // grant, which no longer matches the node.
  state_->node_id->store(std::string("node-renamed"));
  EXPECT_EQ(status_of(request), 401u) << "other source identity";
  state_->node_id->store(std::string(kNode));
  ASSERT_EQ(status_of(request), 200u);

  // Same file, same length, changed within the time stamps' granularity: a manifest changed this
  // recently is read again whatever its metadata says.
  state_->memo = new_peer_request_memo();
  ASSERT_EQ(status_of(request), 200u);
  const std::string_view before = "\"externalRental\": false";
  std::string text = testing::read_text(root_ / "manifest.json");
  const std::size_t at = text.find(before);
  ASSERT_NE(at, std::string::npos) << text;
  // The second space makes up for true being one letter shorter than false, so the file keeps its
  // exact length.
  text.replace(at, before.size(), "\"externalRental\":  true");
  {
    // Opening with in and out together overwrites the existing file without truncating or
    // replacing it, unlike the default mode of ofstream. The block closes the stream, so the new
    // bytes are written out before the next request reads the manifest.
    std::ofstream out(root_ / "manifest.json", std::ios::in | std::ios::out | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  EXPECT_EQ(status_of(request), 403u) << "rewritten in place";
}

TEST_F(PeerFiles, TheProbeNeedsNoToken) {
  auto answer = serve({"GET", std::string(kModelTransferProbePath), {}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 204u);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_FALSE(answer->file.has_value());
}

TEST_F(PeerFiles, ServesWholeFilesThroughSnapshotLinks) {
  struct Case {
    std::string target;
    std::string content;
  };
  // The query string is not part of the file name, and %2E inside a name decodes to an ordinary
  // dot. Links that stay within the repository are followed. An empty file is a normal 200 with
  // length 0; only a range request on it is refused.
  for (const Case& c : std::vector<Case>{
           {"/files/models/models--org--model/config.json", kContent},
           {"/files/models/models--org--model/config.json?download=1", kContent},
           {"/files/models/models--org--model/config%2Ejson", kContent},
           {"/files/models/models--org--model/weights/model.bin", "weights"},
           {"/files/models/models--org--model/empty.txt", ""},
       }) {
    SCOPED_TRACE(c.target);
    auto answer = serve(get(c.target));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
    ASSERT_EQ(answer->headers.size(), 1u);
    EXPECT_EQ(answer->headers[0].name, "accept-ranges");
    EXPECT_EQ(answer->headers[0].value, "bytes");
    EXPECT_EQ(answer->file->offset, 0u);
    EXPECT_EQ(answer->file->length, c.content.size());
    EXPECT_EQ(body_of(*answer), c.content);
    EXPECT_TRUE(answer->file->pace);
  }
}

TEST_F(PeerFiles, ServesOneByteRangeWithItsContentRange) {
  struct Case {
    std::string range;
    std::string content_range;
    std::string content;
  };
  // The content-range header gives the range actually served, with inclusive ends and the full
  // size: bytes=5-100 of 10 bytes is answered as 5-9/10, which is 5 bytes.
  for (const Case& c : std::vector<Case>{
           {"bytes=0-", "bytes 0-9/10", "0123456789"},
           {"bytes=5-100", "bytes 5-9/10", "56789"},
           {"bytes=-3", "bytes 7-9/10", "789"},
           {"bytes=2-2", "bytes 2-2/10", "2"},
       }) {
    SCOPED_TRACE(c.range);
    auto answer = serve(get("/files/models/models--org--model/config.json", c.range));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 206u);
    ASSERT_EQ(answer->headers.size(), 2u);
    EXPECT_EQ(answer->headers[0].name, "accept-ranges");
    EXPECT_EQ(answer->headers[1].name, "content-range");
    EXPECT_EQ(answer->headers[1].value, c.content_range);
    EXPECT_EQ(body_of(*answer), c.content);
  }
}

TEST_F(PeerFiles, AnotherRevisionWaitsUntilTheOpenAnswersEnd) {
  const std::string target = "/files/models/models--org--model/config.json";
  auto first = serve(get(target));
  ASSERT_TRUE(first.has_value());
  auto again = serve(get(target));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(state_->sessions->snapshot().size(), 1u);
  EXPECT_EQ(state_->sessions->snapshot()[0].count, 2u);

  const GrantFields other{.revision = kOtherRevision};
  auto busy = serve(get(target, std::nullopt, other));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), GatewayError::transfer_session_busy());

  // The file part of an answer holds its place in the session, so dropping it ends that request.
  // The other answer is still open, hence the next request for the other revision is refused
  // again.
  first->file.reset();
  EXPECT_FALSE(serve(get(target, std::nullopt, other)).has_value());
  again->file.reset();
  EXPECT_TRUE(state_->sessions->snapshot().empty());
  auto admitted = serve(get(target, std::nullopt, other));
  ASSERT_TRUE(admitted.has_value());
  // Both revisions hold the same bytes, so the content proves only that the file is served. Which
  // revision was admitted is read from the session key below.
  EXPECT_EQ(body_of(*admitted), kContent);
  ASSERT_EQ(state_->sessions->snapshot().size(), 1u);
  EXPECT_EQ(state_->sessions->snapshot()[0].key.revision, kOtherRevision);
}

TEST_F(PeerFiles, AnswersCarryTheErrorsHeaders) {
  const std::string target = "/files/models/models--org--model/config.json";
  auto probe =
      rt_.block_on(serve_peer_files({"GET", std::string(kModelTransferProbePath), {}}, state_));
  EXPECT_EQ(probe.status, 204u);

  // serve_peer_files turns errors into complete responses, so status and headers can be checked
  // directly. A suffix of zero bytes selects nothing and gives 416.
  auto range = rt_.block_on(serve_peer_files(get(target, "bytes=-0"), state_));
  EXPECT_EQ(range.status, 416u);
  const auto header = [](const GatewayResponse& r, std::string_view name) -> std::string {
    for (const HttpHeader& h : r.headers) {
      if (h.name == name) return h.value;
    }
    return "(none)";
  };
  EXPECT_EQ(header(range, "content-range"), "bytes */10");

  // This answer has to stay alive until the next request has run. Dropped earlier, it would free
  // the only session, and the other revision would get 200 instead of 429.
  auto held = rt_.block_on(serve_peer_files(get(target), state_));
  EXPECT_EQ(held.status, 200u);
  auto busy = rt_.block_on(
      serve_peer_files(get(target, std::nullopt, {.revision = kOtherRevision}), state_));
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(header(busy, "retry-after"), "1");
}

// Sends one request that asks the server to close afterwards; everything read until it does.
std::string fetch_until_close(int fd, const std::string& request) {
  // MSG_NOSIGNAL makes a send to a closed connection return an error; without it SIGPIPE would end
  // the whole test process.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  char buf[64 * 1024];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in steps of half a second lets the loop look at its deadline even when no data
    // arrives, so a stalled server ends in a failed check and not in a hang. A recv of 0 means the
    // server has closed, and an error stops the loop as well.
    if (::poll(&p, 1, 500) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  return received;
}

TEST_F(PeerFiles, ConcurrentDownloadsShareTheAggregateRateThroughTheConnectionCore) {
  manifest_.peer_serve.aggregate_mibps = 1;
  save_manifest();
  std::string big(2u << 20, '\0');
  // The pattern repeats every 23 bytes, which shares no factor with a power of two. Chunks of such
  // a size that were swapped or sent twice would therefore not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const fs::path repo = cache::hub_subdir(root_ / "cache") / "models--org--model";
  write_text(repo / "blobs" / "big", big);
  fs::create_symlink("../../blobs/big", repo / "snapshots" / kPeerFilesRevision / "big.bin");

  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one at bind. getsockname then writes it into
  // addr, which the clients use to connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);

  // The close header makes the server end the connection after its answer, and that is what
  // fetch_until_close waits for. Both clients send the same grant, so they share one session and
  // fit the limit of 1.
  const std::string request =
      "GET /files/models/models--org--model/big.bin HTTP/1.1\r\n"
      "host: peer\r\nauthorization: " +
      bearer({.revision = kPeerFilesRevision}) + "\r\nconnection: close\r\n\r\n";
  std::vector<util::UniqueFd> clients;
  std::vector<util::TaskHandle<std::optional<std::string>>> served;
  for (int i = 0; i < 2; ++i) {
    util::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Connecting before accepting works on a single thread, because the kernel completes the
    // handshake for a listening socket and queues the connection. Accepting at once pairs each
    // client with its own server side.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    boost::asio::ip::tcp::socket socket(rt_.executor());
    socket.assign(boost::asio::ip::tcp::v4(), accepted);
    // The handler takes its own reference to the shared state. Both connections thus use the same
    // pacing clock and session table, which is what makes them divide the rate.
    RequestHandler handler = [state = state_](GatewayRequest r) {
      return serve_peer_files(std::move(r), state);
    };
    served.push_back(util::spawn(rt_.executor(),
                                 serve_http1_connection(std::move(socket), std::move(handler), {}),
                                 "peer connection"));
    // The descriptor is moved out of the loop's scope, since its destructor would otherwise close
    // the client at the end of this pass.
    clients.push_back(std::move(client));
  }

  const auto start = std::chrono::steady_clock::now();
  // Sized before the threads start, so each reader writes to its own element and the vector does
  // not reallocate under them. They are read only after both joins.
  std::vector<std::string> received(2);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] { received[i] = fetch_until_close(clients[i].get(), request); });
  }
  for (std::thread& reader : readers) reader.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (const std::string& answer : received) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, head_end);
    EXPECT_NE(answer.find("content-length: 2097152"), std::string::npos);
    EXPECT_TRUE(answer.substr(head_end + 4) == big);
  }
  // Two files of 2 MiB at a joint 1 MiB/s take 4 seconds. With a rate for each connection the
  // downloads would finish after about 2 seconds.
  EXPECT_GE(seconds, 3.8);
  EXPECT_LT(seconds, 5.5);
  // The connection tasks are joined before the session table is checked, because a client may see
  // the end of its answer before the server side has released its place. The timeout keeps a
  // connection that does not close from blocking the test.
  for (auto& task : served) {
    auto joined = rt_.block_on(util::with_timeout(5s, task.join()));
    EXPECT_TRUE(joined.has_value());
  }
  EXPECT_TRUE(state_->sessions->snapshot().empty());
}

}  // namespace
}  // namespace velmora::gateway
