/*
 * Checks how a worker under systemd reports whether its MainPID can be transferred, and how the
 * transfer itself is carried out. The tests steer the product code through environment variables,
 * a cgroup file, a fake `systemctl` and a notify socket, then compare results and error texts. One
 * test runs the check, the requirement and, for some cases, the transfer in the same environment
 * to show that they agree. The others start a transfer and, where a socket exists, read back its
 * two messages: the new MainPID, then a barrier. The environment is process-wide, so these tests
 * must not run in parallel threads of one process.
 */
#include "handover/systemd.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/notify_socket.hpp"
#include "support/test_support.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::ScopedEnv;
using testing::TempDir;

// Must stay equal to the service on the second line of kCgroups; the expected messages below also
// spell this name out.
constexpr const char* kUnit = "gpu-velmora-worker.service";
// Expected from both the readiness check and the transfer, so the two must keep the same wording.
constexpr const char* kNoNotifySocket =
    "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";
// A cgroup v1 host lists several hierarchies; the first path ending in a service names the unit.
constexpr const char* kCgroups =
    "12:pids:/user.slice/user-0.slice\n"
    "1:name=systemd:/system.slice/gpu-velmora-worker.service\n"
    "0::/system.slice/other.service\n";

// PATH with `dir` searched first.
std::string search_path_with(const fs::path& dir) {
  // Reads the old PATH, because this call is an argument of the ScopedEnv that replaces it. With
  // PATH unset the result is `dir` alone: a trailing colon would add an empty entry, which means
  // the current directory.
  const char* path = std::getenv("PATH");
  return path == nullptr ? dir.string() : dir.string() + ":" + path;
}

// The fake `systemctl` first on PATH under its real name, so the product's default program is the
// one that runs.
class SystemdHandoff : public ::testing::Test {
 protected:
  SystemdHandoff() {
    fs::create_directories(bin_);
    // PATH already names bin_ by now, since members are initialized before this body runs. That is
    // early enough: the directory is searched only when a program is started.
    fs::create_symlink(testing::fake_program("systemctl"), bin_ / "systemctl");
  }

  // Replaces only the cgroup path. The program name keeps its default, so the lookup goes through
  // PATH and finds the link made above.
  SystemdSettings settings() const {
    SystemdSettings s;
    s.cgroup_file = cgroup_;
    return s;
  }

  // The declaration order matters: bin_ and cgroup_ are built from dir_, and path_ from bin_.
  // Destruction runs the other way, so path_ goes before the directory it points into.
  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path cgroup_ = dir_ / "cgroup";
  ScopedEnv path_{"PATH", search_path_with(bin_)};
};

TEST_F(SystemdHandoff, ReadinessExplainsWhatStopsATransfer) {
  NotifySocket path_socket(dir_ / "notify.sock");
  // Abstract names are not files in dir_ but are shared by the processes of a network namespace,
  // so the pid keeps two simultaneous runs from colliding.
  auto abstract_socket = NotifySocket::abstract(fmt::format("vlmr-systemd-test-{}", ::getpid()));
  struct Case {
    std::string name;
    std::optional<std::string> invocation_id = "0123456789abcdef0123456789abcdef";
    std::optional<std::string> notify_socket;
    std::optional<std::string> cgroups = kCgroups;  // none: the file is missing
    std::optional<std::string> systemctl_fails;
    std::string notify_access = "all";
    SystemdReadiness expected;
    // What a transfer says in the same environment, when the environment alone decides it.
    std::optional<std::optional<std::string>> transfer_error = std::nullopt;
    std::string systemctl;  // empty: the default
  };
  const std::string missing_cgroup = (dir_ / "missing-cgroup").string();
  // Each case names only what differs from the defaults above; notify_socket defaults to unset, so
  // a case about a later step has to supply one. In the cgroup case, `.service/payload` does not
  // count because the path must end in the service. The long abstract name has 108 characters:
  // Linux gives a socket path 108 bytes and the leading null byte takes one, so 107 would be the
  // longest that fits.
  const std::vector<Case> cases = {
      {.name = "outside systemd",
       .invocation_id = std::nullopt,
       .expected = {"worker is not supervised by systemd; MainPID transfer is not required", false,
                    true},
       .transfer_error = std::optional<std::string>()},
      {.name = "NOTIFY_SOCKET unset",
       .expected = {kNoNotifySocket, true, false},
       .transfer_error = std::optional<std::string>(kNoNotifySocket)},
      {.name = "NOTIFY_SOCKET empty",
       .notify_socket = "",
       .expected = {"systemd exposed an empty NOTIFY_SOCKET", true, false}},
      {.name = "NOTIFY_SOCKET not UTF-8",
       .notify_socket = "/run/\xff\xfe.sock",
       .expected = {"NOTIFY_SOCKET is not valid UTF-8", true, false},
       .transfer_error = std::optional<std::string>("NOTIFY_SOCKET is not valid UTF-8")},
      {.name = "no service in the cgroup file",
       .notify_socket = path_socket.address(),
       .cgroups = "0::/system.slice/gpu-velmora-worker.service/payload\n1:cpu:/user.slice\n",
       .expected = {fmt::format("cannot determine the worker systemd unit from {}",
                                cgroup_.string()),
                    true, false}},
      {.name = "cgroup file missing",
       .notify_socket = path_socket.address(),
       .cgroups = std::nullopt,
       .expected = {fmt::format("cannot determine the worker systemd unit from {}",
                                cgroup_.string()),
                    true, false}},
      {.name = "systemctl fails",
       .notify_socket = path_socket.address(),
       .systemctl_fails = "  Failed to connect to bus: No such file or directory\n",
       .expected = {"cannot inspect NotifyAccess for systemd unit gpu-velmora-worker.service: "
                    "Failed to connect to bus: No such file or directory",
                    true, false}},
      {.name = "systemctl cannot be started",
       .notify_socket = path_socket.address(),
       .expected = {"cannot inspect NotifyAccess for systemd unit gpu-velmora-worker.service: "
                    "No such file or directory (os error 2)",
                    true, false},
       .systemctl = (dir_ / "no-systemctl").string()},
      {.name = "NotifyAccess main",
       .notify_socket = path_socket.address(),
       .notify_access = "main",
       .expected = {"systemd unit gpu-velmora-worker.service has NotifyAccess=main; reinstall it "
                    "with NotifyAccess=all",
                    true, false}},
      {.name = "socket not there",
       .notify_socket = (dir_ / "gone.sock").string(),
       .expected = {"connect systemd notify socket: No such file or directory (os error 2)", true,
                    false}},
      {.name = "abstract name too long",
       .notify_socket = "@" + std::string(108, 'n'),
       .expected = {"parse abstract NOTIFY_SOCKET: File name too long (os error 36)", true, false}},
      {.name = "ready at a path",
       .notify_socket = path_socket.address(),
       .expected = {"systemd notification socket is available for acknowledged MainPID transfer",
                    true, true}},
      {.name = "ready at an abstract name",
       .notify_socket = abstract_socket.address(),
       .expected = {"systemd notification socket is available for acknowledged MainPID transfer",
                    true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote; otherwise the case without a cgroup file would read the
    // one left by the case before it. Removing an absent file is no error, so the first round
    // passes too.
    fs::remove(cgroup_);
    if (c.cgroups) testing::write_text(cgroup_, *c.cgroups);
    ScopedEnv invocation("INVOCATION_ID", c.invocation_id);
    // An absent value and an empty string are different cases here: the first leaves the variable
    // unset, the second sets it to nothing, and each has its own message.
    ScopedEnv notify("NOTIFY_SOCKET", c.notify_socket);
    ScopedEnv fails("FAKE_SYSTEMCTL_FAIL", c.systemctl_fails);
    ScopedEnv unit("FAKE_SYSTEMCTL_UNIT", kUnit);
    ScopedEnv access("FAKE_SYSTEMCTL_NOTIFY_ACCESS", c.notify_access);
    SystemdSettings s = settings();
    // A full path that does not exist bypasses the PATH lookup, so starting the program fails,
    // unlike the case where the fake runs and reports an error.
    if (!c.systemctl.empty()) s.systemctl = c.systemctl;

    EXPECT_EQ(check_main_pid_transfer(s), c.expected);
    // Must agree with the check just made: success when it says ready, otherwise an error whose
    // text is exactly the check's detail. Outside systemd counts as ready, because no transfer is
    // needed.
    HandoverResult<void> required = require_main_pid_transfer(s);
    if (c.expected.ready) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a success.
      EXPECT_TRUE(required) << required.error().to_string();
    } else {
      // Ends the whole test on an unexpected success, because the lines below read an error that
      // would not exist.
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error().kind(), HandoverError::Kind::Systemd);
      EXPECT_EQ(required.error().to_string(), c.expected.detail);
    }
    // Two levels of optional: an empty outer one skips the transfer, an empty inner one demands
    // success, and a string demands that error. "outside systemd" therefore passes an empty
    // std::optional<std::string>, as a plain std::nullopt would skip the call.
    if (c.transfer_error) {
      // None of the cases that get here names a live socket, so pid 4242 is never announced to
      // either fake.
      HandoverResult<void> transferred = transfer_systemd_main_pid(4242, s);
      if (!*c.transfer_error) {
        EXPECT_TRUE(transferred) << transferred.error().to_string();
      } else {
        ASSERT_FALSE(transferred);
        EXPECT_EQ(transferred.error().to_string(), **c.transfer_error);
      }
    }
  }
  // The connect checks sent nothing.
  EXPECT_TRUE(path_socket.drain().empty());
  EXPECT_TRUE(abstract_socket.drain().empty());
}

TEST_F(SystemdHandoff, TransferWaitsForSystemdToCloseTheBarrierPipe) {
  struct Case {
    std::string name;
    NotifySocket::BarrierMode mode;
    std::chrono::milliseconds wait;
    std::optional<std::string> error;
  };
  // The timeout text says 5s although that case waits 200ms: the wording does not follow
  // acknowledgement_wait.
  const std::vector<Case> cases = {
      {"acknowledged", NotifySocket::BarrierMode::kAcknowledge, 5000ms, std::nullopt},
      {"never answered", NotifySocket::BarrierMode::kKeep, 200ms,
       "systemd did not acknowledge the MainPID notification within 5s"},
      {"answered with data", NotifySocket::BarrierMode::kWrite, 5000ms,
       "systemd barrier pipe returned unexpected data"},
  };
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new socket for each case, at the same path, so that unread messages of one case cannot be
    // taken for those of the next.
    NotifySocket systemd(dir_ / "notify.sock", c.mode);
    ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    ScopedEnv notify("NOTIFY_SOCKET", systemd.address());
    SystemdSettings s = settings();
    s.acknowledgement_wait = c.wait;

    HandoverResult<void> transferred = transfer_systemd_main_pid(pid, s);
    if (c.error) {
      ASSERT_FALSE(transferred);
      EXPECT_EQ(transferred.error().kind(), HandoverError::Kind::Systemd);
      EXPECT_EQ(transferred.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(transferred) << transferred.error().to_string();
    }
    // Checked after failed transfers as well: both messages go out before the wait for the answer,
    // so a missing acknowledgement does not mean that nothing was sent.
    std::optional<NotifySocket::Datagram> main_pid = systemd.next(1s);
    ASSERT_TRUE(main_pid);
    EXPECT_EQ(main_pid->text,
              fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid));
    EXPECT_EQ(main_pid->descriptors, 0u);
    std::optional<NotifySocket::Datagram> barrier = systemd.next(1s);
    ASSERT_TRUE(barrier);
    EXPECT_EQ(barrier->text, "BARRIER=1");
    // The one descriptor belongs to the barrier pipe the transfer waits on; the MAINPID message
    // before it carries none.
    EXPECT_EQ(barrier->descriptors, 1u);
    // A timeout or a wrong answer sends nothing more, so no message takes the announced MainPID
    // back.
    EXPECT_TRUE(systemd.drain().empty());
  }
}

TEST_F(SystemdHandoff, TransferReachesAnAbstractSocket) {
  auto systemd = NotifySocket::abstract(fmt::format("vlmr-systemd-transfer-{}", ::getpid()));
  ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  ScopedEnv notify("NOTIFY_SOCKET", systemd.address());
  HandoverResult<void> transferred = transfer_systemd_main_pid(77, settings());
  // Success also shows that the barrier was answered over the abstract address, not just that the
  // messages were sent.
  EXPECT_TRUE(transferred) << transferred.error().to_string();
  EXPECT_EQ(systemd.receive(1s), "MAINPID=77\nSTATUS=Worker handover generation active");
  EXPECT_EQ(systemd.receive(1s), "BARRIER=1");
}

TEST_F(SystemdHandoff, TransferNamesAnUnreachableSocket) {
  // With INVOCATION_ID unset, a set NOTIFY_SOCKET is still enough to make the transfer try to
  // connect. In "outside systemd" both are unset, and the transfer succeeds without a socket.
  ScopedEnv invocation("INVOCATION_ID", std::nullopt);
  ScopedEnv notify("NOTIFY_SOCKET", (dir_ / "gone.sock").string());
  HandoverResult<void> transferred = transfer_systemd_main_pid(77, settings());
  ASSERT_FALSE(transferred);
  // The same failed connect has kind Systemd when it comes from require_main_pid_transfer; only
  // the text is the same in both.
  EXPECT_EQ(transferred.error().kind(), HandoverError::Kind::SystemdIo);
  EXPECT_EQ(transferred.error().to_string(),
            "connect systemd notify socket: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::update
