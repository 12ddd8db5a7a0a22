/*
 * Checks how prepare_harness finds a harness, verifies its signature and stages a private copy to
 * run. Each test lays out signed files in a temporary directory or below the nginx peer's web
 * root, adjusts the inputs or the environment, and looks at the staged copy or the exact error
 * text. Where something must not be consulted, an inotify watch shows that no local file was
 * opened and the access log shows that no request was sent. The last test runs the staged file
 * through its descriptor to show that a later change of the path has no effect.
 */
#include "modules/bench/harness.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "release_files.hpp"
#include "support/bench_signing.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

using testing::NginxPeer;
using testing::ScopedEnv;
using testing::TempDir;

// The access log once every request answered before this call is in it: nginx logs a request
// after it has answered it, one request at a time, so our own request logged marks the point.
std::string bench_settled_log(util::Runtime& rt, const NginxPeer& nginx) {
  // The counter gives each call a URI of its own, so a marker left in the log by an earlier call
  // cannot be taken for this one.
  static int settled = 0;
  const std::string uri = fmt::format("/ok?bench-settled-{}", ++settled);
  std::expected<std::string, std::string> answered =
      rt.block_on(core::download_release_file(nginx.url(uri), 100));
  EXPECT_TRUE(answered) << answered.error();
  EXPECT_EQ(nginx.requests_reaching("GET " + uri + " 200", 1), 1U);
  return nginx.access_log();
}

// The names in `dir`; none when it does not exist.
std::vector<std::string> bench_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that does not exist gives an empty loop where the plain
  // constructor would throw.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Opens of a directory and of the files in it from construction on, as inotify reports them.
// The kernel queues an event as the open happens, so reading them after the call under test
// misses none.
class BenchOpenWatch {
 public:
  // The watch covers the directory and its direct entries, not what lies in subdirectories. Create
  // it after the test has written its files, or those opens are reported as well.
  explicit BenchOpenWatch(const std::filesystem::path& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_) << "inotify_init1: " << std::strerror(errno);
    EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN), 0)
        << "inotify_add_watch " << dir << ": " << std::strerror(errno);
  }

  // The names opened so far ("." for the directory itself).
  std::vector<std::string> opened() const {
    // Reading takes the events out of the queue, so a second call returns just the opens that came
    // after the first.
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking: an empty queue makes read fail with EAGAIN, which ends the
    // loop where a blocking read would wait for the next event.
    for (ssize_t got; (got = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      // One read can deliver several events of different sizes. Each is a fixed header followed by
      // `len` bytes of name, padded with zero bytes, so the next one starts after header and `len`
      // together.
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        names.emplace_back(event->len > 0 ? event->name : ".");
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  util::UniqueFd fd_;
};

// A status of -1 means there was no normal exit: the pipe or the fork failed, or a signal ended
// the program. A failed exec shows as 127.
struct FdRunResult {
  int status = -1;
  std::string out;
};

// Runs the file behind `fd` with `args`, the way the pipeline starts the harness: through the
// descriptor, never by path.
FdRunResult bench_run_through_fd(int fd, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  // Built before the fork, since the runtime has threads and a child forked from such a process
  // should not allocate memory before its exec. The pointers refer to the strings in `args`, and
  // exec needs the null at the end.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const pid_t pid = ::fork();
  // In the child, the copy that dup2 makes lacks the close-on-exec flag, so standard output
  // survives the exec while both original pipe ends close. The empty path with AT_EMPTY_PATH makes
  // the kernel execute the file behind `fd` itself.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::syscall(SYS_execveat, fd, "", argv.data(), envp, AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(out[1]);
  FdRunResult run;
  char buffer[4096];
  // The parent has closed its own write end by now; otherwise this loop would never see the end.
  // Reading comes before waitpid so that a program with much output cannot block on a full pipe.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

class BenchHarnessTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing signing key is
  // reported once and does not show up as a string of odd verification errors.
  void SetUp() override {
    if (BenchSigningKey::get().error()) GTEST_FAIL() << *BenchSigningKey::get().error();
    std::filesystem::create_directories(harness_dir());
  }

  std::filesystem::path harness_dir() const { return tmp_ / "harness"; }
  std::filesystem::path plain_harness() const { return harness_dir() / std::string(kHarnessName); }

  // Leaves release_base unset, so a test that wants a download has to name the endpoint itself.
  // The directory for harnesses exists but is empty until a test fills it.
  HarnessInputs inputs() const {
    HarnessInputs in;
    in.public_key = BenchSigningKey::get().public_key();
    in.floor_build_id = kBenchFloor;
    in.state_dir = tmp_ / "state";
    in.first_stage_dir = tmp_ / "stage";
    in.default_harness_dir = harness_dir();
    return in;
  }

  std::expected<StagedHarness, std::string> prepare(HarnessInputs in) {
    return rt_.block_on(prepare_harness(std::move(in)));
  }

  // A regular file, so that any directory asked for beneath it cannot be created.
  std::filesystem::path blocker() const {
    const std::filesystem::path path = tmp_ / "blocker";
    testing::write_text(path, "a file, not a directory\n");
    return path;
  }

  // Cleared here so that the calling shell has no say. A test that needs one of them sets it with
  // a local ScopedEnv, which ends before these members do.
  ScopedEnv bin_{"VLMR_BENCH_BIN", std::nullopt};
  ScopedEnv dir_{"VLMR_BENCH_DIR", std::nullopt};
  ScopedEnv sig_{"VLMR_BENCH_SIG", std::nullopt};
  ScopedEnv exec_dir_{"VLMR_BENCH_EXEC_DIR", std::nullopt};
  TempDir tmp_;
  // Declared last and so destroyed first, before the temporary directory its tasks may still work
  // in.
  util::Runtime rt_{2, 8};
};

// The staged copy holds `bytes`, is 0700, and `fd` is that very file.
void bench_expect_staged(const StagedHarness& staged, const std::string& bytes) {
  EXPECT_EQ(testing::read_text(staged.path), bytes);
  struct stat by_path{};
  struct stat by_fd{};
  ASSERT_EQ(::stat(staged.path.c_str(), &by_path), 0);
  ASSERT_EQ(::fstat(staged.fd.get(), &by_fd), 0);
  // The mask takes in the set-id and sticky bits too, so the mode must be 0700 and nothing more.
  EXPECT_EQ(by_path.st_mode & 07777, 0700U);
  // An inode number is unique only within one file system, so it takes the device number as well
  // to prove that path and descriptor mean the same file.
  EXPECT_EQ(by_path.st_ino, by_fd.st_ino);
  EXPECT_EQ(by_path.st_dev, by_fd.st_dev);
  // A descriptor open for writing would make Linux refuse to execute the file.
  EXPECT_EQ(::fcntl(staged.fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(BenchHarnessTest, WithoutAKeyNothingIsReadOrFetched) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  bench_put_signed(nginx.dir() / "www" / "bench-nokey" / std::string(kHarnessName),
                   "served harness\n", kBenchFloor);
  const std::filesystem::path explicit_harness = tmp_ / "explicit" / "gpu-velmora-bench";
  bench_put_signed(explicit_harness, "local harness\n", kBenchFloor);
  struct Case {
    std::string label;
    std::optional<std::string> bin;
  };
  // In both cases a properly signed harness is within reach, once by path and once from the
  // controller. The refusal can therefore come only from the missing key and not from having found
  // nothing.
  for (const Case& c : std::vector<Case>{
           {"VLMR_BENCH_BIN names a harness", explicit_harness.string()},
           {"nothing local, the controller serves one", std::nullopt},
       }) {
    SCOPED_TRACE(c.label);
    ScopedEnv bin("VLMR_BENCH_BIN", c.bin);
    // Both watches start after the signed files were written, so anything they report was opened
    // by prepare_harness.
    BenchOpenWatch explicit_dir(explicit_harness.parent_path());
    BenchOpenWatch default_dir(harness_dir());
    HarnessInputs in = inputs();
    in.public_key = std::nullopt;
    in.release_base = nginx.url("/files/bench-nokey");

    std::expected<StagedHarness, std::string> staged = prepare(std::move(in));

    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "bench execution refused: no signing key embedded (fail-closed)");
    EXPECT_EQ(explicit_dir.opened(), std::vector<std::string>{});
    EXPECT_EQ(default_dir.opened(), std::vector<std::string>{});
    // The settled log is needed here: right after the call, a request could have been answered but
    // not yet logged, and its absence would prove nothing.
    EXPECT_EQ(bench_settled_log(rt_, nginx).find("bench-nokey"), std::string::npos);
    EXPECT_TRUE(bench_files_in(tmp_ / "stage").empty());
    EXPECT_TRUE(bench_files_in(tmp_ / "state").empty());
  }
}

TEST_F(BenchHarnessTest, AMissingExplicitHarnessConsultsNothingElse) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  bench_put_signed(nginx.dir() / "www" / "bench-missing-bin" / std::string(kHarnessName),
                   "served harness\n", kBenchFloor);
  bench_put_signed(plain_harness(), "local harness\n", kBenchFloor);
  const std::filesystem::path absent = tmp_ / "absent" / "gpu-velmora-bench";
  // A named harness is binding. Valid ones wait in the default directory and at the controller, so
  // falling back to either would succeed and the test would notice.
  ScopedEnv bin("VLMR_BENCH_BIN", absent.string());
  BenchOpenWatch default_dir(harness_dir());

  HarnessInputs in = inputs();
  in.release_base = nginx.url("/files/bench-missing-bin");
  std::expected<StagedHarness, std::string> staged = prepare(std::move(in));

  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(),
            fmt::format("cannot read {}: No such file or directory (os error 2)", absent.string()));
  EXPECT_EQ(default_dir.opened(), std::vector<std::string>{});
  EXPECT_EQ(bench_settled_log(rt_, nginx).find("bench-missing-bin"), std::string::npos);
}

// The plain name wins even against a newer build: the plain file is of June 2025 and is still
// chosen over the versioned one of January 2026. Among versioned files the later time stamp wins.
TEST_F(BenchHarnessTest, PicksThePlainHarnessElseTheNewestVersionedBuild) {
  const std::string build_2025 = bench_build_id("20250101000000");
  const std::string build_2026 = bench_build_id("20260101000000");
  const std::string build_plain = bench_build_id("20250601000000");
  struct Case {
    std::string label;
    bool with_plain;
    bool dir_from_env;
    std::string bytes;
    std::string build_id;
  };
  for (const Case& c : std::vector<Case>{
           {"plain beside versioned", true, false, "plain harness\n", build_plain},
           {"versioned only", false, false, "harness of 2026\n", build_2026},
           {"versioned only, VLMR_BENCH_DIR", false, true, "harness of 2026\n", build_2026},
       }) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The 2026 file's signature sorts after it: only its ".minisig" ending keeps it out.
    bench_put_signed(dir / ("gpu-velmora-bench-" + build_2025), "harness of 2025\n", build_2025);
    bench_put_signed(dir / ("gpu-velmora-bench-" + build_2026), "harness of 2026\n", build_2026);
    if (c.with_plain) {
      bench_put_signed(dir / std::string(kHarnessName), "plain harness\n", build_plain);
    }
    HarnessInputs in = inputs();
    // An empty floor switches the downgrade check off, so the choice between the files is all that
    // decides the outcome.
    in.floor_build_id = "";
    std::optional<ScopedEnv> env;
    if (c.dir_from_env) {
      // The default directory stays empty in this case, so the harness can be found only through
      // the variable.
      env.emplace("VLMR_BENCH_DIR", dir.path().string());
    } else {
      in.default_harness_dir = dir.path();
    }

    std::expected<StagedHarness, std::string> staged = prepare(std::move(in));

    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->build_id, c.build_id);
    bench_expect_staged(*staged, c.bytes);
  }
}

TEST_F(BenchHarnessTest, AMissingSignatureFailsClosed) {
  testing::write_text(plain_harness(), "unsigned harness\n");
  const std::string default_signature = plain_harness().string() + ".minisig";
  const std::filesystem::path explicit_signature = tmp_ / "elsewhere.minisig";
  struct Case {
    std::optional<std::string> sig_env;
    std::string error;
  };
  // The wording tells the two apart: a signature expected beside the harness is called missing,
  // while a path given in VLMR_BENCH_SIG is reported as one that cannot be read. Neither case
  // stages anything.
  for (const Case& c : std::vector<Case>{
           {std::nullopt,
            fmt::format("bench signature {} missing (fail-closed): No such file or directory (os "
                        "error 2)",
                        default_signature)},
           {explicit_signature.string(),
            fmt::format("cannot read signature {}: No such file or directory (os error 2)",
                        explicit_signature.string())},
       }) {
    ScopedEnv sig("VLMR_BENCH_SIG", c.sig_env);
    std::expected<StagedHarness, std::string> staged = prepare(inputs());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), c.error);
  }
}

TEST_F(BenchHarnessTest, DownloadsTheHarnessWhenThisHostHasNone) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::string build = bench_build_id("20250301000000");
  bench_put_signed(nginx.dir() / "www" / "bench-download" / std::string(kHarnessName),
                   "downloaded harness\n", build);

  // The default directory is empty and VLMR_BENCH_BIN is unset, so the download is the one source
  // left. The signature is fetched from the same base, and the result is staged like a local
  // harness.
  HarnessInputs in = inputs();
  in.release_base = nginx.url("/files/bench-download");
  std::expected<StagedHarness, std::string> staged = prepare(std::move(in));

  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->build_id, build);
  bench_expect_staged(*staged, "downloaded harness\n");
  EXPECT_EQ(staged->path.parent_path(), tmp_ / "stage");
}

TEST_F(BenchHarnessTest, DownloadsBeyondTheirCapsAreRefused) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::filesystem::path www = nginx.dir() / "www";
  // Sparse: nginx announces its length without our side reading it.
  std::filesystem::create_directories(www / "bench-oversize");
  testing::write_text(www / "bench-oversize" / std::string(kHarnessName), "");
  std::filesystem::resize_file(www / "bench-oversize" / std::string(kHarnessName),
                               core::kReleaseExecutableCap + 1);
  bench_put_signed(www / "bench-long-signature" / std::string(kHarnessName), "harness\n",
                   kBenchFloor);
  // Replaces the valid signature just written with one a single byte over its cap: 8192 + 1 =
  // 8193.
  testing::write_text(www / "bench-long-signature" / "gpu-velmora-bench.minisig",
                      std::string(core::kReleaseSignatureCap + 1, 'x'));

  struct Case {
    std::string base;
    std::string error;
  };
  const std::string oversize = nginx.url("/files/bench-oversize/gpu-velmora-bench");
  const std::string oversize_chunked = nginx.url("/chunked/bench-oversize/gpu-velmora-bench");
  const std::string long_signature =
      nginx.url("/files/bench-long-signature/gpu-velmora-bench.minisig");
  // With an announced length the download is refused from the header: 536870912 + 1 = 536870913
  // bytes. A chunked answer announces none, so the cap has to be kept by counting while the body
  // arrives, and the message differs accordingly.
  for (const Case& c : std::vector<Case>{
           {nginx.url("/files/bench-oversize"),
            fmt::format("download {}: body announces 536870913 bytes, cap is 536870912", oversize)},
           {nginx.url("/chunked/bench-oversize"),
            fmt::format("download {}: body exceeds the 536870912-byte cap", oversize_chunked)},
           {nginx.url("/files/bench-long-signature"),
            fmt::format("download {}: body announces 8193 bytes, cap is 8192", long_signature)},
       }) {
    HarnessInputs in = inputs();
    in.release_base = c.base;
    std::expected<StagedHarness, std::string> staged = prepare(std::move(in));
    ASSERT_FALSE(staged) << c.base;
    EXPECT_EQ(staged.error(), c.error);
  }
}

TEST_F(BenchHarnessTest, FetchingNeedsAnEndpointAndASignatureInText) {
  NginxPeer& nginx = NginxPeer::instance();
  VLMR_REQUIRE_NGINX(nginx);
  const std::filesystem::path served = nginx.dir() / "www" / "bench-binary-signature";
  bench_put_signed(served / std::string(kHarnessName), "harness\n", kBenchFloor);
  // The bytes u, n and t take positions 0 to 2, so the invalid byte 0xff is at position 3, as the
  // error says. The escape ends there because r is not a hexadecimal digit.
  testing::write_text(served / "gpu-velmora-bench.minisig", "unt\xffrusted comment\n");
  struct Case {
    std::optional<std::string> base;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "no controller release endpoint to fetch gpu-velmora-bench from"},
           {nginx.url("/files/bench-binary-signature"),
            "signature not UTF-8: invalid utf-8 sequence at byte 3"},
       }) {
    HarnessInputs in = inputs();
    in.release_base = c.base;
    std::expected<StagedHarness, std::string> staged = prepare(std::move(in));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), c.error);
  }
}

TEST_F(BenchHarnessTest, VerificationRefusesWhatTheKeyDidNotSignForThisWorker) {
  const std::string signed_build = bench_build_id("20250101000000");
  // The floor is one second newer than the signed build, the smallest step the time stamp can
  // show, and that is already enough for a refusal.
  const std::string long_downgrade = fmt::format(
      "downgrade refused: the controller serves gpu-velmora-bench build {}, older than this "
      "worker (build {}) — the controller runs an older release than its workers (rolled "
      "back?). A worker never runs an older bench: reinstall this worker from the controller's "
      "release, or move the controller back up to the worker's release",
      signed_build, bench_build_id("20250101000001"));
  struct Case {
    std::string label;
    std::string artifact;
    std::string build;
    std::string floor;
    bool tamper;
    std::optional<std::string> error;  // none: staged
  };
  // A build equal to the floor or newer passes, and a -dirty ending does not make it older. The
  // last case breaks two rules at once, the wrong artifact name and a build below the floor; the
  // error names the artifact, which shows that this is checked before the age.
  for (const Case& c : std::vector<Case>{
           {"same build", "gpu-velmora-bench", signed_build, signed_build, false, std::nullopt},
           {"older worker", "gpu-velmora-bench", signed_build, bench_build_id("20241231235959"),
            false, std::nullopt},
           {"no floor", "gpu-velmora-bench", signed_build, "", false, std::nullopt},
           {"dirty build", "gpu-velmora-bench", signed_build + "-dirty", signed_build, false,
            std::nullopt},
           {"newer worker by a second", "gpu-velmora-bench", signed_build,
            bench_build_id("20250101000001"), false, long_downgrade},
           {"bytes changed after signing", "gpu-velmora-bench", signed_build, signed_build, true,
            "bench signature verification failed: signature verification failed"},
           {"another artifact, older too", "gpu-velmora-worker", signed_build,
            bench_build_id("20250101000001"), false,
            "bench signature verification failed: signature is for gpu-velmora-worker, not "
            "gpu-velmora-bench"},
       }) {
    SCOPED_TRACE(c.label);
    bench_put_signed(plain_harness(), "harness\n", c.build, c.artifact);
    // The signature stays as it was, so it now belongs to other bytes than those in the file.
    if (c.tamper) testing::write_text(plain_harness(), "harness, changed\n");
    HarnessInputs in = inputs();
    in.floor_build_id = c.floor;

    std::expected<StagedHarness, std::string> staged = prepare(std::move(in));

    if (c.error) {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error(), *c.error);
      EXPECT_TRUE(bench_files_in(tmp_ / "stage").empty());
    } else {
      ASSERT_TRUE(staged) << staged.error();
      EXPECT_EQ(staged->build_id, c.build);
      // The refused cases later in the list expect an empty staging directory, so a successful
      // copy must not stay behind.
      std::filesystem::remove(staged->path);
    }
  }
}

TEST_F(BenchHarnessTest, StagesInTheStateDirectoryWhenTheFirstCannotBeCreated) {
  bench_put_signed(plain_harness(), "harness\n", kBenchFloor);
  HarnessInputs in = inputs();
  // The parent of this directory is a regular file, so creating it fails even for root, which a
  // directory without write permission would not ensure.
  in.first_stage_dir = blocker() / "stage";

  std::expected<StagedHarness, std::string> staged = prepare(std::move(in));

  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->path.parent_path(), tmp_ / "state");
  bench_expect_staged(*staged, "harness\n");
}

// The default staging directories in the inputs are both usable, yet an explicit
// VLMR_BENCH_EXEC_DIR does not fall back to them: its own error is returned and they stay empty.
TEST_F(BenchHarnessTest, AnUnusableExecDirectoryIsTheOnlyOneTried) {
  bench_put_signed(plain_harness(), "harness\n", kBenchFloor);
  const std::filesystem::path exec_dir = blocker() / "exec";
  ScopedEnv env("VLMR_BENCH_EXEC_DIR", exec_dir.string());

  std::expected<StagedHarness, std::string> staged = prepare(inputs());

  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(),
            fmt::format("cannot create {}: Not a directory (os error 20)", exec_dir.string()));
  EXPECT_TRUE(bench_files_in(tmp_ / "stage").empty());
  EXPECT_TRUE(bench_files_in(tmp_ / "state").empty());
}

TEST_F(BenchHarnessTest, StagingsWithinOneMillisecondGetFilesOfTheirOwn) {
  bench_put_signed(plain_harness(), "harness\n", kBenchFloor);
  ScopedEnv env("VLMR_BENCH_EXEC_DIR", (tmp_ / "exec").string());
  // A staged name carries the process id, then the staging time in milliseconds.
  auto millisecond_of = [](const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::string prefix = "gpu-velmora-bench.verified.";
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    // The search starts behind the prefix because the prefix contains hyphens too. From
    // gpu-velmora-bench.verified.41-1700000000000-3 it finds the hyphen after 41 and returns
    // 1700000000000.
    const std::size_t from = name.find('-', prefix.size()) + 1;
    return name.substr(from, name.find('-', from) - from);
  };

  std::set<std::filesystem::path> paths;
  bool shared_a_millisecond = false;
  // Several at once until two of them fall into the same millisecond.
  for (int round = 0; round < 100 && !shared_a_millisecond; ++round) {
    std::vector<util::TaskHandle<std::expected<StagedHarness, std::string>>> stagings;
    for (int i = 0; i < 4; ++i) {
      stagings.push_back(util::spawn(rt_.executor(), prepare_harness(inputs())));
    }
    std::set<std::string> milliseconds;
    for (auto& staging : stagings) {
      // There are two layers of result: the outer one says whether the task ran to its end, the
      // inner one whether the staging succeeded.
      auto joined = rt_.block_on(staging.join());
      ASSERT_TRUE(joined);
      ASSERT_TRUE(*joined) << joined->error();
      bench_expect_staged(**joined, "harness\n");
      // The set spans all rounds, so a path handed out twice is caught even when the two stagings
      // were not in the same round.
      EXPECT_TRUE(paths.insert((*joined)->path).second) << (*joined)->path;
      if (!milliseconds.insert(millisecond_of((*joined)->path)).second) shared_a_millisecond = true;
    }
  }
  EXPECT_TRUE(shared_a_millisecond) << "no two stagings fell into one millisecond";
  // As many files as distinct paths: no staging overwrote another's copy or left a temporary file
  // beside it.
  EXPECT_EQ(bench_files_in(tmp_ / "exec").size(), paths.size());
}

TEST_F(BenchHarnessTest, WhatIsPutAtTheStagedPathLaterNeverRuns) {
  // A real executable: a script cannot run through a close-on-exec descriptor at all.
  bench_put_signed(plain_harness(), testing::read_text("/usr/bin/echo"), kBenchFloor);
  std::expected<StagedHarness, std::string> staged = prepare(inputs());
  ASSERT_TRUE(staged) << staged.error();

  const std::filesystem::path replacement = tmp_ / "replacement";
  testing::write_text(replacement, "#!/bin/sh\necho replaced\n");
  std::filesystem::permissions(replacement, std::filesystem::perms::owner_all);
  // The rename puts a new file at the path and leaves the verified one reachable through the open
  // descriptor alone. The read that follows confirms the swap, so the run below cannot pass merely
  // because nothing was replaced.
  std::filesystem::rename(replacement, staged->path);
  ASSERT_EQ(testing::read_text(staged->path), "#!/bin/sh\necho replaced\n");

  // The first word is the program's own name, which echo does not print. The replacement would
  // have printed \"replaced\", and a failed exec would have given status 127.
  FdRunResult run = bench_run_through_fd(staged->fd.get(), {"echo", "the verified harness"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "the verified harness\n");
}

}  // namespace
}  // namespace velmora::bench
