/*
 * Runs child processes through spawn_harness and checks how they start, what they write, how they
 * end and which files stay behind. The fixture puts a fake harness at a staged path, as a plain
 * copy or by way of prepare_harness, and writes the steps the fake follows to a file named by an
 * environment variable. The child inherits that environment, so a test calls script before it
 * spawns. Where standard error matters, a task on the fixture's runtime gathers it while the test
 * waits for the exit status. Other tests need no child: they feed the collector through a pipe,
 * remove leftover files and cut a log tail.
 */
#include "modules/bench/harness_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modules/bench/file_names.hpp"
#include "modules/bench/harness.hpp"
#include "modules/bench/job.hpp"
#include "modules/bench/output.hpp"
#include "support/bench_signing.hpp"
#include "support/process_engines.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::bench {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kScriptVariable = "FAKE_BENCH_HARNESS_SCRIPT";

// Everything `fd` delivers until its end; blocks.
std::string bench_read_to_end(util::UniqueFd fd) {
  std::string out;
  char buffer[4096];
  // A read of 0 is the end, which comes once no process holds the pipe's write end any more. A
  // signal only restarts the read; after another error the bytes gathered so far are returned.
  for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

class BenchHarnessProcessTest : public ::testing::Test {
 protected:
  // A StagedHarness of the fake harness without the verification: a copy of its own (spawning
  // deletes it), opened read-only as the preparation opens its copy.
  StagedHarness copied_fake(mode_t mode = 0700, const std::string& bytes = {}) {
    const std::filesystem::path path = tmp_ / "stage" / "gpu-velmora-bench-copy";
    std::filesystem::create_directories(path.parent_path());
    // Empty bytes select the fake harness, so this helper cannot stage an empty file. The path is
    // the same for each call, hence the overwriting copy.
    if (bytes.empty()) {
      std::filesystem::copy_file(testing::fake_program("bench_harness"), path,
                                 std::filesystem::copy_options::overwrite_existing);
    } else {
      testing::write_text(path, bytes);
    }
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
    // Opened after the content is written and closed, and for reading only: Linux refuses to
    // execute a file that is open for writing (ETXTBSY).
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    return StagedHarness{path, std::move(fd), kBenchFloor};
  }

  // The fake harness staged the way a run stages it: signed, verified and copied by
  // prepare_harness.
  std::expected<StagedHarness, std::string> prepared_fake() {
    // A key that could not be set up becomes the error of the staging, so the test's own assertion
    // prints the reason.
    if (BenchSigningKey::get().error()) return std::unexpected(*BenchSigningKey::get().error());
    bench_put_signed(tmp_ / "harness" / std::string(kHarnessName),
                     testing::read_text(testing::fake_program("bench_harness")), kBenchFloor);
    HarnessInputs in;
    in.public_key = BenchSigningKey::get().public_key();
    // The floor equals the build the harness was just signed for, so the downgrade check has
    // nothing to refuse.
    in.floor_build_id = kBenchFloor;
    in.state_dir = state_dir();
    in.first_stage_dir = tmp_ / "stage";
    in.default_harness_dir = tmp_ / "harness";
    return rt_.block_on(prepare_harness(std::move(in)));
  }

  std::filesystem::path state_dir() const { return tmp_ / "state"; }

  std::filesystem::path job_file() {
    std::filesystem::create_directories(state_dir());
    BenchJob job;
    job.base_url = "http://127.0.0.1:8000";
    job.model = "org/model";
    job.profile = "throughput";
    job.gpu_ids = {0};
    job.cpu_physical_cores = 8;
    std::expected<std::filesystem::path, std::string> path = write_job_file(state_dir(), 41, job);
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds a path. After a failure the caller gets an empty path and the test runs on,
    // already marked as failed.
    EXPECT_TRUE(path) << path.error();
    return path.value_or(std::filesystem::path());
  }

  // What the fake harness does when it runs (see its main.cpp).
  void script(const nlohmann::json& steps) {
    const std::filesystem::path path = tmp_ / "script.json";
    testing::write_text(path, steps.dump());
    // A member and not a local, because the variable must still be set when the test spawns the
    // harness after this call returns. A second call replaces the earlier script.
    script_env_.emplace(kScriptVariable, path.string());
  }

  // Takes the standard-error pipe out of `harness`, so call it once per harness. Start it before
  // waiting for the exit: a child that writes more than the pipe holds blocks until someone reads.
  util::TaskHandle<std::string> collect_errors(HarnessProcess& harness) {
    return util::spawn(rt_.executor(), read_harness_output(std::move(harness.stderr_read)),
                       "bench stderr collector");
  }

  // Blocks until the collector has seen the end of standard error, which means until the harness
  // and whatever inherited the pipe from it have closed it.
  std::string joined(const util::TaskHandle<std::string>& collector) {
    std::expected<std::string, util::JoinError> text = rt_.block_on(collector.join());
    EXPECT_TRUE(text);
    return text.value_or(std::string());
  }

  // These four are cleared so that settings from the calling shell cannot choose the harness, its
  // signature or its staging directory.
  ScopedEnv bin_{"VLMR_BENCH_BIN", std::nullopt};
  ScopedEnv dir_{"VLMR_BENCH_DIR", std::nullopt};
  ScopedEnv sig_{"VLMR_BENCH_SIG", std::nullopt};
  ScopedEnv exec_dir_{"VLMR_BENCH_EXEC_DIR", std::nullopt};
  std::optional<ScopedEnv> script_env_;
  TempDir tmp_;
  // Declared last and so destroyed first: the runtime is gone before the temporary directory and
  // the environment overrides that its tasks could still use.
  util::Runtime rt_{2, 8};
};

// The fake reports what it saw of its own start, and the test compares that with what the parent
// knows. Exit code 3 is neither success nor a usual failure code, so seeing it again shows that
// the child's own status came through.
TEST_F(BenchHarnessProcessTest, RunsTheVerifiedCopyWithItsJobAsLeaderOfItsOwnGroup) {
  std::expected<StagedHarness, std::string> staged = prepared_fake();
  ASSERT_TRUE(staged) << staged.error();
  const std::filesystem::path job = job_file();
  const std::filesystem::path report = tmp_ / "report.json";
  script({{"report", report.string()},
          {"reportEnv", "BENCH_PROCESS_TEST_VALUE"},
          {"stdout", {R"({"event":"phase","phase":"warmup"})"}},
          {"exitCode", 3}});
  ScopedEnv inherited("BENCH_PROCESS_TEST_VALUE", "from the worker");

  std::expected<HarnessProcess, std::string> harness = spawn_harness(*staged, job);
  ASSERT_TRUE(harness) << harness.error();
  // Reading to the end first also waits for the harness to close its output; the wait below then
  // collects the exit status.
  EXPECT_EQ(bench_read_to_end(std::move(harness->stdout_read)),
            "{\"event\":\"phase\",\"phase\":\"warmup\"}\n");
  util::ExitStatus status = rt_.block_on(harness->wait());
  EXPECT_EQ(status.code, 3);

  const nlohmann::json seen = nlohmann::json::parse(testing::read_text(report));
  EXPECT_EQ(seen["args"], nlohmann::json({"--job", job.string()}));
  // Process id and group id both equal the pid of the handle, which is what makes the harness the
  // leader of its own group. A kill aimed at that group therefore cannot hit the worker.
  EXPECT_EQ(seen["pid"], harness->pid());
  EXPECT_EQ(seen["pgid"], harness->pid());
  // Just the three standard streams: neither the staged file's descriptor nor the parent's pipe
  // ends may leak into the harness.
  EXPECT_EQ(seen["fds"], nlohmann::json({0, 1, 2}));
  EXPECT_EQ(seen["cwd"], std::filesystem::current_path().string());
  EXPECT_EQ(seen["job"], testing::read_text(job));
  EXPECT_EQ(seen["env"], "from the worker");

  remove_run_files(staged->path, job);
  EXPECT_FALSE(std::filesystem::exists(staged->path));
  EXPECT_FALSE(std::filesystem::exists(job));
}

// With `sh -c`, the first word after the script becomes $0 and the rest become "$@". Here
// \"harness\" is $0, so printf prints one line for --job and one for the job's path, which shows
// that both follow the leading arguments.
TEST_F(BenchHarnessProcessTest, LeadingArgumentsComeBeforeTheJob) {
  // A harness run through an interpreter: the shell's script and its name lead.
  StagedHarness staged = copied_fake(0700, testing::read_text("/bin/sh"));
  const std::filesystem::path job = job_file();
  std::expected<HarnessProcess, std::string> harness =
      spawn_harness(staged, job, {"-c", R"(printf '%s\n' "$@")", "harness"});
  ASSERT_TRUE(harness) << harness.error();
  EXPECT_EQ(bench_read_to_end(std::move(harness->stdout_read)), "--job\n" + job.string() + "\n");
  EXPECT_EQ(rt_.block_on(harness->wait()).code, 0);
}

TEST_F(BenchHarnessProcessTest, WhatIsPutAtTheStagedPathLaterNeverRuns) {
  std::expected<StagedHarness, std::string> staged = prepared_fake();
  ASSERT_TRUE(staged) << staged.error();
  const std::filesystem::path replacement = tmp_ / "replacement";
  testing::write_text(replacement, "#!/bin/sh\nexit 9\n");
  std::filesystem::permissions(replacement, std::filesystem::perms::owner_all);
  // The rename gives the path a new file, while the open descriptor still refers to the verified
  // one. Writing into the staged file instead would have changed the very bytes the descriptor
  // runs.
  std::filesystem::rename(replacement, staged->path);
  const std::filesystem::path report = tmp_ / "report.json";
  script({{"report", report.string()}, {"exitCode", 0}});

  std::expected<HarnessProcess, std::string> harness = spawn_harness(*staged, job_file());
  ASSERT_TRUE(harness) << harness.error();
  // Exit code 0 and the report can come only from the verified fake; the replacement would have
  // ended with 9 and written no report.
  EXPECT_EQ(rt_.block_on(harness->wait()).code, 0);
  EXPECT_TRUE(std::filesystem::exists(report));
}

TEST_F(BenchHarnessProcessTest, AFailedStartRemovesTheStagedCopyAndTheJobFile) {
  struct Case {
    const char* name;
    mode_t mode;
    std::string bytes;
    std::string error;
  };
  // Two ways for exec itself to fail: no execute permission (EACCES, 13) and a format the kernel
  // does not know (ENOEXEC, 8). Both must come back as the error of spawn_harness and not as the
  // exit code of a child. Empty bytes stand for the fake harness.
  const Case cases[] = {
      {"not executable", 0600, "", "cannot spawn bench: Permission denied (os error 13)"},
      {"not a program", 0700, "neither ELF nor script\n",
       "cannot spawn bench: Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedHarness staged = copied_fake(c.mode, c.bytes);
    const std::filesystem::path job = job_file();
    std::expected<HarnessProcess, std::string> harness = spawn_harness(staged, job);
    ASSERT_FALSE(harness);
    EXPECT_EQ(harness.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(staged.path));
    EXPECT_FALSE(std::filesystem::exists(job));
  }
}

TEST_F(BenchHarnessProcessTest, KillingTheGroupEndsTheHarnessAndWhatItStarted) {
  const std::filesystem::path grandchild_file = tmp_ / "grandchild.pid";
  script({{"grandchildPidFile", grandchild_file.string()}, {"hold", true}});
  StagedHarness staged = copied_fake();
  std::expected<HarnessProcess, std::string> harness = spawn_harness(staged, job_file());
  ASSERT_TRUE(harness) << harness.error();
  util::TaskHandle<std::string> collector = collect_errors(*harness);
  // The pid file appears once the grandchild has been started. Killing before that would leave the
  // test with nothing to look for.
  ASSERT_TRUE(testing::eventually([&] { return testing::pid_in(grandchild_file).has_value(); }));
  const pid_t grandchild = *testing::pid_in(grandchild_file);
  const std::vector<pid_t> group = testing::live_group_members(harness->pid());
  EXPECT_EQ(group.size(), 2U);
  EXPECT_NE(std::find(group.begin(), group.end(), grandchild), group.end());

  kill_harness_group(*harness);
  util::ExitStatus status = rt_.block_on(harness->wait());
  EXPECT_EQ(status.signal, SIGKILL);
  // The wait above covers the harness alone. The grandchild is not our child and may take a moment
  // longer to disappear, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
  EXPECT_TRUE(testing::live_group_members(harness->pid()).empty());
  // The grandchild held the standard-error pipe too: the collector ends only once it is gone.
  EXPECT_EQ(joined(collector), "");
}

TEST_F(BenchHarnessProcessTest, ADroppedHandleKillsTheGroupAndReapsTheHarness) {
  const std::filesystem::path grandchild_file = tmp_ / "grandchild.pid";
  script({{"grandchildPidFile", grandchild_file.string()}, {"hold", true}});
  StagedHarness staged = copied_fake();
  // Copied out of the block because the handle, and with it pid(), is gone when the checks run.
  pid_t pid = -1;
  {
    std::expected<HarnessProcess, std::string> harness = spawn_harness(staged, job_file());
    ASSERT_TRUE(harness) << harness.error();
    pid = harness->pid();
    ASSERT_TRUE(testing::eventually([&] { return testing::pid_in(grandchild_file).has_value(); }));
  }
  const pid_t grandchild = *testing::pid_in(grandchild_file);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
  // A process that has ended but was not waited for keeps its /proc entry as a zombie, so a
  // missing entry shows that the harness was reaped and not merely killed.
  EXPECT_TRUE(
      testing::eventually([&] { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); }));
}

TEST_F(BenchHarnessProcessTest, ALongFailureKeepsTheEndOfItsStandardErrorFromACharacterBoundary) {
  // 10 bytes a line, 100000 bytes in all; "\r\n" becomes "\n", so the text seen has 9 a line.
  const std::string line = "x\xe2\x82\xac\xf0\x9f\x98\x80\r\n";
  std::string seen_full;
  for (int i = 0; i < 10000; ++i) seen_full += "x\xe2\x82\xac\xf0\x9f\x98\x80\n";
  script({{"stderr", line}, {"stderrRepeat", 10000}, {"exitCode", 1}});
  StagedHarness staged = copied_fake();
  std::expected<HarnessProcess, std::string> harness = spawn_harness(staged, job_file());
  ASSERT_TRUE(harness) << harness.error();
  // Must run before the wait: 100000 bytes exceed the default 64 KiB of a Linux pipe, and without
  // a reader the harness would never reach its exit.
  util::TaskHandle<std::string> collector = collect_errors(*harness);
  EXPECT_EQ(rt_.block_on(harness->wait()).code, 1);
  const std::string text = joined(collector);

  EXPECT_LE(text.size(), kHarnessErrorTailBytes);
  // A cut can land inside a character of up to 4 bytes and then moves forward by at most 3, so the
  // kept text may be that much shorter than the nominal size.
  EXPECT_GE(text.size(), kHarnessErrorKeptBytes - 3);
  EXPECT_TRUE(seen_full.ends_with(text));
  EXPECT_TRUE(util::is_utf8(text));
  // The log quotes a shorter piece than the collector keeps, cut by the same rule: at most 3 bytes
  // below its limit, valid UTF-8 and still the end of the text.
  const std::string tail = log_tail(text);
  EXPECT_LE(tail.size(), kHarnessLogTailBytes);
  EXPECT_GE(tail.size(), kHarnessLogTailBytes - 3);
  EXPECT_TRUE(text.ends_with(tail));
  EXPECT_TRUE(util::is_utf8(tail));
  EXPECT_EQ(harness_failed_error(text), "bench harness failed\n--- bench stderr ---\n" + tail);
}

TEST_F(BenchHarnessProcessTest, AHarnessThatClosesItsOutputEarlyIsFollowedToThatEndAndStillRuns) {
  script({{"stdout", {R"({"event":"result","status":"ok"})"}},
          {"stderr", "still working\n"},
          {"closeStdout", true},
          {"hold", true}});
  StagedHarness staged = copied_fake();
  std::expected<HarnessProcess, std::string> harness = spawn_harness(staged, job_file());
  ASSERT_TRUE(harness) << harness.error();
  util::TaskHandle<std::string> collector = collect_errors(*harness);
  // Returns at the end of standard output, not at the exit of the harness, and hands back the last
  // event, here the result line.
  std::optional<nlohmann::ordered_json> last =
      rt_.block_on(follow_harness_output(std::move(harness->stdout_read), {}));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["status"], "ok");
  // The follower has ended; the harness has not, and only the group kill ends it.
  EXPECT_TRUE(testing::process_alive(harness->pid()));
  kill_harness_group(*harness);
  EXPECT_EQ(rt_.block_on(harness->wait()).signal, SIGKILL);
  EXPECT_EQ(joined(collector), "still working\n");
}

TEST_F(BenchHarnessProcessTest, StandardErrorIsCollectedLineByLine) {
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    const char* name;
    std::string written;
    std::string collected;
  };
  // The limit is 16384 bytes with the newline counted, and a text beyond it is cut to its last
  // 8192. So 16383 letters and a newline stay whole, while 16384 letters and a newline shrink to
  // 8191 letters and the newline. With two-byte characters, 20001 - 8192 = 11809 is odd and thus
  // inside a character; the cut moves to 11810, leaving 4095 characters and the newline.
  const Case cases[] = {
      {"nothing", "", ""},
      {"\\r\\n endings", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"a \\r elsewhere stays", "a\rb\n\r\n", "a\rb\n\n"},
      {"a last line without end", "one\ntwo", "one\ntwo\n"},
      {"exactly at the limit", repeat("a", 16383) + "\n", repeat("a", 16383) + "\n"},
      {"one byte beyond", repeat("a", 16384) + "\n", repeat("a", 8191) + "\n"},
      {"earlier lines go with the cut", "first\n" + repeat("a", 16380) + "\n",
       repeat("a", 8191) + "\n"},
      // 20001 bytes: the cut falls inside a character and moves forward past it.
      {"a cut inside a character", repeat(e_acute, 10000) + "\n", repeat(e_acute, 4095) + "\n"},
      {"a line longer than many reads", repeat(e_acute, 500000) + "\r\n",
       repeat(e_acute, 4095) + "\n"},
      {"invalid UTF-8 passes as it came", "\xff\xfe\x80 x\r\n", "\xff\xfe\x80 x\n"},
      {"a cut among stray continuation bytes moves past all of them",
       repeat("\x80", 20000) + "\nend\n", "\nend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    util::UniqueFd read_end(fds[0]);
    // Writing needs a thread of its own, since the longest case is about a megabyte and a pipe
    // holds far less. The lambda owns the write end, so the end of the thread closes it and gives
    // the reader its end of input.
    std::thread writer([fd = util::UniqueFd(fds[1]), written = c.written]() mutable {
      std::string_view rest = written;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    const std::string text = rt_.block_on(read_harness_output(std::move(read_end)));
    writer.join();
    EXPECT_EQ(text, c.collected);
  }
}

TEST(BenchRunLeftovers, FilesOfAnEarlierWorkerGoAndThoseOfThisOneStay) {
  testing::TempDir tmp;
  const std::filesystem::path state = tmp / "state";
  const std::filesystem::path stage = tmp / "stage";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(stage);
  // A minute before this process started, so the time in the name can only belong to an earlier
  // worker. The other stamp is taken now, after the start, and marks a file as this worker's own.
  const std::uint64_t earlier = process_start_millis() - 60'000;
  const std::uint64_t now = unix_millis();
  struct Case {
    std::filesystem::path path;
    bool removed;
  };
  const Case cases[] = {
      {state / fmt::format("bench-job-7-{}.json", earlier), true},
      {state / fmt::format("bench-job-8-{}.json", now), false},
      {stage / fmt::format("gpu-velmora-bench.verified.{}-{}-0", ::getpid() + 1, earlier), true},
      {stage / fmt::format("gpu-velmora-bench.verified.{}-{}-3", ::getpid(), now), false},
      // Only the two forms the runs write.
      {state / "process-workloads.json", false},
      {state / fmt::format("bench-job-{}.json", earlier), false},
      {stage / "gpu-velmora-bench", false},
  };
  for (const Case& c : cases) testing::write_text(c.path, "x");
  // A link in a leftover's place is not what a run wrote.
  const std::filesystem::path link = state / fmt::format("bench-job-9-{}.json", earlier);
  std::filesystem::create_symlink(state / "process-workloads.json", link);

  remove_leftover_run_files(state, {stage});
  // Each file must be gone exactly when its case says so, which also shows that the link's target,
  // process-workloads.json, was left alone.
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(BenchLogTail, QuotesTheLastBytesFromACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += e_acute;
  EXPECT_EQ(log_tail("short text\n"), "short text\n");
  // 6001 bytes: the last 4096 would begin with the second byte of a character.
  const std::string tail = log_tail(accents + "x");
  // 6001 - 4096 = 1905 is odd, so it points at the second byte of a character. The cut moves on to
  // 1906, which leaves 4094 bytes of accents and the x.
  EXPECT_EQ(tail, accents.substr(accents.size() - 4094) + "x");
}

}  // namespace
}  // namespace velmora::bench
