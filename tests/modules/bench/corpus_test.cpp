/*
 * Runs prepare_corpus against real directories and an nginx peer, checking that it returns the
 * directory whose "<profile>.jsonl" has the requested SHA-256. A test names candidate directories
 * through inputs(), may publish a body through serve(), and then drives the coroutine to its end
 * through prepare(). The cases go from a cached copy, through downloads, the size cap and a hash
 * mismatch, to refused input and the choice of directories. Cases looped over within one test
 * share the same temporary directory, so what one case leaves on disk is visible to the next
 * unless it is cleared.
 */
#include "modules/bench/corpus.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::bench {
namespace {

using testing::NginxPeer;
using testing::ScopedEnv;
using testing::TempDir;

// Expected digests are computed from this text, so changing it needs no hash edited elsewhere.
const std::string kCorpusBody = "{\"prompt\": \"hello\"}\n{\"prompt\": \"again\"}\n";

// Changes ASCII lower-case letters only, so a hex digest keeps its digits: "a1f" becomes "A1F".
// Used to show that a digest's case does not matter.
std::string corpus_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The names in `dir`; none when it does not exist.
std::vector<std::string> corpus_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, a missing directory gives an end iterator instead of throwing,
  // so the loop body never runs. The order of entries is unspecified, which is harmless while
  // callers expect at most one name.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// GoogleTest builds a new fixture for each test, so directories and runtime are not carried from
// one test to another.
class BenchCorpusTest : public ::testing::Test {
 protected:
  // Only composes the path and creates nothing, so a test can start with the directory absent.
  std::filesystem::path dir(int n) const { return tmp_ / fmt::format("corpus-{}", n); }

  CorpusInputs inputs(std::optional<std::string> release_base = std::nullopt) const {
    CorpusInputs in;
    in.release_base = std::move(release_base);
    // The order is the order of preference: tests expect dir(1) to win whenever it is usable.
    in.dirs = {dir(1), dir(2)};
    return in;
  }

  // `body` served as "<base>/corpus/<profile>.jsonl"; the base.
  std::string serve(const NginxPeer& nginx, const std::string& tag, const std::string& profile,
                    const std::string& body) const {
    // The nginx instance is shared between tests, so each passes its own tag to keep its files
    // apart. The "corpus" folder is left out of the returned base because the code under test
    // appends it.
    const std::filesystem::path folder = nginx.dir() / "www" / tag / "corpus";
    std::filesystem::create_directories(folder);
    testing::write_text(folder / (profile + ".jsonl"), body);
    return nginx.url("/files/" + tag);
  }

  // A regular file, so that any directory asked for beneath it cannot be created.
  std::filesystem::path blocker() const {
    // A file in the path's way makes creation fail even for root, which permission bits would not.
    const std::filesystem::path path = tmp_ / "blocker";
    testing::write_text(path, "a file, not a directory\n");
    return path;
  }

  std::expected<std::filesystem::path, std::string> prepare(std::string profile, CorpusSpec spec,
                                                            CorpusInputs in) {
    return rt_.block_on(prepare_corpus(std::move(profile), std::move(spec), std::move(in)));
  }

  TempDir tmp_;
  // Declared after tmp_, so it is destroyed first, while tmp_ still exists.
  util::Runtime rt_{2, 2};
};

TEST_F(BenchCorpusTest, AMatchingCachedCopyIsUsedWithoutAsking) {
  const std::string digest = util::sha256_hex(kCorpusBody);
  // A bound port nobody listens on: any download would be refused.
  testing::SilentTcpListener closed(false);
  const std::string unreachable = fmt::format("http://127.0.0.1:{}", closed.port());
  struct Case {
    std::string label;
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::string sha256;
    std::optional<std::string> release_base;
    int found_in;
  };
  for (const Case& c : std::vector<Case>{
           {"upper-case digest", kCorpusBody, std::nullopt, corpus_upper(digest), std::nullopt, 1},
           {"no release base", kCorpusBody, std::nullopt, digest, std::nullopt, 1},
           {"controller unreachable", kCorpusBody, std::nullopt, digest, unreachable, 1},
           {"wrong copy first", "another corpus\n", kCorpusBody, digest, unreachable, 2},
       }) {
    SCOPED_TRACE(c.label);
    // A matching copy left by the previous case could otherwise satisfy this one.
    std::filesystem::remove_all(dir(1));
    std::filesystem::remove_all(dir(2));
    for (auto [n, content] : {std::pair{1, c.first}, std::pair{2, c.second}}) {
      // No content means the directory itself stays missing, not just the file.
      if (!content) continue;
      std::filesystem::create_directories(dir(n));
      testing::write_text(dir(n) / "chat_v2.jsonl", *content);
    }

    std::expected<std::filesystem::path, std::string> found =
        prepare("chat_v2", CorpusSpec{c.sha256, std::nullopt}, inputs(c.release_base));

    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, dir(c.found_in));
    // A copy with the wrong digest is passed over, neither deleted nor overwritten, when a later
    // directory has the right one.
    if (c.first) EXPECT_EQ(testing::read_text(dir(1) / "chat_v2.jsonl"), *c.first);
  }
}

TEST_F(BenchCorpusTest, ADownloadLandsInTheFirstDirectoryThatTakesIt) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::string base = serve(nginx, "bench-corpus-lands", "chat_v2", kCorpusBody);
  struct Case {
    std::string label;
    bool first_usable;
    int lands_in;
  };
  for (const Case& c : std::vector<Case>{
           {"first usable, a stale copy there", true, 1},
           {"first under a regular file", false, 2},
       }) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir(1));
    std::filesystem::remove_all(dir(2));
    CorpusInputs in = inputs(base);
    if (c.first_usable) {
      std::filesystem::create_directories(dir(1));
      // The wrong digest forces a download, which must then replace this file under the same name.
      testing::write_text(dir(1) / "chat_v2.jsonl", "a stale corpus\n");
    } else {
      // Only the first candidate changes; dir(2) remains as the fallback.
      in.dirs.front() = blocker() / "corpus";
    }

    std::expected<std::filesystem::path, std::string> found =
        prepare("chat_v2", CorpusSpec{util::sha256_hex(kCorpusBody), std::nullopt}, in);

    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, dir(c.lands_in));
    EXPECT_EQ(testing::read_text(dir(c.lands_in) / "chat_v2.jsonl"), kCorpusBody);
    // Exactly one name also proves that no partial or temporary file stays beside the corpus.
    EXPECT_EQ(corpus_files_in(dir(c.lands_in)), std::vector<std::string>{"chat_v2.jsonl"});
    // 3 - lands_in is the other directory: 1 gives 2, and 2 gives 1.
    EXPECT_TRUE(corpus_files_in(dir(3 - c.lands_in)).empty());
  }
}

TEST_F(BenchCorpusTest, TheSizeCapsTheDownload) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  // One byte over the 1000-byte cap, the smallest body that must be refused.
  const std::string body(1001, 'p');
  const std::string base = serve(nginx, "bench-corpus-cap", "capped", body);
  const std::string chunked_base = nginx.url("/chunked/bench-corpus-cap");
  struct Case {
    std::string base;
    std::uint64_t size;
    std::optional<std::string> error;
  };
  // A body with an announced length is refused on that number, a chunked one only once the bytes
  // read pass the cap. The cap is inclusive: 1001 bytes fit a size of 1001. The successful case
  // must stay last, since it leaves a matching copy in dir(1) that would break the emptiness check
  // of a failing case after it.
  for (const Case& c : std::vector<Case>{
           {base, 1000,
            fmt::format("download {}/corpus/capped.jsonl: body announces 1001 bytes, cap is 1000",
                        base)},
           {chunked_base, 1000,
            fmt::format("download {}/corpus/capped.jsonl: body exceeds the 1000-byte cap",
                        chunked_base)},
           {chunked_base, 1001, std::nullopt},
       }) {
    SCOPED_TRACE(c.base + " " + std::to_string(c.size));
    std::expected<std::filesystem::path, std::string> found =
        prepare("capped", CorpusSpec{util::sha256_hex(body), c.size}, inputs(c.base));
    if (c.error) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), *c.error);
      EXPECT_TRUE(corpus_files_in(dir(1)).empty());
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, dir(1));
    }
  }
}

TEST_F(BenchCorpusTest, ADivergentDownloadIsNotKept) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::string base = serve(nginx, "bench-corpus-divergent", "chat_v2", "a divergent one\n");
  const std::string expected = util::sha256_hex(kCorpusBody);

  // The digest goes in upper-case but the expected message shows it in lower-case, so it must be
  // normalised before it is reported.
  std::expected<std::filesystem::path, std::string> found =
      prepare("chat_v2", CorpusSpec{corpus_upper(expected), std::nullopt}, inputs(base));

  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), fmt::format("corpus chat_v2.jsonl download hash mismatch (expected {}, "
                                       "got {}) — refusing to bench on a divergent corpus",
                                       expected, util::sha256_hex("a divergent one\n")));
  EXPECT_TRUE(corpus_files_in(dir(1)).empty());
  EXPECT_TRUE(corpus_files_in(dir(2)).empty());
}

TEST_F(BenchCorpusTest, MalformedNamesAndDigestsAreRefused) {
  const std::string digest = util::sha256_hex(kCorpusBody);
  struct Case {
    std::string profile;
    std::string sha256;
    std::string error;
  };
  // The bad digests are 63 characters, 65 characters, and 64 with a non-hex "g" in front, so both
  // length and alphabet are checked.
  for (const Case& c : std::vector<Case>{
           {"Chat", digest, "invalid corpus profile name (Chat)"},
           {"chat-v2", digest, "invalid corpus profile name (chat-v2)"},
           {"", digest, "invalid corpus profile name ()"},
           {"chat", digest.substr(1),
            fmt::format("controller sent a malformed corpus sha256 ({})", digest.substr(1))},
           {"chat", digest + "0",
            fmt::format("controller sent a malformed corpus sha256 ({}0)", digest)},
           {"chat", "g" + digest.substr(1),
            fmt::format("controller sent a malformed corpus sha256 (g{})", digest.substr(1))},
       }) {
    std::expected<std::filesystem::path, std::string> found =
        prepare(c.profile, CorpusSpec{c.sha256, std::nullopt}, inputs());
    ASSERT_FALSE(found) << c.profile << " " << c.sha256;
    EXPECT_EQ(found.error(), c.error);
  }
  // The accepted counterpart: lower-case letters, digits and underscores.
  EXPECT_TRUE(is_corpus_profile("chat_v2_0"));
}

TEST_F(BenchCorpusTest, ASingleDirectoryThatCannotBeCreatedFailsTheRun) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::string base = serve(nginx, "bench-corpus-single", "chat_v2", kCorpusBody);
  const std::filesystem::path only = blocker() / "corpus";
  // Must be set before corpus_inputs is called, which takes the directory from the environment.
  ScopedEnv env("VLMR_BENCH_CORPUS_DIR", only.string());
  CorpusInputs in = corpus_inputs(tmp_ / "state");
  // The override replaces both default directories, so there is nowhere to fall back to.
  ASSERT_EQ(in.dirs, std::vector<std::filesystem::path>{only});
  in.release_base = base;

  std::expected<std::filesystem::path, std::string> found =
      prepare("chat_v2", CorpusSpec{util::sha256_hex(kCorpusBody), std::nullopt}, std::move(in));

  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            fmt::format("cannot create {}: Not a directory (os error 20)", only.string()));
  // The failure must not make the state directory a silent substitute.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "state"));
}

TEST_F(BenchCorpusTest, WithoutAnOverrideTheCorpusIsLookedForInTwoPlaces) {
  // A value inherited from the shell running the tests would otherwise replace the defaults
  // checked here.
  ScopedEnv env("VLMR_BENCH_CORPUS_DIR", std::nullopt);
  EXPECT_EQ(corpus_inputs(tmp_ / "state").dirs,
            (std::vector<std::filesystem::path>{"/var/lib/gpu-velmora/prompt-corpus",
                                                tmp_ / "state" / "prompt-corpus"}));
}

}  // namespace
}  // namespace velmora::bench
