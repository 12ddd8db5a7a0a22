/*
 * Tests the checks a release passes before use: its signature, the artifact and build id bound in
 * the signature's trusted comment, the URL it comes from and the size limit of its buffer.
 * Signatures are made by the real minisign program, and each tampered case is also put to
 * minisign, so both verdicts can be compared. The URL tests go through the sources in order of
 * precedence, first with explicit arguments and then with the environment and the stored base of
 * this process.
 */
#include "release_files.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_process;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

const std::string kMinisign = "/usr/bin/minisign";
constexpr std::string_view kBench = "gpu-velmora-bench";
// The floor every case is checked against unless it names its own.
const std::string kFloorBuild = "20250101000000-00000000000000000000000000000000000000ff";
// A build id is a time stamp of 14 digits, a hyphen and a commit of 40 lower-case hex digits.
const std::string kNewerBuild = "20250601120000-0123456789abcdef0123456789abcdef01234567";

struct MinisignKeyPair {
  fs::path secret;
  std::string public_key;  // the base64 line of the .pub file
};

// Splits at "\n", keeping each line's end.
std::vector<std::string> signature_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without "\n" is kept as it is: "a\nb" gives "a\n" and "b". Empty text gives no
    // lines, and no returned line is ever empty.
    const std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, next - start));
    start = next;
  }
  return lines;
}

// The inverse of signature_lines: unedited lines join to the same text.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// A scratch directory with two minisign key pairs and a small file to sign.
class MinisignSigned : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing program fails the test instead of skipping it, so signature checks cannot silently
    // drop out of a run.
    ASSERT_TRUE(fs::exists(kMinisign)) << kMinisign << " is missing: bash scripts/install-deps.sh";
    first_ = make_key_pair("first");
    second_ = make_key_pair("second");
  }

  MinisignKeyPair make_key_pair(const std::string& name) {
    const fs::path pub = dir_ / (name + ".pub");
    const fs::path sec = dir_ / (name + ".key");
    // -G makes a key pair and -W leaves the secret key without a password, so neither this call
    // nor later signing waits for input.
    const auto made = run_process({kMinisign, "-G", "-W", "-p", pub.string(), "-s", sec.string()});
    // EXPECT rather than ASSERT, since ASSERT returns nothing and cannot be used in a function
    // that returns a value.
    EXPECT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> lines = signature_lines(read_text(pub));
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() < 2) return {};
    return {sec, std::string(util::trim(lines[1]))};
  }

  // minisign's signature of `file_` with `key`: prehashed ("ED") or, with `legacy`, over the
  // bytes ("Ed").
  std::string sign(const MinisignKeyPair& key, const std::string& trusted_comment, bool legacy) {
    const fs::path file = dir_ / "signed.bin";
    // A new name for each signature, so that a failed run cannot hand back the file of an earlier
    // one.
    const fs::path sig = dir_ / ("signed." + std::to_string(++signatures_) + ".minisig");
    write_text(file, file_);
    std::vector<std::string> argv = {kMinisign, "-S", "-m", file.string(), "-x", sig.string()};
    argv.insert(argv.end(), {"-s", key.secret.string(), "-t", trusted_comment});
    if (legacy) argv.push_back("-l");
    const auto signed_file = run_process(argv);
    EXPECT_EQ(signed_file.status, 0) << signed_file.err;
    return read_text(sig);
  }

  // The second opinion on a signature: minisign judges the same key, bytes and signature that
  // verify_bench_signature gets. Its fixed file names are overwritten by each call.
  bool minisign_accepts(const std::string& public_key, const std::string& bytes,
                        const std::string& signature) {
    const fs::path file = dir_ / "checked.bin";
    const fs::path sig = dir_ / "checked.minisig";
    write_text(file, bytes);
    write_text(sig, signature);
    const auto verified = run_process(
        {kMinisign, "-V", "-q", "-P", public_key, "-m", file.string(), "-x", sig.string()});
    return verified.status == 0;
  }

  TempDir dir_;
  MinisignKeyPair first_;
  MinisignKeyPair second_;
  // Ends in bytes that are not text, so the file must be carried and signed as raw bytes.
  std::string file_ = "the harness bytes\n\x01\x02\xff";
  int signatures_ = 0;
};

TEST_F(MinisignSigned, VerifiesTheSignatureThenTheReleaseItBinds) {
  // Changes the signed bytes or the signature before both are checked.
  using Tamper = std::function<void(std::string&, std::string&)>;
  // The defaults describe an accepted signature by the first key, and each case names just what
  // differs. Designated initialisers must follow the order of these members.
  struct Case {
    const char* name;
    std::string comment;
    bool legacy = false;
    bool by_second_key = false;
    Tamper tamper = nullptr;
    std::optional<std::string> public_key = std::nullopt;  // the first key's when none
    std::string artifact = std::string(kBench);
    std::string floor = kFloorBuild;
    std::string error;  // none: accepted, as the comment binds it
    bool error_is_prefix = false;
  };
  const std::string bench_newer = std::string(kBench) + "@" + kNewerBuild;
  // One second before the floor's 20250101000000, with the same commit, so the time stamp alone
  // decides.
  const std::string older = "20241231235959-00000000000000000000000000000000000000ff";
  const std::string upper_commit = "20250601120000-0123456789ABCDEF0123456789ABCDEF01234567";
  // Decoded so that one case can replace the first two bytes, the algorithm mark "Ed", with "Ex"
  // and leave the rest of the key intact.
  const auto first_key_bytes = util::base64_decode(first_.public_key);
  ASSERT_TRUE(first_key_bytes.has_value()) << first_key_bytes.error();
  // Accepted cases mark the edges of the rules: a "-dirty" suffix stays part of the build id, an
  // equal time stamp passes whatever the commit, and an empty floor lets any age through.
  const std::vector<Case> cases = {
      {.name = "prehashed", .comment = bench_newer},
      {.name = "legacy", .comment = bench_newer, .legacy = true},
      {.name = "crlf line ends",
       .comment = bench_newer,
       .tamper =
           [](std::string&, std::string& signature) {
             std::vector<std::string> lines = signature_lines(signature);
             // Puts "\r" in front of the final "\n", so "abc\n" becomes "abc\r\n". This relies on
             // each line ending in "\n".
             for (std::string& line : lines) line.insert(line.size() - 1, "\r");
             signature = joined_lines(lines);
           }},
      {.name = "changed byte",
       .comment = bench_newer,
       .tamper = [](std::string& bytes, std::string&) { bytes[3] ^= 0x20; },
       .error = "signature verification failed"},
      {.name = "changed byte, legacy",
       .comment = bench_newer,
       .legacy = true,
       .tamper = [](std::string& bytes, std::string&) { bytes.back() ^= 0x01; },
       .error = "signature verification failed"},
      {.name = "edited trusted comment",
       .comment = bench_newer,
       .tamper =
           [](std::string&, std::string& signature) {
             std::vector<std::string> lines = signature_lines(signature);
             lines.at(2) =
                 "trusted comment: gpu-velmora-bench@20990101000000-"
                 "0123456789abcdef0123456789abcdef01234567\n";
             signature = joined_lines(lines);
           },
       .error = "signature verification failed"},
      {.name = "another key",
       .comment = bench_newer,
       .by_second_key = true,
       .error = "signature verification failed"},
      {.name = "no release bound",
       .comment = std::string(kBench),
       .error = "signature is not bound to a release (trusted comment gpu-velmora-bench)"},
      {.name = "upper-case commit",
       .comment = std::string(kBench) + "@" + upper_commit,
       .error =
           "signature binds no build id (trusted comment gpu-velmora-bench@" + upper_commit + ")"},
      {.name = "dirty build", .comment = bench_newer + "-dirty"},
      {.name = "another artifact",
       .comment = "gpu-velmora-worker@" + kNewerBuild,
       .error = "signature is for gpu-velmora-worker, not gpu-velmora-bench"},
      {.name = "one second below the floor",
       .comment = std::string(kBench) + "@" + older,
       .error = "downgrade refused: signed gpu-velmora-bench build " + older + " is older than " +
                kFloorBuild},
      {.name = "floor's time stamp, another commit",
       .comment = std::string(kBench) + "@20250101000000-0123456789abcdef0123456789abcdef01234567"},
      {.name = "older build, empty floor",
       .comment = std::string(kBench) + "@" + older,
       .floor = ""},
      {.name = "three lines",
       .comment = bench_newer,
       .tamper =
           [](std::string&, std::string& signature) {
             std::vector<std::string> lines = signature_lines(signature);
             // Drops the signature over the trusted comment, leaving a text with too few lines to
             // parse.
             lines.pop_back();
             signature = joined_lines(lines);
           },
       .error = "invalid signature format: ",
       .error_is_prefix = true},
      {.name = "public key not base64",
       .comment = bench_newer,
       .public_key = "untrusted comment: minisign public key",
       .error = "embedded public key invalid: ",
       .error_is_prefix = true},
      {.name = "public key of another algorithm",
       .comment = bench_newer,
       .public_key = util::base64_encode("Ex" + first_key_bytes->substr(2)),
       .error = "embedded public key invalid: ",
       .error_is_prefix = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy per case, because tampering must not carry over through file_ into the next one.
    std::string bytes = file_;
    // Signs the untouched file_; tampering follows, so signature and bytes disagree exactly where
    // the case says.
    std::string signature = sign(c.by_second_key ? second_ : first_, c.comment, c.legacy);
    if (c.tamper) c.tamper(bytes, signature);
    const std::string public_key = c.public_key.value_or(first_.public_key);

    const auto verified = verify_bench_signature(public_key, bytes, signature, c.artifact, c.floor);
    if (c.error.empty()) {
      // Each accepted case has an "@" in its comment: the artifact stands before it, the build id
      // after it up to the end.
      const std::size_t at = c.comment.find('@');
      if (!verified) {
        // Records the failure without leaving the test, so minisign's verdict and the remaining
        // cases are still checked.
        ADD_FAILURE() << "refused: " << verified.error();
      } else {
        EXPECT_EQ(verified->artifact, c.comment.substr(0, at));
        EXPECT_EQ(verified->build_id, c.comment.substr(at + 1));
      }
    } else if (verified) {
      ADD_FAILURE() << "accepted " << verified->artifact << "@" << verified->build_id;
    } else if (c.error_is_prefix) {
      EXPECT_THAT(verified.error(), ::testing::StartsWith(c.error));
    } else {
      EXPECT_EQ(verified.error(), c.error);
    }

    // minisign knows nothing of the release binding, only whether the signature is genuine.
    const bool genuine = c.error.empty() || c.error.starts_with("signature is ") ||
                         c.error.starts_with("signature binds ") ||
                         c.error.starts_with("downgrade refused: ");
    // Refusals over the release binding come from a genuine signature, so minisign must accept
    // those. "signature verification failed" matches none of the three prefixes, and neither do
    // the format and key errors, so there minisign must refuse too.
    EXPECT_EQ(minisign_accepts(public_key, bytes, signature), genuine);
  }
}

// Precedence is override, stored base, then the first controller URL; with none of them the result
// is nullopt.
TEST(ReleaseEndpointUrl, FirstSourceThatGivesOne) {
  struct Case {
    const char* name;
    std::optional<std::string_view> override_url;
    std::optional<std::string> stored;
    std::vector<std::string> controller_urls;
    std::optional<std::string> expected;
  };
  // Also given to the cases that must not use it, to show that an earlier source wins.
  const std::vector<std::string> controllers = {"wss://ctl:9443/ws/worker"};
  const std::vector<Case> cases = {
      {"override without its trailing slashes", "https://rel.example/base///",
       "https://stored/api/releases", controllers, "https://rel.example/base"},
      {"empty override", "", "https://stored/api/releases", controllers,
       "https://stored/api/releases"},
      {"stored base", std::nullopt, "https://stored/api/releases", controllers,
       "https://stored/api/releases"},
      {"wss controller",
       std::nullopt,
       std::nullopt,
       {"wss://h:1/ws/worker"},
       "https://h:1/api/releases"},
      {"ws controller",
       std::nullopt,
       std::nullopt,
       {"ws://h:1/ws/worker"},
       "http://h:1/api/releases"},
      {"controller path without /ws/",
       std::nullopt,
       std::nullopt,
       {"wss://h:1/ctl/worker/"},
       "https://h:1/ctl/worker/api/releases"},
      {"only the first controller",
       std::nullopt,
       std::nullopt,
       {"ws://first/ws/worker", "wss://second/ws/worker"},
       "http://first/api/releases"},
      {"nothing", std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(release_endpoint_url(c.override_url, c.stored, c.controller_urls), c.expected);
  }
}

TEST(ReleaseEndpointUrl, ReadsThisProcess) {
  ScopedEnv controllers("VLMR_CONTROLLER_URLS", "wss://a:1/ws/worker,wss://b:1/ws/worker");
  // Takes the variable out of the environment for this test, since a value set outside would win
  // over everything below.
  ScopedEnv no_override("VLMR_CONTROLLER_RELEASE_URL", std::nullopt);
  // The stored base belongs to the process, so it is cleared here and again at the end to keep
  // tests independent.
  set_release_base(std::nullopt);
  EXPECT_EQ(release_endpoint_url(), "https://a:1/api/releases");
  set_release_base("https://stored/api/releases");
  EXPECT_EQ(release_endpoint_url(), "https://stored/api/releases");
  {
    // Overrides the stored base within this block only.
    ScopedEnv override_url("VLMR_CONTROLLER_RELEASE_URL", "https://rel.example/base/");
    EXPECT_EQ(release_endpoint_url(), "https://rel.example/base");
  }
  set_release_base(std::nullopt);
}

TEST(AppendWithinLimit, AcceptsUpToTheCapAndLeavesARefusedBufferAlone) {
  std::string buffer = "abc";
  // 3 + 5 = 8 bytes, exactly the limit, which is still allowed.
  EXPECT_TRUE(append_within_limit(buffer, "defgh", 8));
  EXPECT_EQ(buffer, "abcdefgh");
  // Nothing to add fits even in a full buffer, while one more byte would make 9 and is refused.
  EXPECT_TRUE(append_within_limit(buffer, "", 8));
  EXPECT_FALSE(append_within_limit(buffer, "i", 8));
  EXPECT_EQ(buffer, "abcdefgh");

  std::string other = "abc";
  // 3 + 6 = 9 exceeds the limit of 8. The five bytes that would fit are not appended either: a
  // refusal is all or nothing.
  EXPECT_FALSE(append_within_limit(other, "defghi", 8));
  EXPECT_EQ(other, "abc");
}

}  // namespace
}  // namespace velmora::core
