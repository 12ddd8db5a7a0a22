/*
 * Downloads files from a local nginx through download_release_file and compares bodies or exact
 * error texts. The fixture turns the asynchronous download into a blocking call on its own Runtime
 * and reads the served originals from disk for comparison. The cases cover the size cap,
 * redirects, HTTP failures, refused schemes and certificate trust. Every checked error starts with
 * the URL first asked for, even when a redirect's target is to blame.
 */
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "release_files.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"

namespace velmora::core {
namespace {

using testing::NginxPeer;

class ReleaseDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = &NginxPeer::instance();
    VLMR_REQUIRE_NGINX(*nginx_);
  }

  std::expected<std::string, std::string> download(const std::string& url, std::size_t cap,
                                                   ReleaseDownloadOptions options = {}) {
    return rt_.block_on(download_release_file(url, cap, std::move(options)));
  }
  std::string file(const std::string& name) {
    // A file that cannot be read gives an empty string, which does not equal the full body
    // expected by the callers.
    return util::read_file(nginx_->dir() / "www" / name).value_or("");
  }

  NginxPeer* nginx_ = nullptr;
  util::Runtime rt_{2, 4};
};

// The cap holds whether the server announces the length or not; a body of exactly the cap passes.
TEST_F(ReleaseDownload, TheCapHoldsByTheAnnouncedLengthAndByTheBytesRead) {
  // 8 MiB, 8 * 1024 * 1024 bytes, the size of the served file named 8m.
  const std::size_t size = 8388608;
  struct Case {
    std::string path;
    std::size_t cap;
    std::string error;  // empty: the whole file arrives
  };
  // With a cap of 8388607 the announced length is refused by its number alone. The chunked body
  // announces none, so its excess shows only while reading, and the message cannot give a total.
  const std::vector<Case> cases = {
      {"/files/8m", size, ""},
      {"/chunked/8m", size, ""},
      {"/files/8m", size - 1,
       fmt::format("download {}: body announces {} bytes, cap is {}", nginx_->url("/files/8m"),
                   size, size - 1)},
      {"/chunked/8m", size - 1,
       fmt::format("download {}: body exceeds the {}-byte cap", nginx_->url("/chunked/8m"),
                   size - 1)},
  };
  for (const Case& c : cases) {
    auto body = download(nginx_->url(c.path), c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.path << ": " << body.error();
      // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
      EXPECT_TRUE(*body == file("8m")) << c.path;
    } else {
      ASSERT_FALSE(body) << c.path;
      EXPECT_EQ(body.error(), c.error);
    }
  }
}

TEST_F(ReleaseDownload, FollowsRedirectsAndNamesTheStatusOfAFailure) {
  auto followed = download(nginx_->url("/r3"), 1024);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(*followed, "ok\n");

  auto refused = download(nginx_->url("/unavailable"), 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("download {}: HTTP 503", nginx_->url("/unavailable")));
}

// Only http and https are ever requested: another scheme fails before anything is read, as the
// first URL or as a redirect's target.
TEST_F(ReleaseDownload, RefusesOtherSchemesFirstOrRedirectedTo) {
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://h/x"}) {
    auto body = download(url, 1024);
    ASSERT_FALSE(body) << url;
    // Just the start is compared, as the rest of the message depends on the scheme.
    EXPECT_TRUE(body.error().starts_with("download " + url + ": ")) << body.error();
  }
  auto redirected = download(nginx_->url("/to-file"), 1024);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(),
            fmt::format("download {}: redirect to file:///etc/hostname refused: scheme file is not "
                        "fetched (only http and https)",
                        nginx_->url("/to-file")));
}

TEST_F(ReleaseDownload, TrustsTheAuthorityItIsGivenOverHttps) {
  // The authority's file comes in through the options; the last download in this test leaves it
  // out and must fail.
  auto trusted =
      download(nginx_->https_url("/files/8m"), 8388608, ReleaseDownloadOptions{nginx_->ca_file()});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_TRUE(*trusted == file("8m"));

  // From plain http to the TLS listener, as a controller behind a redirect would send it.
  auto upgraded =
      download(nginx_->url("/to-tls/8m"), 8388608, ReleaseDownloadOptions{nginx_->ca_file()});
  ASSERT_TRUE(upgraded) << upgraded.error();
  EXPECT_TRUE(*upgraded == file("8m"));

  auto untrusted = download(nginx_->https_url("/files/8m"), 8388608);
  ASSERT_FALSE(untrusted);
  // Past the URL the wording is left open, so the test does not depend on how the TLS failure is
  // described.
  EXPECT_TRUE(
      untrusted.error().starts_with(fmt::format("download {}: ", nginx_->https_url("/files/8m"))))
      << untrusted.error();
}

}  // namespace
}  // namespace velmora::core
