/*
 * Runs model file downloads and digest checks against a local nginx and real files in temporary
 * directories. A typical test describes a fetch with fetch_of, runs it to its end, and then
 * compares the result or the exact error text, the bytes of the part file and the requests that
 * nginx logged. The nginx logs outlive a single test, so the fixture notes their length at the
 * start and its helpers read only what came later. A part file left by one run changes what the
 * next run does, which is why several tests delete it between cases. The last test calls
 * hash_model_file directly, without a server.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "module/outbound.hpp"
#include "module/requests.hpp"
#include "modules/bandwidth/bandwidth.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/peer/file.hpp"
#include "modules/traffic/traffic.hpp"
#include "recording_progress.hpp"
#include "support/module_kit.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;
using testing::NginxPeer;

constexpr std::uint64_t kFetchMiB = 1 << 20;

// Gives an empty string when the file cannot be opened, so a log that does not exist yet simply
// counts as having length zero.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier content. The parent directories are created first because part paths lie in
// a staging directory that fetch_of only names.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Bytes that differ from block to block, so that a misplaced range shows in the digest.
std::string varied_content(std::uint64_t size, std::string_view seed) {
  std::string content;
  content.reserve(size);
  for (std::uint64_t line = 0; content.size() < size; ++line) {
    content += fmt::format("{} line {}\n", seed, line);
  }
  // The last line written usually runs past the end, so the cut brings the content to exactly
  // `size` bytes.
  content.resize(size);
  return content;
}

// Git hashes a header in front of the content: for "hello\n" that is "blob 6" and a NUL byte. The
// NUL is appended as a char, since a "\0" literal would count as an empty C string and add
// nothing.
std::string git_blob_sha1(std::string_view content) {
  const std::string data = fmt::format("blob {}", content.size()) + '\0' + std::string(content);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), md, &size, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string upper(std::string text) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

model_source::Peer peer_source(std::string base_url, std::string grant, std::string name) {
  return model_source::Peer{std::move(base_url), std::move(grant), std::move(name)};
}

// Builds fetches and reads back what nginx saw of them. GoogleTest makes a new fixture for each
// test, so the part directory, HTTP client and traffic state start fresh, while the nginx instance
// and its logs are shared.
class FetchModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = util::HttpClient::create();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
    // client_.
    ASSERT_TRUE(client.has_value()) << client.error();
    client_ = *client;
    // Earlier tests (and earlier repeats of this one) share the peer's logs.
    access_mark_ = NginxPeer::instance().access_log().size();
    ranges_mark_ = read_file(NginxPeer::instance().dir() / "ranges.log").size();
  }

  // Serves `content` as /files/<name> (and /granted/<name>).
  static void serve(const std::string& name, std::string_view content) {
    write_file(NginxPeer::instance().dir() / "www" / name, content);
  }
  static std::string url(const std::string& path) { return NginxPeer::instance().url(path); }

  // Size and SHA-256 are taken from `content`, so a source that serves the same bytes passes; a
  // test that wants another check overwrites the integrity afterwards. The part path follows from
  // rel_path alone, so two fetches of the same rel_path in one test meet the same part. Operation,
  // origin, peers, transfer and trusted digests stay at their defaults unless the test sets them.
  ModelFileFetch fetch_of(std::string rel_path, std::string_view content,
                          std::vector<ModelSourceRef> sources) {
    ModelFileFetch fetch;
    fetch.file.rel_path = std::move(rel_path);
    fetch.file.size_bytes = content.size();
    fetch.file.integrity = file_integrity::Sha256{util::sha256_hex(content)};
    fetch.file.sources = std::move(sources);
    fetch.part_path = dir_.path() / "staging" / fetch.file.rel_path;
    fetch.repo_id = "o/n";
    fetch.revision = "rev1";
    fetch.client = client_;
    fetch.context = kit_.context();
    return fetch;
  }

  // All operations of a test draw on the same traffic state, even when one replaces another.
  std::shared_ptr<StageOperation> operation(std::optional<std::uint64_t> cap = std::nullopt,
                                            std::size_t connections = 4) {
    return std::make_shared<StageOperation>(bandwidth::new_bandwidth_limiter(traffic_, cap),
                                            connections);
  }

  // Blocks the test's thread until the fetch has ended. Tests that must act during the transfer,
  // to answer a message or to cancel, spawn fetch_model_file themselves.
  std::expected<FetchedModelFile, StageError> run(ModelFileFetch fetch) {
    return kit_.rt().block_on(fetch_model_file(std::move(fetch)));
  }

  // The access log's lines ("METHOD URI STATUS") that mention `token`, in order.
  static std::vector<std::string> requests_for(std::string_view token, std::string_view log) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(log)};
    for (std::string line; std::getline(in, line);) {
      if (line.find(token) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> requests_for(std::string_view token) const {
    // The temporary log text lives until the call returns, and the lines handed back are copies,
    // so nothing refers to it later.
    return requests_for(token, NginxPeer::instance().access_log().substr(access_mark_));
  }
  // The Range headers asked for URIs mentioning `token` ("-" for none), in order.
  std::vector<std::string> ranges_for(std::string_view token) const {
    std::vector<std::string> ranges;
    const std::string log = read_file(NginxPeer::instance().dir() / "ranges.log");
    for (const std::string& line :
         requests_for(token, std::string_view(log).substr(ranges_mark_))) {
      // The Range value is the last field of the line, so everything after the final space is
      // taken; this relies on the value itself having no space.
      ranges.push_back(line.substr(line.rfind(' ') + 1));
    }
    return ranges;
  }

  testing::ModuleKit kit_;
  testing::TempDir dir_;
  std::shared_ptr<util::HttpClient> client_;
  std::shared_ptr<traffic::TrafficState> traffic_ = std::make_shared<traffic::TrafficState>();
  // Byte offsets into the two nginx logs, taken in SetUp; the helpers above skip everything before
  // them.
  std::size_t access_mark_ = 0;
  std::size_t ranges_mark_ = 0;
};

// Expects the extra sources A and B right before the first upstream, or at the end when the plan
// has none. So origin and upstream become origin, A, B, upstream, and origin and peer C become
// origin, C, A, B.
TEST_F(FetchModelFile, TriesExtraSourcesBeforeTheFirstUpstreamAndListsEveryFailure) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  struct Case {
    std::string name;
    std::vector<ModelSourceRef> planned;
    std::vector<std::string> order;  // the peer's requests, in order
    std::string failures;
  };
  // The label in the path tells in the access log which source was asked. An upstream URL is
  // requested as it stands and therefore spells out "/orderup/f", whereas a peer URL gets the
  // file's relative path appended.
  const auto missing = [](std::string name) { return url("/files/missing-" + name); };
  const std::vector<Case> cases = {
      {"up",
       {model_source::Origin{}, model_source::Upstream{missing("up") + "/orderup/f"}},
       {"missing-A", "missing-B", "missing-up"},
       "shared: shared origin is unavailable; A: source returned HTTP 404; B: source returned "
       "HTTP 404; upstream: source returned HTTP 404"},
      {"peer",
       {model_source::Origin{}, peer_source(missing("C"), "g", "C")},
       {"missing-C", "missing-A", "missing-B"},
       "shared: shared origin is unavailable; C: source returned HTTP 404; A: source returned "
       "HTTP 404; B: source returned HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    // The relative path carries the case name, which is later the token that picks this case's
    // requests out of the log.
    const std::string rel = "order" + c.name + "/f";
    ModelFileFetch fetch = fetch_of(rel, "content", c.planned);
    fetch.operation = operation();
    // Extra sources belong to the operation and not to the fetch, so they are added to it before
    // the run starts.
    fetch.operation->add_extra_sources(
        {peer_source(missing("A"), "g", "A"), peer_source(missing("B"), "g", "B")});
    auto fetched = run(std::move(fetch));
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(describe_stage_error(fetched.error()),
              fmt::format("all assigned sources failed for {} ({})", rel, c.failures));
    // Kinds 9 (the origin) and 8 (the downloads) differ.
    EXPECT_EQ(transfer_failure_kind(fetched.error()), 8);

    // nginx logs a request once it has answered it: the last line may come a little later.
    std::vector<std::string> order;
    // Reads the log again up to 100 times with 50 ms between tries, so it gives up after about
    // five seconds and leaves the comparison below to fail.
    for (int tries = 0; tries < 100 && order.size() < c.order.size(); ++tries) {
      if (tries > 0) std::this_thread::sleep_for(50ms);
      // Each try reads the log from the mark again, so lines kept from the previous try would be
      // counted twice.
      order.clear();
      for (const std::string& line : requests_for("/order" + c.name + "/")) {
        // Cuts the label out of the logged line: "GET /files/missing-A/orderup/f 404" gives
        // "missing-A", the text up to the next slash.
        const std::size_t from = line.find("missing-");
        order.push_back(line.substr(from, line.find('/', from) - from));
      }
    }
    EXPECT_EQ(order, c.order);

    // Four sources fail in each case, yet one warning must cover the whole file, naming it and the
    // reasons.
    std::size_t warnings = 0;
    for (const log::Event& event : logs.events()) {
      if (event.message != "all controller-assigned sources failed for model file") continue;
      ++warnings;
      const std::string line = log::format_json(event);
      EXPECT_NE(line.find(rel), std::string::npos) << line;
      EXPECT_NE(line.find("source returned HTTP 404"), std::string::npos) << line;
    }
    EXPECT_EQ(warnings, 1u);
  }
}

TEST_F(FetchModelFile, AFailedDigestDeletesThePartAndTheNextSourceStartsFromByteZero) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const std::string good = varied_content(300000, "good");
  // Both contents have 300000 bytes, so the length cannot reveal the wrong one and only the digest
  // can.
  const std::string bad = varied_content(300000, "bad!");
  serve("digest-good.bin", good);
  serve("digest-bad.bin", bad);
  struct Case {
    std::string name;
    ModelFileIntegrity integrity;
    std::string mismatch;
  };
  const std::vector<Case> cases = {
      {"sha256", file_integrity::Sha256{util::sha256_hex(good)}, "sha256 mismatch"},
      // No digest comes with the download: the part is hashed again.
      {"git", file_integrity::GitBlobSha1{git_blob_sha1(good)}, "git blob sha1 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query does not change which file nginx serves, but it marks the request with the case
    // name so that ranges_for can separate the cases.
    const std::string bad_url = url("/files/digest-bad.bin?" + c.name);
    const std::string good_url = url("/files/digest-good.bin?" + c.name);
    ModelFileFetch fetch =
        fetch_of("digest-" + c.name + ".bin", good,
                 {model_source::Upstream{bad_url}, model_source::Upstream{good_url}});
    fetch.file.integrity = c.integrity;
    const std::filesystem::path part = fetch.part_path;
    // Passes a copy, so the same description can be altered and run again below.
    auto fetched = run(fetch);
    ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error());
    EXPECT_EQ(fetched->kind, ModelSourceKind::kUpstream);
    EXPECT_EQ(fetched->size_bytes, good.size());
    EXPECT_EQ(read_file(part), good);
    const std::vector<std::string> ranges = ranges_for("digest-good.bin?" + c.name);
    ASSERT_EQ(ranges.size(), 1u);
    // "-" means that no Range header was sent. A range starting later would mean that bytes of the
    // rejected download were kept and continued.
    EXPECT_TRUE(ranges[0] == "-" || ranges[0].starts_with("bytes=0-")) << ranges[0];

    // The bad source alone: its part goes and the failure names the check.
    std::filesystem::remove(part);
    // The part from the first run had to go before this: being complete and correct, it would have
    // passed without the bad source being asked.
    fetch.file.sources = {model_source::Upstream{bad_url}};
    fetched = run(fetch);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(describe_stage_error(fetched.error()),
              fmt::format("all assigned sources failed for {} (upstream integrity check: {})",
                          fetch.file.rel_path, c.mismatch));
    EXPECT_EQ(transfer_failure_kind(fetched.error()), 8);
    EXPECT_FALSE(std::filesystem::exists(part));
  }
}

// A file that passed leaves the SHA-256 of its bytes with the part's identity, however it was
// taken (while the bytes arrived, or read back from the part), so that the weights check after
// publication need not read it again; without a SHA-256 of the whole file nothing is left.
TEST_F(FetchModelFile, APassedFileLeavesTheSha256OfThePartAsItIsNow) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const std::string content = varied_content(300000, "trusted");
  serve("trusted.bin", content);
  const std::string sha256 = util::sha256_hex(content);
  struct Case {
    std::string name;
    std::optional<std::string> part;  // left by an earlier attempt
    ModelFileIntegrity integrity;
    std::optional<std::string> kept;
  };
  // The kept digest is in lower case even when the plan gives it in upper case. The last case
  // keeps nothing: no bytes arrive because the part is already complete, and checking it as a git
  // blob yields a SHA-1 over header and content, not a SHA-256 of the file.
  const std::vector<Case> cases = {
      {"streamed", std::nullopt, file_integrity::Sha256{upper(sha256)}, sha256},
      // The earlier bytes were never hashed as they arrived: the part is read back.
      {"resumed", content.substr(0, 100000), file_integrity::Sha256{sha256}, sha256},
      {"streamed, planned as a git blob", std::nullopt,
       file_integrity::GitBlobSha1{git_blob_sha1(content)}, sha256},
      {"complete part planned as a git blob", content,
       file_integrity::GitBlobSha1{git_blob_sha1(content)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` refers into the vector, so the pointer difference is the index of the case. It gives
    // each case its own part file, with a plainer name than the case names with their spaces and
    // commas.
    ModelFileFetch fetch = fetch_of("trusted-" + std::to_string(&c - cases.data()) + ".bin",
                                    content, {model_source::Upstream{url("/files/trusted.bin")}});
    fetch.file.integrity = c.integrity;
    // A new store for each case, so a digest found in it can only come from this run.
    auto trusted = std::make_shared<cache::TrustedDigests>();
    fetch.trusted = trusted;
    if (c.part) write_file(fetch.part_path, *c.part);
    auto fetched = run(fetch);
    ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error());
    ASSERT_EQ(read_file(fetch.part_path), content);
    // Taken after the fetch, because the digest has to be filed under the identity that the
    // finished part has now.
    const std::optional<cache::FileIdentity> now = cache::file_identity(fetch.part_path);
    ASSERT_TRUE(now);
    EXPECT_EQ(trusted->find(*now), c.kept);
  }
}

TEST_F(FetchModelFile, APartFileIsVerifiedWithoutARequestOrStartedOverWhenTooLong) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const std::string content = varied_content(5000, "kept");
  serve("kept.bin", content);
  struct Case {
    std::string name;
    std::string part;
    ModelFileIntegrity integrity;
    std::size_t requests;
  };
  // A part of the full 5000 bytes is checked on disk, with zero requests although the source could
  // serve it, and upper-case digests are accepted. The oversized part starts with the right bytes
  // but is still discarded and fetched again in one request.
  const std::vector<Case> cases = {
      {"complete", content, file_integrity::Sha256{upper(util::sha256_hex(content))}, 0},
      {"complete-git", content, file_integrity::GitBlobSha1{upper(git_blob_sha1(content))}, 0},
      {"oversized", content + "left over from something else",
       file_integrity::Sha256{util::sha256_hex(content)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = url("/files/kept.bin?" + c.name);
    ModelFileFetch fetch =
        fetch_of("kept-" + c.name + ".bin", content, {model_source::Upstream{source}});
    fetch.file.integrity = c.integrity;
    write_file(fetch.part_path, c.part);
    auto fetched = run(fetch);
    ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error());
    EXPECT_EQ(read_file(fetch.part_path), content);
    const std::vector<std::string> ranges = ranges_for("kept.bin?" + c.name);
    EXPECT_EQ(ranges.size(), c.requests);
    for (const std::string& range : ranges) {
      EXPECT_TRUE(range == "-" || range.starts_with("bytes=0-")) << range;
    }
  }
}

TEST_F(FetchModelFile, TheOriginKeepsAFinishedPartAndGivesWayToThePeerWhenItLacksTheFile) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const std::string content = varied_content(3000, "origin");
  serve("from-peer.bin", content);
  testing::TempDir origin;
  // The path follows from the repo "o/n" and revision "rev1" set in fetch_of. The snapshot
  // directory exists but stays empty, so the origin can supply neither file.
  std::filesystem::create_directories(origin.path() / "hub" / "models--o--n" / "snapshots" /
                                      "rev1");

  ModelFileFetch fetch = fetch_of("finished.bin", content, {model_source::Origin{}});
  fetch.origin = core::PathOrigin{origin.path().string()};
  write_file(fetch.part_path, content);
  auto fetched = run(fetch);
  ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error());
  // The origin is reported as the source although it holds no such file: the finished part was
  // enough.
  EXPECT_EQ(fetched->kind, ModelSourceKind::kOrigin);
  EXPECT_EQ(read_file(fetch.part_path), content);

  // Here no part exists, so the origin fails and the peer is next. The kind must name the source
  // that delivered, not the first one tried.
  fetch = fetch_of("from-peer.bin", content,
                   {model_source::Origin{}, peer_source(url("/files"), "g", "node-2")});
  fetch.origin = core::PathOrigin{origin.path().string()};
  fetched = run(fetch);
  ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error());
  EXPECT_EQ(fetched->kind, ModelSourceKind::kPeer);
  EXPECT_EQ(read_file(fetch.part_path), content);
}

TEST_F(FetchModelFile, TheOriginContinuesAPartButStartsAMultiPartLayoutOver) {
  // The odd size makes the two halves differ: of 3145735 bytes the half part holds 1572867, which
  // leaves 1572868 to copy. A mix-up of bytes kept and bytes copied would show.
  const std::string content = varied_content(3 * kFetchMiB + 7, "from the origin");
  testing::TempDir origin;
  write_file(origin.path() / "hub" / "models--o--n" / "snapshots" / "rev1" / "sub" / "w.bin",
             content);
  const auto zeros = [](std::uint64_t n) { return std::string(n, '\0'); };
  struct Case {
    std::string name;
    std::string part;
    bool record;  // a chunked download's resume record beside the part
    std::uint64_t copied;
  };
  const std::vector<Case> cases = {
      {"half", content.substr(0, content.size() / 2), false, content.size() - content.size() / 2},
      // Preallocated: its length says nothing of what arrived, so it is not trusted.
      {"chunked layout", content.substr(0, kFetchMiB) + zeros(content.size() - kFetchMiB), true,
       content.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFileFetch fetch = fetch_of("sub/w.bin", content, {model_source::Origin{}});
    fetch.origin = core::PathOrigin{origin.path().string()};
    fetch.operation = operation();
    auto transfer = std::make_shared<OriginTransferContext>();
    transfer->total_bytes = content.size();
    // The receiving end is held until the case ends but not read; the checks below use the shared
    // status instead of the events.
    auto [events, events_rx] = core::make_outbound_channel(4096);
    transfer->outbound = events;
    fetch.transfer = transfer;
    write_file(fetch.part_path, c.part);
    if (c.record) {
      // One part covers the whole file with its first MiB done, which agrees with the bytes
      // written above: one MiB of content, then zeros. The doubled braces are how fmt writes a
      // literal brace.
      write_file(part_sidecar_path(fetch.part_path),
                 fmt::format(R"({{"size":{},"parts":[{{"start":0,"end":{},"done":{}}}]}})",
                             content.size(), content.size(), kFetchMiB));
      // Makes sure that the record loads, so that starting over cannot be put down to an
      // unreadable record.
      ASSERT_TRUE(kit_.rt().block_on(load_part_sidecar(fetch.part_path, content.size())));
    }
    auto fetched = run(fetch);
    ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error());
    EXPECT_EQ(fetched->kind, ModelSourceKind::kOrigin);
    EXPECT_EQ(read_file(fetch.part_path), content);
    EXPECT_FALSE(std::filesystem::exists(part_sidecar_path(fetch.part_path)));
    {
      // The status is shared with the transfer, so its fields are read under its mutex.
      std::lock_guard lock(transfer->status->mu);
      const OriginFileProgress& file = transfer->status->status.files.at("sub/w.bin");
      // Counts what this run copied and not the file's size: a continued part adds just the
      // missing half, a restarted one all 3145735 bytes.
      EXPECT_EQ(file.bytes_by_source.at("shared"), c.copied);
      EXPECT_EQ(file.completed_source, "shared");
    }
    std::filesystem::remove(fetch.part_path);
  }

  ModelFileFetch missing = fetch_of("sub/none.bin", content, {model_source::Origin{}});
  missing.origin = core::PathOrigin{origin.path().string()};
  auto fetched = run(missing);
  ASSERT_FALSE(fetched.has_value());
  // The text after this prefix describes the read error itself, so only the beginning is compared.
  EXPECT_TRUE(describe_stage_error(fetched.error())
                  .starts_with("all assigned sources failed for sub/none.bin (shared: read "
                               "origin file: "))
      << describe_stage_error(fetched.error());
  // With the origin as the only source its own kind, 9, is reported; the test of the source order
  // gets 8 where downloads failed as well.
  EXPECT_EQ(transfer_failure_kind(fetched.error()), 9);
}

TEST_F(FetchModelFile, PeerUrlsJoinTheBaseAndTheEncodedPathWithOneSlash) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const std::string content = "peer file\n";
  serve("peer dir/a b.txt", content);
  // No slash, one slash and two slashes at the end must all lead to the same request. In the path
  // a space becomes %20 and the dot %2E, while the slash between directories stays.
  for (const std::string base : {"/files", "/files/", "/files//"}) {
    SCOPED_TRACE(base);
    ModelFileFetch fetch =
        fetch_of("peer dir/a b.txt", content, {peer_source(url(base), "g", "node-7")});
    // nginx's log still holds requests from earlier cases and repeats, so the check is for exactly
    // one more than before.
    const std::size_t before = peer.requests("GET /files/peer%20dir/a%20b%2Etxt 200");
    auto fetched = run(fetch);
    ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error());
    EXPECT_EQ(fetched->kind, ModelSourceKind::kPeer);
    EXPECT_EQ(peer.requests_reaching("GET /files/peer%20dir/a%20b%2Etxt 200", before + 1),
              before + 1);
    // A finished part would satisfy the next case without a request, and its URL would go
    // untested.
    std::filesystem::remove(fetch.part_path);
  }
}

TEST_F(FetchModelFile, APeerWithAContextMustBeAValidPlainHttpUrl) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const std::string port = std::to_string(peer.port());
  auto peers = std::make_shared<PeerTransferContexts>();
  // The grant is the key that links a planned source to its context, so both sources below have
  // one.
  for (const std::string grant : {"g-https", "g-bad"}) {
    (*peers)[grant] = new_peer_grant_refresh("n", "models", "o/n", "rev1", grant);
  }
  // P1 has the wrong scheme and P2 an IPv6 bracket that is never closed. Each must fail with its
  // own message, and the failure of P1 must not stop P2 from being tried.
  ModelFileFetch fetch =
      fetch_of("checked.bin", "x",
               {peer_source("https://127.0.0.1:" + port + "/files", "g-https", "P1"),
                peer_source("http://[::1/files", "g-bad", "P2")});
  fetch.peers = peers;
  auto fetched = run(fetch);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(describe_stage_error(fetched.error()),
            "all assigned sources failed for checked.bin (P1: peer model source must use plain "
            "HTTP; P2: peer model source URL is invalid)");
  EXPECT_EQ(transfer_failure_kind(fetched.error()), 8);
  // Both URLs are refused before anything is requested from nginx.
  EXPECT_TRUE(requests_for("checked.bin").empty());
}

TEST_F(FetchModelFile, ARejectedGrantIsRenewedOnceThroughTheController) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const std::string content = varied_content(20000, "granted");
  serve("granted.bin", content);
  struct Case {
    std::string renewed;
    bool fetched;
  };
  // nginx accepts "current-grant" and answers 401 to the others. A good renewal therefore gives
  // one 401 and then a 200; a bad one gives two 401s and ends the attempt without asking for a
  // third grant.
  for (const Case& c : {Case{"current-grant", true}, Case{"still-stale", false}}) {
    SCOPED_TRACE(c.renewed);
    log::CaptureLogs logs;
    const std::size_t rejected_before = peer.requests("GET /granted/granted%2Ebin 401");
    const std::size_t served_before = peer.requests("GET /granted/granted%2Ebin 200");
    auto refresh = new_peer_grant_refresh("node-9", "models", "o/n", "rev1", "stale-grant");
    auto peers = std::make_shared<PeerTransferContexts>();
    (*peers)["planned-grant"] = refresh;
    ModelFileFetch fetch =
        fetch_of("granted.bin", content, {peer_source(url("/granted"), "planned-grant", "node-9")});
    fetch.peers = peers;
    // Both cases use the same part path, and the finished part of the first would let the second
    // succeed without any request.
    std::filesystem::remove(fetch.part_path);

    // Spawned, because the fetch waits for an answer that this thread has to give in the role of
    // the controller.
    auto fetching = util::spawn(kit_.rt().executor(), fetch_model_file(fetch), "fetch");
    auto request = kit_.next_message(5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, "worker:transfer_grant_refresh_request");
    EXPECT_EQ(request->payload["sourceNodeId"], "node-9");
    // The answer must repeat the id of the request, which ties it to the fetch that is waiting.
    const std::string id = request->payload["requestId"];
    ASSERT_TRUE(kit_.host().requests().deliver(
        core::kTransferGrantRefresh,
        *json::parse(R"({"requestId":")" + id + R"(","grant":")" + c.renewed + R"("})")));
    auto joined = kit_.rt().block_on(fetching.join());
    ASSERT_TRUE(joined);
    auto& fetched = *joined;
    // Checked after the fetch has ended, so it also covers a renewed grant that was refused again.
    EXPECT_FALSE(kit_.next_message(200ms)) << "a second refresh was asked";

    if (c.fetched) {
      ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error());
      EXPECT_EQ(read_file(fetch.part_path), content);
      EXPECT_EQ(peer.requests_reaching("GET /granted/granted%2Ebin 200", served_before + 1),
                served_before + 1);
      EXPECT_EQ(peer.requests("GET /granted/granted%2Ebin 401"), rejected_before + 1);
    } else {
      ASSERT_FALSE(fetched.has_value());
      EXPECT_EQ(describe_stage_error(fetched.error()),
                "all assigned sources failed for granted.bin (node-9: peer grant remained "
                "unauthorized after renewal)");
      // A grant that stays refused has a kind of its own, 11, apart from the 8 of other failed
      // downloads.
      EXPECT_EQ(transfer_failure_kind(fetched.error()), 11);
      EXPECT_EQ(peer.requests_reaching("GET /granted/granted%2Ebin 401", rejected_before + 2),
                rejected_before + 2);
    }
    // Grants give access to a peer's files, so none of the three may appear in any log line,
    // whether the fetch succeeds or fails.
    for (const log::Event& event : logs.events()) {
      const std::string line = log::format_json(event);
      for (const std::string& grant :
           {std::string("stale-grant"), std::string("planned-grant"), c.renewed}) {
        EXPECT_EQ(line.find(grant), std::string::npos) << line;
      }
    }
  }
}

TEST_F(FetchModelFile, ACancelledDownloadKeepsItsPartAndTheNextFetchResumesIt) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  const std::string content = varied_content(8 * kFetchMiB, "resumable");
  serve("resumable.bin", content);
  ModelFileFetch fetch =
      fetch_of("resumable.bin", content, {model_source::Upstream{url("/files/resumable.bin")}});
  // The 8 MiB file is well above the 1 MiB minimum, so it is fetched in parts, with 2 MiB as the
  // target size. With no rewind a part resumes exactly where it stopped, which lets the test work
  // out the ranges to expect.
  fetch.chunks.min_chunked_size = 1 * kFetchMiB;
  fetch.chunks.min_part_size = 1 * kFetchMiB;
  fetch.chunks.target_part_size = 2 * kFetchMiB;
  fetch.chunks.resume_rewind = 0;
  auto transfer = std::make_shared<OriginTransferContext>();
  transfer->node_id = "n1";
  transfer->name = "o/n";
  transfer->total_bytes = content.size();
  transfer->total_files = 1;
  auto [events, events_rx] = core::make_outbound_channel(4096);
  transfer->outbound = events;
  fetch.transfer = transfer;
  // Gives zero until the transfer has made an entry for the file. The lock is needed because the
  // download updates the status while this thread polls it.
  auto received = [&transfer] {
    std::lock_guard lock(transfer->status->mu);
    auto file = transfer->status->status.files.find("resumable.bin");
    return file == transfer->status->status.files.end() ? 0 : file->second.received;
  };

  // The cap slows the download down, so that there is time to cancel it before all 8 MiB have
  // arrived.
  fetch.operation = operation(2 * kFetchMiB);
  // The spawned copy of the fetch points to this same operation, so cancelling it here reaches the
  // running download.
  auto first = fetch.operation;
  auto fetching = util::spawn(kit_.rt().executor(), fetch_model_file(fetch), "fetch");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until there is something worth resuming. The loop also ends after ten seconds, so the
  // assertion below has to check which of the two happened.
  while (received() < 2 * kFetchMiB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(received(), 2 * kFetchMiB);
  cancel_stage_operation(*first);
  auto joined = kit_.rt().block_on(fetching.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(describe_stage_error(joined->error()),
            "all assigned sources failed for resumable.bin (upstream: Model transfer cancelled by "
            "the operator)");

  // The part stays at its full, preallocated size beside a record of what arrived.
  ASSERT_TRUE(std::filesystem::exists(fetch.part_path));
  EXPECT_EQ(std::filesystem::file_size(fetch.part_path), content.size());
  auto parts = kit_.rt().block_on(load_part_sidecar(fetch.part_path, content.size()));
  ASSERT_TRUE(parts);
  std::vector<std::string> resumed;
  for (const PartState& part : *parts) {
    // Only parts that were begun but not finished can prove a resume. `end` is exclusive while an
    // HTTP range includes its last byte: a part from 2 MiB to 4 MiB with 1 MiB done must be asked
    // for as bytes=3145728-4194303.
    if (part.done > 0 && part.start + part.done < part.end) {
      resumed.push_back(fmt::format("bytes={}-{}", part.start + part.done, part.end - 1));
    }
  }
  // Without a half-finished part the loop at the end would check nothing and still pass.
  ASSERT_FALSE(resumed.empty());
  // Counts the requests of the cancelled run, so that they can be dropped from the list below and
  // not be taken for those of the second.
  const std::size_t asked_before = ranges_for("resumable.bin").size();

  // The first operation is cancelled, so the second fetch gets a new one, this time without a cap.
  fetch.operation = operation();
  auto fetched = run(fetch);
  ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error());
  EXPECT_EQ(read_file(fetch.part_path), content);
  // The record only serves an unfinished part and must not stay beside a complete file.
  EXPECT_FALSE(std::filesystem::exists(part_sidecar_path(fetch.part_path)));
  std::vector<std::string> asked = ranges_for("resumable.bin");
  asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(asked_before));
  for (const std::string& range : resumed) {
    EXPECT_NE(std::find(asked.begin(), asked.end(), range), asked.end()) << range;
  }
}

TEST(HashModelFile, ComparesDigestsIgnoringCaseAndNamesTheMismatch) {
  testing::TempDir dir;
  const std::string hello = "hello\n";
  // One byte over 1 MiB: two progress marks are expected for it, against one for the six bytes of
  // `hello` and none for an empty file.
  const std::string big = varied_content(kFetchMiB + 1, "big");
  struct Case {
    std::string name;
    std::string content;
    ModelFileIntegrity integrity;
    std::string digest;  // empty: the error below
    std::string error;
    int blocks = 0;
  };
  // The first two blob digests are written out instead of computed, so they do not depend on
  // git_blob_sha1 above. An empty file still has a blob digest, because the header is hashed.
  // Returned digests are in lower case, whatever case the plan used.
  const std::vector<Case> cases = {
      {"empty blob", "", file_integrity::GitBlobSha1{"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
       "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", "", 0},
      {"upper-case blob", hello,
       file_integrity::GitBlobSha1{"CE013625030BA8DBA906F756967F9E9CA394464A"},
       "ce013625030ba8dba906f756967f9e9ca394464a", "", 1},
      {"upper-case sha256", big, file_integrity::Sha256{upper(util::sha256_hex(big))},
       util::sha256_hex(big), "", 2},
      {"wrong sha256", hello, file_integrity::Sha256{util::sha256_hex("other")}, "",
       "sha256 mismatch", 1},
      {"wrong blob", hello, file_integrity::GitBlobSha1{git_blob_sha1("other")}, "",
       "git blob sha1 mismatch", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir.path() / "f";
    write_file(path, c.content);
    auto progress = std::make_shared<RecordingProgress>();
    auto hashed = hash_model_file(HashJob{path, c.content.size(), c.integrity, progress});
    // Holds for the mismatches too: the content is read to its end before the digests are
    // compared.
    EXPECT_EQ(progress->marked.load(), c.blocks);
    if (c.digest.empty()) {
      ASSERT_FALSE(hashed.has_value());
      EXPECT_EQ(hashed.error().kind, StageErrorKind::kIntegrity);
      EXPECT_EQ(describe_stage_error(hashed.error()), c.error);
      continue;
    }
    ASSERT_TRUE(hashed.has_value()) << describe_stage_error(hashed.error());
    EXPECT_EQ(hashed->digest, c.digest);
    EXPECT_EQ(hashed->size, c.content.size());
  }

  auto missing = hash_model_file(
      HashJob{dir.path() / "missing", 1, file_integrity::Sha256{util::sha256_hex("x")}, nullptr});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(describe_stage_error(missing.error()).starts_with("open for hashing: "))
      << describe_stage_error(missing.error());
  // A file that cannot be opened has kind 10, unlike a digest mismatch, which is an integrity
  // error.
  EXPECT_EQ(transfer_failure_kind(missing.error()), 10);

  // Cancelled before the start. The last case of the table left "hello\n" in `f`, which matches
  // the size and digest given here, so the flag is the only reason to fail; a new last case with
  // other content would weaken this.
  auto progress = std::make_shared<RecordingProgress>();
  progress->cancelled = true;
  auto cancelled = hash_model_file(HashJob{
      dir.path() / "f", hello.size(), file_integrity::Sha256{util::sha256_hex(hello)}, progress});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, StageErrorKind::kCancelled);
}

}  // namespace
}  // namespace velmora::staging
