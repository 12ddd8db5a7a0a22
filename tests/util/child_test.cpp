/*
 * Starts real processes through start_child and run_program and checks what they inherit, what
 * they report and how they end. child_run gathers output and exit status for the start_child
 * tests; the run_program tests judge the returned output or failure kind, and look for a surviving
 * grandchild through a pid file. Two checks need a process of their own, because one request
 * cannot be undone and one worker has to die: they fork, or run the test binary again, and the
 * exit status tells whether that process did its part.
 */
#include "util/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process_engines.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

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
  // Output is read to its end before the wait, since a child blocked on a full pipe would not
  // exit. Zero means each write end is closed; EINTR reads again, and other errors keep what has
  // arrived so far.
  for (ssize_t got; (got = ::read(started->stdout_read.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    run.out.append(buffer, static_cast<std::size_t>(got));
  }
  for (;;) {
    // End of output is not yet the exit, so this polls: an outer error is returned, an empty inner
    // value means still running.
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
  // This path does not exist, so the start can work only through the descriptor. With no operand
  // after the script, sh -c sets $0 to its argv[0], which echoes the given name back.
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
  // Executable by mode but with neither an ELF header nor a #! line, so the kernel refuses it with
  // ENOEXEC. The 0600 file above fails earlier, with EACCES, as it has no execute bit.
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
  // A blocked mask and ignored signals normally survive exec, so a clean report from the child
  // proves that they were reset. SIGUSR1 tests the mask, SIGUSR2 the ignored set.
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action{};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  // dup2 clears close-on-exec on the copy, so 1000 would be inherited unless the start closes it.
  // The descriptor limit must be above 1000 for this to work.
  ASSERT_EQ(::dup2(null.get(), 1000), 1000);
  UniqueFd leaked(1000);

  // Both roads: posix_spawn, and fork for a child tied to the worker's life.
  std::vector<std::expected<ChildRun, IoError>> signal_runs;
  std::vector<std::expected<ChildRun, IoError>> descriptor_runs;
  // Runs are stored and judged after the mask and action are restored, because a failed ASSERT
  // returns at once and would leave them changed for later tests.
  for (const std::optional<int> tie : {std::optional<int>(), std::optional<int>(SIGKILL)}) {
    ChildSpec signals;
    signals.program = "grep";
    signals.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    signals.parent_death_signal = tie;
    signal_runs.push_back(child_run(signals));
    ChildSpec descriptors;
    descriptors.program = "/bin/sh";
    descriptors.args = {"-c", "[ -e /proc/self/fd/1000 ] && echo leaked || echo closed"};
    descriptors.parent_death_signal = tie;
    descriptor_runs.push_back(child_run(descriptors));
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_action, nullptr);
  for (std::size_t road = 0; road < signal_runs.size(); ++road) {
    SCOPED_TRACE(road == 0 ? "posix_spawn" : "tied to the worker");
    const std::expected<ChildRun, IoError>& signal_run = signal_runs[road];
    ASSERT_TRUE(signal_run) << signal_run.error().to_string();
    // Signals 32 and 33 belong to the C library, which keeps them out of every signal set a
    // program may hand to the spawner; the program's own C library takes them over at its start.
    const std::string& out = signal_run->out;
    ASSERT_TRUE(out.starts_with("SigBlk:\t0000000000000000\nSigIgn:\t")) << out;
    // The last tab precedes the SigIgn mask, in which bit n-1 stands for signal n. 0x180000000 is
    // bits 31 and 32, hence signals 32 and 33; an ignored SIGUSR2, 12 on x86, would leave 0x800.
    const std::uint64_t ignored = std::stoull(out.substr(out.rfind('\t') + 1), nullptr, 16);
    EXPECT_EQ(ignored & ~std::uint64_t{0x180000000}, 0u) << out;
    ASSERT_TRUE(descriptor_runs[road]) << descriptor_runs[road].error().to_string();
    EXPECT_EQ(descriptor_runs[road]->out, "closed\n");
  }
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

  // An empty list differs from no list: the child gets no variables instead of the worker's.
  spec.env = std::vector<std::string>{};
  std::expected<ChildRun, IoError> empty = child_run(spec);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->out, "unset\n");
}

// ---- run_program: nothing it starts outlives its bound -------------------------------------

// A program that leaves a grandchild in its group (as a shell script calling another program
// does), records the grandchild's pid and then hangs with its output open.
ProgramRun hanging_program(const std::filesystem::path& pid_file) {
  ProgramRun run;
  run.program = "/bin/sh";
  // $! is the background sleep's pid, and the last sleep keeps the shell itself hanging. The path
  // sits in single quotes and so must not contain one.
  run.args = {"-c", "sleep 300 & echo $! > '" + pid_file.string() + "'; echo started; sleep 300"};
  run.empty_input = true;
  return run;
}

// Waits for a readable pid, not just for the file, which the shell creates before it writes. A
// time-out records a failure but does not stop the test, and 0 may come back.
pid_t recorded_pid(const std::filesystem::path& pid_file) {
  EXPECT_TRUE(testing::eventually([&] { return testing::pid_in(pid_file).has_value(); }));
  return testing::pid_in(pid_file).value_or(0);
}

TEST(RunProgram, AHangingProgramIsKilledWithItsGroupAtItsLimitOrOnAStop) {
  testing::TempDir dir;
  enum class How { kLimit, kStopToken, kJobStop };
  for (How how : {How::kLimit, How::kStopToken, How::kJobStop}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::filesystem::path pid_file = dir.path() / ("pid" + std::to_string(int(how)));
    ProgramRun run = hanging_program(pid_file);
    std::stop_source stop;
    // Declared after `stop` and `pid_file`, so the jthread is joined before the objects its lambda
    // refers to are destroyed.
    std::optional<std::jthread> stopper;
    std::expected<ProgramOutput, ProgramFailure> ran;
    if (how == How::kLimit) {
      run.limit = std::chrono::milliseconds(300);
      ran = run_program(run);
    } else if (how == How::kStopToken) {
      run.stop = stop.get_token();
      stopper.emplace([&] {
        // Waiting for the pid first means the stop arrives when the grandchild already exists and
        // can be left behind.
        recorded_pid(pid_file);
        stop.request_stop();
      });
      ran = run_program(run);
    } else {
      // The caller of a blocking job is aborted: the job's stop reaches the program.
      Runtime rt(1, 1);
      auto job = [run] { return run_program(run); };
      auto handle = spawn(rt.executor(), spawn_blocking(rt, std::move(job)), "program");
      recorded_pid(pid_file);
      handle.abort();
      auto joined = rt.block_on(handle.join());
      EXPECT_FALSE(joined.has_value());
      // The abort discards the job's own result, so the expected failure is filled in by hand for
      // the shared checks. What this case really proves is the failed join and, below, the
      // grandchild's death.
      ran = std::unexpected(ProgramFailure{ProgramFailure::Kind::kAborted, {}});
    }
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind,
              how == How::kLimit ? ProgramFailure::Kind::kTimedOut : ProgramFailure::Kind::kAborted);
    // The run has ended: a program killed at its limit before it started its own child (a loaded
    // machine) has nothing left to show; the stops above waited for the child first.
    const std::optional<pid_t> recorded = testing::pid_in(pid_file);
    if (how == How::kLimit && !recorded) continue;
    ASSERT_TRUE(recorded.has_value());
    const pid_t grandchild = *recorded;
    // Polled, because a killed orphan can stay visible until its new parent reaps it.
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }))
        << "the program's own child outlived it";
    if (testing::process_alive(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

TEST(RunProgram, NothingStartsOnceTheWorkerStopsItsChildren) {
  // Runs in a child process: the request is process-wide and never undone.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The forked copy leaves through _exit, so the test framework's exit handlers and buffered
  // output are not run a second time. /bin/true would succeed if started, so status 0 needs the
  // kAborted refusal.
  if (pid == 0) {
    request_children_end();
    ProgramRun run;
    run.program = "/bin/true";
    auto ran = run_program(run);
    ::_exit(!ran && ran.error().kind == ProgramFailure::Kind::kAborted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RunProgram, OutputAndStatusOfAProgramThatEndsInTime) {
  ProgramRun run;
  run.program = "/bin/sh";
  run.args = {"-c", "echo out; echo err >&2; exit 3"};
  auto ran = run_program(run);
  // A non-zero exit is still a value: 3 arrives in the status, and the two streams stay apart.
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err, "err\n");
  EXPECT_EQ(ran->status.code, 3);
}

// ---- a child that must die with the worker ------------------------------------------------

constexpr const char* kParentRoleVar = "VLMR_CHILD_TEST_PARENT_PID_FILE";

// Not a test of its own: the body of the process that plays the worker in the test below. It
// starts a child tied to it, records the child's pid and ends at once.
TEST(ParentDeathRole, StartsATiedChildAndEnds) {
  const char* pid_file = std::getenv(kParentRoleVar);
  if (pid_file == nullptr) GTEST_SKIP() << "runs only as the parent of ChildDiesWithTheWorker";
  ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"300"};
  spec.parent_death_signal = SIGKILL;
  spec.own_process_group = true;
  auto started = start_child(spec);
  if (!started) ::_exit(2);
  {
    // The inner scope closes the stream before _exit, which runs no destructors and would lose a
    // pid still in the buffer.
    std::ofstream out(pid_file);
    out << started->child.pid() << "\n";
  }
  ::_exit(0);
}

TEST(StartChild, AChildWithAParentDeathSignalDiesWithTheWorker) {
  testing::TempDir dir;
  const std::filesystem::path pid_file = dir.path() / "tied";
  testing::ProcessOptions options;
  options.env[kParentRoleVar] = pid_file.string();
  // /proc/self/exe is the running test binary; the filter picks the role test, which the variable
  // set above keeps from skipping.
  testing::ProcessResult parent = testing::run_process(
      {"/proc/self/exe", "--gtest_filter=ParentDeathRole.StartsATiedChildAndEnds"}, options);
  ASSERT_EQ(parent.status, 0) << parent.out << parent.err;
  const pid_t tied = recorded_pid(pid_file);
  // Guards the kill below: recorded_pid gives 0 on failure, and kill with pid 0 signals the
  // caller's own process group.
  ASSERT_GT(tied, 0);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(tied); }))
      << "the child outlived the process that started it";
  if (testing::process_alive(tied)) ::kill(tied, SIGKILL);
}

TEST(StartChild, AChildTiedToTheWorkerGetsItsEnvironmentOrAClearStartError) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo \"$V\""};
  spec.env = std::vector<std::string>{"V=given"};
  spec.parent_death_signal = SIGKILL;
  std::expected<ChildRun, IoError> ran = child_run(spec);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->out, "given\n");

  ChildSpec missing;
  missing.program = "/nonexistent/program";
  missing.parent_death_signal = SIGKILL;
  // With a fork in between, the exec fails in the child, so its errno has to travel back to become
  // this start's error.
  auto failed = start_child(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(failed.error().context, "start child process");
}

}  // namespace
}  // namespace velmora::util
