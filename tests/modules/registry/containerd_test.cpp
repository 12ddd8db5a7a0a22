#include "modules/registry/containerd.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_engine.hpp"
#include "fakes/unix_sockets.hpp"
#include "modules/registry/containerd_grpc.hpp"
#include "support/containerd_peer.hpp"
#include "support/engine_peers.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::ContainerdPeer;
using testing::EngineReply;
using testing::FakeEngine;
using testing::RefusingSocket;
using testing::ScopedEnv;
using testing::SilentListener;
using testing::TempDir;
using Paths = std::vector<std::filesystem::path>;
using Outcome = std::expected<std::string, std::string>;

constexpr std::string_view kReadable = "containerd namespace moby is readable";

class ContainerdStoreTest : public ::testing::Test {
 protected:
  // An Engine whose "/info" says its images live in containerd.
  void SetUp() override {
    engine_.on("GET", "/v1.45/info",
               EngineReply::json(200, R"({"Driver":"overlayfs","DriverStatus":[["driver-type",)"
                                      R"("io.containerd.snapshotter.v1"]]})"));
  }

  Outcome query(const EngineClient& engine, Paths candidates) {
    return rt_.block_on(query_containerd_image_store(engine, std::move(candidates)));
  }
  Outcome query(Paths candidates) { return query(EngineClient(engine_.socket()), candidates); }

  TempDir dir_;
  FakeEngine engine_{dir_.path() / "docker.sock"};
  util::Runtime rt_{2, 1};
};

TEST(ContainerdSocketPath, ABlankVariableIsIgnoredAndAnyOtherIsTriedFirstUntrimmed) {
  const Paths defaults{"/run/containerd/containerd.sock", "/run/docker/containerd/containerd.sock"};
  struct Case {
    std::optional<std::string> value;
    Paths expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, defaults},
      {"", defaults},
      {"   \t", defaults},
      {" /tmp/c.sock", {" /tmp/c.sock", defaults[0], defaults[1]}},
  };
  for (const Case& c : cases) {
    ScopedEnv env("VLMR_CONTAINERD_SOCKET", c.value);
    EXPECT_EQ(containerd_socket_path(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(ContainerdSnapshotter, AnyDriverStatusTextWithThePrefixCounts) {
  struct Case {
    const char* info;
    bool expected;
  };
  const Case cases[] = {
      {R"({"DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})", true},
      {R"({"DriverStatus":[["io.containerd.snapshotter.v1.overlayfs","x"]]})", true},
      {R"({"DriverStatus":[["Backing Filesystem","extfs"],["Supports d_type","true"]]})", false},
      {R"({"DriverStatus":[["io.containerd.content.v1","x"]]})", false},
      {R"({"DriverStatus":null})", false},
      {R"({"DriverStatus":["io.containerd.snapshotter.v1"]})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    auto info = json::parse(c.info);
    ASSERT_TRUE(info) << c.info;
    EXPECT_EQ(uses_containerd_snapshotter(*info), c.expected) << c.info;
  }
}

TEST_F(ContainerdStoreTest, AnEngineNotOnTheStoreOrUnreachableIsNotUsingIt) {
  TempDir other;
  FakeEngine overlay(other.path() / "overlay.sock");
  overlay.on("GET", "/v1.45/info",
             EngineReply::json(200, R"({"Driver":"overlay2","DriverStatus":[["Backing )"
                                    R"(Filesystem","extfs"]]})"));
  const Outcome not_on_store = query(EngineClient(overlay.socket()), {});
  EXPECT_EQ(not_on_store, std::unexpected(std::string(kNotOnContainerdStore)));

  const Outcome unreachable = query(EngineClient(other.path() / "absent.sock"), {});
  EXPECT_EQ(unreachable, std::unexpected(std::string(kNotOnContainerdStore)));
}

TEST_F(ContainerdStoreTest, SocketTextsWhenNothingAnswers) {
  EXPECT_EQ(query({dir_.path() / "a.sock", dir_.path() / "b.sock"}),
            std::unexpected(std::string("containerd socket not found")));

  RefusingSocket first(dir_.path() / "first.sock");
  RefusingSocket second(dir_.path() / "second.sock");
  const std::string refused = std::generic_category().message(ECONNREFUSED);
  EXPECT_EQ(query({first.path(), dir_.path() / "missing.sock", second.path()}),
            std::unexpected("containerd socket unavailable (" + first.path().string() + ": " +
                            refused + "; " + second.path().string() + ": " + refused + ")"));
}

TEST_F(ContainerdStoreTest, AContainerdThatNeverAnswersFailsWithinTheBound) {
  SilentListener silent(dir_.path() / "silent.sock");
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = query({silent.path()});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("containerd service unavailable: ") ||
              outcome.error().starts_with("containerd namespace moby: "))
      << outcome.error();
  EXPECT_LT(took, 2 * kContainerdDeadline + 10s);
}

TEST_F(ContainerdStoreTest, ARealContainerdIsReadableAlsoBehindARefusingCandidate) {
  ContainerdPeer& containerd = ContainerdPeer::instance();
  VLMR_REQUIRE_CONTAINERD(containerd);

  EXPECT_EQ(query({containerd.socket()}), Outcome(std::string(kReadable)));

  RefusingSocket refusing(dir_.path() / "refusing.sock");
  EXPECT_EQ(query({refusing.path(), containerd.socket()}), Outcome(std::string(kReadable)));

  // The variable reaches the check only through the candidate list.
  ScopedEnv env("VLMR_CONTAINERD_SOCKET", containerd.socket().string());
  EXPECT_EQ(containerd_socket_path().front(), containerd.socket());
  EXPECT_EQ(query(containerd_socket_path()), Outcome(std::string(kReadable)));
}

TEST(ContainerdStoreOnDocker, DockersOwnOverlayStoreIsNotTheContainerdStore) {
  testing::EnginePeer& docker = testing::EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(docker);
  util::Runtime rt{2, 1};
  const Outcome outcome =
      rt.block_on(query_containerd_image_store(EngineClient(docker.socket(), "1.41"), {}));
  EXPECT_EQ(outcome, std::unexpected(std::string(kNotOnContainerdStore)));
}

TEST(ContainerdCalls, GetInfoAndReadReturnTheImportedImage) {
  ContainerdPeer& containerd = ContainerdPeer::instance();
  VLMR_REQUIRE_CONTAINERD(containerd);
  containerd.import_image(kContainerdNamespace,
                          testing::test_image_tar({.name = "vlmr-test/store:1", .cmd = {"true"}}));
  util::Runtime rt{2, 1};

  auto channel = connect_containerd({containerd.socket()});
  ASSERT_TRUE(channel) << channel.error();

  images_v1::GetImageRequest get;
  get.set_name("docker.io/vlmr-test/store:1");
  const auto image = rt.block_on(containerd_unary_call<images_v1::GetImageResponse>(
      *channel, "/containerd.services.images.v1.Images/Get", moby_namespaced_request(get)));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->image().name(), "docker.io/vlmr-test/store:1");
  EXPECT_GT(image->image().created_at().seconds(), 0);
  const ::containerd::types::Descriptor& target = image->image().target();
  EXPECT_TRUE(target.media_type().find("manifest") != std::string::npos) << target.media_type();
  EXPECT_TRUE(target.digest().starts_with("sha256:")) << target.digest();
  ASSERT_GT(target.size(), 16);

  content_v1::InfoRequest info_request;
  info_request.set_digest(target.digest());
  const auto info = rt.block_on(containerd_unary_call<content_v1::InfoResponse>(
      *channel, "/containerd.services.content.v1.Content/Info",
      moby_namespaced_request(info_request)));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->info().digest(), target.digest());
  EXPECT_EQ(info->info().size(), target.size());
  EXPECT_GT(info->info().created_at().seconds(), 0);

  const auto read = [&](std::int64_t offset) {
    content_v1::ReadContentRequest request;
    request.set_digest(target.digest());
    request.set_offset(offset);
    return rt.block_on(containerd_stream_call<content_v1::ReadContentResponse>(
        *channel, "/containerd.services.content.v1.Content/Read",
        moby_namespaced_request(request)));
  };
  const auto whole = read(0);
  ASSERT_TRUE(whole) << whole.error();
  std::string manifest;
  for (const auto& piece : *whole) manifest += piece.data();
  EXPECT_EQ(static_cast<std::int64_t>(manifest.size()), target.size());
  EXPECT_NE(manifest.find("\"schemaVersion\""), std::string::npos) << manifest;

  const auto tail = read(7);
  ASSERT_TRUE(tail) << tail.error();
  ASSERT_FALSE(tail->empty());
  std::string rest;
  for (const auto& piece : *tail) rest += piece.data();
  EXPECT_EQ(rest, manifest.substr(7));

  // Outside the namespace the image does not exist: the metadata is what selects it.
  images_v1::GetImageRequest elsewhere = get;
  auto other = moby_namespaced_request(elsewhere);
  other.metadata = {{"containerd-namespace", "default"}};
  const auto missing = rt.block_on(containerd_unary_call<images_v1::GetImageResponse>(
      *channel, "/containerd.services.images.v1.Images/Get", other));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace velmora::docker
