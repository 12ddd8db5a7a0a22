#include "util/sd_notify.hpp"

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fakes/notify_socket.hpp"
#include "support/test_support.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

TEST(NotifySystemdStatus, SendsOneDatagramOrFailsClearly) {
  TempDir dir;
  {
    ScopedEnv unset("NOTIFY_SOCKET", std::nullopt);
    EXPECT_TRUE(notify_systemd_status("anything"));
  }
  testing::NotifySocket path_socket(dir / "n.sock");
  {
    ScopedEnv env("NOTIFY_SOCKET", path_socket.address());
    ASSERT_TRUE(notify_systemd_status("Protocol compatible; worker connected"));
    EXPECT_EQ(path_socket.receive(1s), "STATUS=Protocol compatible; worker connected");
    EXPECT_EQ(notify_systemd_status("two\nlines").error(), "systemd status must be one line");
    EXPECT_EQ(notify_systemd_status("cr\r").error(), "systemd status must be one line");
    EXPECT_TRUE(path_socket.drain().empty());
  }
  auto abstract =
      testing::NotifySocket::abstract("vlmr-sd-notify-test-" + std::to_string(::getpid()));
  {
    ScopedEnv env("NOTIFY_SOCKET", abstract.address());
    ASSERT_TRUE(notify_systemd_status("abstract"));
    EXPECT_EQ(abstract.receive(1s), "STATUS=abstract");
  }
  {
    ScopedEnv env("NOTIFY_SOCKET", (dir / "missing.sock").string());
    auto sent = notify_systemd_status("lost");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("send systemd status notification: ")) << sent.error();
  }
}

}  // namespace
}  // namespace velmora::util
