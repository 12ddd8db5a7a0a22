/*
 * Checks small building blocks of the worker: file hashing, the build information and the texts
 * and exit codes of its errors. Digests are compared with known values, and a missing file must
 * give an error that names it. Build information is fetched twice and must agree with itself and
 * with the build id. Errors are built through their factory functions and checked against a table
 * of exact display texts.
 */
#include <gtest/gtest.h>

#include "lib.hpp"
#include "modules/selfupdate/marker.hpp"
#include "support/test_support.hpp"

namespace velmora::core {
namespace {

TEST(Sha256File, MatchesKnownDigestsAndReportsMissingFiles) {
  testing::TempDir dir;
  testing::write_text(dir / "empty", "");
  testing::write_text(dir / "abc", "abc");
  // An empty file is valid input and has a digest of its own; it is not an error.
  EXPECT_EQ(sha256_file_hex(dir / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file_hex(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = sha256_file_hex(dir / "nope");
  // Must stop the test here, since the next lines read the error, which exists only when the call
  // failed.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_NE(missing.error().to_string().find("nope"), std::string::npos);
}

TEST(BuildInfo, DigestIsComputedOnceAndValueIsOrdered) {
  auto a = build_info();
  auto b = build_info();
  ASSERT_TRUE(a && b);
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  EXPECT_EQ(a->artifact_sha256.size(), 64u);
  EXPECT_EQ(a->artifact_sha256, b->artifact_sha256);
  EXPECT_EQ(a->build_id, build_id());
  EXPECT_EQ(build_info_json(*a).front(), '{');
  // Pins buildId as the first key. The id is spliced in unescaped, so this holds only while it
  // needs no JSON escapes.
  EXPECT_TRUE(build_info_json(*a).starts_with("{\"buildId\":\"" + a->build_id + "\""));
}

// The generated constants the product links give the product's probation, not a test build's.
TEST(BuildInfo, ProbationOfTheProductBuildIsTheProductsPeriod) {
  EXPECT_EQ(update_probation(), update::kUpdateProbation);
}

TEST(WorkerError, DisplayTextsAndExitStatuses) {
  struct Case {
    WorkerError error;
    std::string text;
    int status;
  };
  // Exact texts, so any rewording must be made here too. The io case has an empty second argument
  // and shows no trace of it. Only the held node lock exits with a status other than 1.
  const Case cases[] = {
      {WorkerError::io(util::IoError{std::make_error_code(std::errc::permission_denied), ""}),
       "io: Permission denied (os error 13)", 1},
      {WorkerError::json("bad"), "json: bad", 1},
      {WorkerError::tls("x"), "tls: x", 1},
      {WorkerError::pin_verification("p"), "pin verification failed: p", 1},
      {WorkerError::token_malformed("t"), "enrollment token malformed: t", 1},
      {WorkerError::enroll_http(403, "nope"), "enroll HTTP 403: nope", 1},
      {WorkerError::tokenless_refused("r"),
       "tokenless enrollment refused; an explicit enrollment token is required: r", 1},
      {WorkerError::key_generation("k"), "certificate/key generation: k", 1},
      {WorkerError::identity_store("s"), "identity store: s", 1},
      {WorkerError::not_enrolled(),
       "not enrolled: run `gpu-velmora-worker enroll --controller <wss-url> --token "
       "<vl_enroll_...>` first",
       1},
      {WorkerError::websocket("w"), "websocket: w", 1},
      {WorkerError::config("c"), "config: c", 1},
      {WorkerError::node_lock_held("/run/lock/gpu-velmora-worker.lock"),
       "another gpu-velmora-worker process is already running (node lock: "
       "/run/lock/gpu-velmora-worker.lock)",
       75},
      {WorkerError::node_lock_unavailable("/l", "busy"),
       "cannot acquire the gpu-velmora-worker node lock at /l: busy", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // Prints the text, because most rows share status 1 and the number alone would not identify
    // the row.
    EXPECT_EQ(c.error.exit_status(), c.status) << c.text;
  }
}

}  // namespace
}  // namespace velmora::core
