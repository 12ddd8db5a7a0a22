/*
 * Downloads files from a local nginx through fetch_with_chunked_download and checks what comes
 * back: the SHA-256 digest on success, or on failure both the low-level cause and the stage error
 * shown to the operator. The fixture builds each request and blocks on it, and the shared progress
 * object lets a test cancel the operation from outside.
 */
#include "modules/staging/peer/file.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "recording_progress.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::staging {
namespace {

using testing::NginxPeer;

class PeerFileStep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = util::HttpClient::create();
    ASSERT_TRUE(client.has_value()) << client.error();
    client_ = *client;
  }

  std::expected<std::optional<std::string>, ChunkedFetchError> fetch(const std::string& path,
                                                                     std::uint64_t size) {
    ChunkedDownload d;
    d.client = client_;
    d.url = NginxPeer::instance().url(path);
    d.authorization = "Bearer grant";
    // The counter gives every call its own part file, so a second fetch in one test cannot resume
    // from bytes the first one left behind.
    d.part_path = dir_.path() / (std::to_string(++fetches_) + ".part");
    d.size = size;
    d.progress = progress_;
    return rt_.block_on(fetch_with_chunked_download(std::move(d)));
  }

  util::Runtime rt_{2};
  testing::TempDir dir_;
  std::shared_ptr<util::HttpClient> client_;
  int fetches_ = 0;
  std::shared_ptr<RecordingProgress> progress_ = std::make_shared<RecordingProgress>();
};

TEST_F(PeerFileStep, PassesTheDigestThroughAndNamesTheCauseOfAFailure) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  auto fetched = fetch("/files/8m", 8388608);
  ASSERT_TRUE(fetched.has_value()) << describe_stage_error(fetched.error().error);
  // The "?" fallback turns an unreadable served file into a failed comparison, since no digest has
  // that form.
  EXPECT_EQ(*fetched, util::sha256_file(peer.dir() / "www" / "8m").value_or("?"));

  auto rejected = fetch("/grant-rejected/8m", 8388608);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().cause, ChunkedError::Kind::kGrantRejected);
  EXPECT_EQ(rejected.error().error.kind, StageErrorKind::kDownload);
  EXPECT_EQ(describe_stage_error(rejected.error().error), "peer transfer grant rejected");

  auto missing = fetch("/files/no-such-file", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(describe_stage_error(missing.error().error), "source returned HTTP 404");
}

TEST_F(PeerFileStep, AFailureOfACancelledOperationIsTheCancellation) {
  auto& peer = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(peer);
  // Set before the fetch starts. The URL is the one that yields kGrantRejected in the previous
  // test, so this shows that cancellation takes precedence over the download's own error.
  progress_->cancelled = true;
  auto fetched = fetch("/grant-rejected/8m", 8388608);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().cause, ChunkedError::Kind::kCancelled);
  EXPECT_EQ(fetched.error().error.kind, StageErrorKind::kCancelled);
  EXPECT_EQ(describe_stage_error(fetched.error().error),
            "Model transfer cancelled by the operator");
}

}  // namespace
}  // namespace velmora::staging
