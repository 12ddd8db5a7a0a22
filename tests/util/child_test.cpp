#include "util/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace velmora::util {
namespace {

struct ChildRun {
  std::string out;
  ExitStatus status;
};

// Starts `spec` with its output captured, reads standard output to its end and collects the exit.
std::expected<ChildRun, IoError> child_run(ChildSpec spec) {
  spec.capture_output = true;
  spec.merge_error = true;
  std::expected<StartedChild, IoError> started = start_child(spec);
  if (!started) return std::unexpected(started.error());
  ChildRun run;
  char buffer[4096];
  for (ssize_t got; (got = ::read(started->stdout_read.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    run.out.append(buffer, static_cast<std::size_t>(got));
  }
  for (;;) {
    std::expected<std::optional<ExitStatus>, IoError> polled = started->child.try_wait();
    if (!polled) return std::unexpected(polled.error());
    if (*polled) {
      run.status = **polled;
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(StartChild, RunsAnOpenedProgramUnderTheGivenName) {
  UniqueFd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(shell);
  ChildSpec spec;
  spec.program = "/nonexistent/name-for-the-shell";
  spec.program_fd = shell.get();
  spec.args = {"-c", "echo \"$0\""};
  std::expected<ChildRun, IoError> run = child_run(spec);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->out, "/nonexistent/name-for-the-shell\n");
  EXPECT_EQ(run->status.code, 0);
}

TEST(StartChild, AProgramThatCannotRunIsTheStartsError) {
  testing::TempDir tmp;
  testing::write_text(tmp / "data", "plain data\n");
  ::chmod((tmp / "data").c_str(), 0600);
  testing::write_text(tmp / "text", "neither ELF nor script\n");
  ::chmod((tmp / "text").c_str(), 0700);
  struct Case {
    const char* name;
    std::string program;
    bool through_fd;
    int error;
  };
  const Case cases[] = {
      {"missing path", (tmp / "missing").string(), false, ENOENT},
      {"not on PATH", "no-such-program-on-any-path", false, ENOENT},
      {"not executable, by path", (tmp / "data").string(), false, EACCES},
      {"not executable, through its descriptor", (tmp / "data").string(), true, EACCES},
      {"no program format, through its descriptor", (tmp / "text").string(), true, ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd;
    ChildSpec spec;
    spec.program = c.program;
    if (c.through_fd) {
      fd.reset(::open(c.program.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      spec.program_fd = fd.get();
    }
    std::expected<StartedChild, IoError> started = start_child(spec);
    ASSERT_FALSE(started) << started->child.pid();
    EXPECT_EQ(started.error().code.value(), c.error);
    EXPECT_EQ(started.error().context, "start child process");
  }
}

TEST(StartChild, TheChildGetsDefaultSignalsAndOnlyTheStandardDescriptors) {
  // What the worker blocks, ignores or left inheritable by mistake.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action{};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  ASSERT_EQ(::dup2(null.get(), 1000), 1000);
  UniqueFd leaked(1000);

  ChildSpec signals;
  signals.program = "grep";
  signals.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  std::expected<ChildRun, IoError> signal_run = child_run(signals);
  ChildSpec descriptors;
  descriptors.program = "/bin/sh";
  descriptors.args = {"-c", "[ -e /proc/self/fd/1000 ] && echo leaked || echo closed"};
  std::expected<ChildRun, IoError> descriptor_run = child_run(descriptors);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_action, nullptr);
  ASSERT_TRUE(signal_run) << signal_run.error().to_string();
  // Signals 32 and 33 belong to the C library, which keeps them out of every signal set a
  // program may hand to the spawner; the program's own C library takes them over at its start.
  const std::string& out = signal_run->out;
  ASSERT_TRUE(out.starts_with("SigBlk:\t0000000000000000\nSigIgn:\t")) << out;
  const std::uint64_t ignored = std::stoull(out.substr(out.rfind('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & ~std::uint64_t{0x180000000}, 0u) << out;
  ASSERT_TRUE(descriptor_run) << descriptor_run.error().to_string();
  EXPECT_EQ(descriptor_run->out, "closed\n");
}

TEST(StartChild, TheEnvironmentIsTheWorkersUnlessOneIsGiven) {
  testing::ScopedEnv value("CHILD_TEST_VALUE", "the worker's");
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo \"${CHILD_TEST_VALUE-unset}\""};
  std::expected<ChildRun, IoError> inherited = child_run(spec);
  ASSERT_TRUE(inherited) << inherited.error().to_string();
  EXPECT_EQ(inherited->out, "the worker's\n");

  spec.env = std::vector<std::string>{"CHILD_TEST_VALUE=given"};
  std::expected<ChildRun, IoError> given = child_run(spec);
  ASSERT_TRUE(given) << given.error().to_string();
  EXPECT_EQ(given->out, "given\n");

  spec.env = std::vector<std::string>{};
  std::expected<ChildRun, IoError> empty = child_run(spec);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->out, "unset\n");
}

}  // namespace
}  // namespace velmora::util
