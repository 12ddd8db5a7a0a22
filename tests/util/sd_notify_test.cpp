#include "util/sd_notify.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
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

// A service manager that stops reading fills its socket's queue; the next status must fail at
// once rather than hold the thread that sends it (the shutdown or the hand-over behind it).
TEST(NotifySystemdStatus, AReceiverThatStopsReadingFailsTheSendInsteadOfBlockingIt) {
  TempDir dir;
  testing::NotifySocket never_read(dir / "full.sock");
  ScopedEnv env("NOTIFY_SOCKET", never_read.address());
  std::optional<std::string> refused;
  // The queue of a Unix datagram socket holds a few hundred datagrams by default.
  for (int i = 0; i < 100000 && !refused; ++i) {
    auto sent = notify_systemd_status("status " + std::to_string(i));
    if (!sent) refused = sent.error();
  }
  ASSERT_TRUE(refused.has_value()) << "every send was taken";
  EXPECT_TRUE(refused->starts_with("send systemd status notification: ")) << *refused;
}

}  // namespace
}  // namespace velmora::util
