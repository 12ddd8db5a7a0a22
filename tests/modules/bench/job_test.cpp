/*
 * Checks how a benchmark job becomes a file: its exact JSON text, its name, the modes of the file
 * and its directory, and the error text when the directory cannot be used. The tests start from
 * one minimal job, change it where needed and hand it to the writer with a directory and a number,
 * which gives back a path or an error string. Texts are compared byte for byte, so member order
 * and spacing count as much as the values do.
 */
#include "modules/bench/job.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace velmora::bench {
namespace {

// A run without corpus and with the PCIe probe off.
BenchJob bench_minimal_job() {
  BenchJob job;
  job.base_url = "http://127.0.0.1:8000";
  job.model = "org/model";
  job.profile = "throughput";
  job.gpu_ids = {0};
  job.cpu_physical_cores = 32;
  return job;
}

// The wall clock is used because the file name carries milliseconds since the epoch; a steady
// clock could not be compared with it.
std::int64_t bench_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(BenchJobFile, HoldsTheCompactObjectWithOptionalFactsOnlyWhenKnown) {
  struct Case {
    const char* name;
    std::function<void(BenchJob&)> change;
    std::string text;
  };
  // `objective` and `pruning` are written as null when unset, while the clock, PCIe and corpus
  // members are left out. The 4 for `maxParallel` is the default of BenchJob, as the minimal job
  // does not set it.
  const Case cases[] = {
      {"always-present members only", [](BenchJob&) {},
       R"({"baseUrl":"http://127.0.0.1:8000","model":"org/model","profile":"throughput",)"
       R"("objective":null,"pruning":null,"maxParallel":4,"gpuIds":[0],"cpuPhysicalCores":32})"},
      {"a locked clock", [](BenchJob& job) { job.locked_clock_mhz = 1410; },
       R"({"baseUrl":"http://127.0.0.1:8000","model":"org/model","profile":"throughput",)"
       R"("objective":null,"pruning":null,"maxParallel":4,"gpuIds":[0],"lockedClockMhz":1410,)"
       R"("cpuPhysicalCores":32})"},
      {"every member",
       [](BenchJob& job) {
         job.objective = "latency";
         // `z` stands before `a`, so a writer that sorted the members would fail here. The GPU
         // order {2, 0} below is kept in the same way.
         job.pruning = json::OJson::parse(R"({"z":1,"a":[true,null]})");
         job.max_parallel = 16;
         job.gpu_ids = {2, 0};
         job.locked_clock_mhz = 1980;
         job.pcie_min_gen = 4;
         job.pcie_min_width = 16;
         job.pcie_bandwidth_gbps = 24.0;
         job.corpus_dir = "/var/lib/corpora";
       },
       R"({"baseUrl":"http://127.0.0.1:8000","model":"org/model","profile":"throughput",)"
       R"("objective":"latency","pruning":{"z":1,"a":[true,null]},"maxParallel":16,)"
       R"("gpuIds":[2,0],"lockedClockMhz":1980,"cpuPhysicalCores":32,"pcieMinGen":4,)"
       R"("pcieMinWidth":16,"pcieBandwidthGbps":24.0,"corpusDir":"/var/lib/corpora"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir state;
    BenchJob job = bench_minimal_job();
    c.change(job);
    // The writer takes no time argument, so the clock is read on both sides of the call and the
    // time in the name must lie between the two.
    const std::int64_t before = bench_unix_ms();
    std::expected<std::filesystem::path, std::string> path = write_job_file(state.path(), 41, job);
    const std::int64_t after = bench_unix_ms();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text(*path), c.text);

    EXPECT_EQ(path->parent_path(), state.path());
    const std::string name = path->filename().string();
    const std::string prefix = "bench-job-41-";
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".json")) << name;
    // The 5 is the length of ".json". In "bench-job-41-1767225600123.json" the prefix takes 13 of
    // the 31 characters, which leaves 31 - 13 - 5 = 13 digits.
    const std::int64_t ms = std::stoll(name.substr(prefix.size(), name.size() - prefix.size() - 5));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
  }
}

TEST(BenchJobFile, RunsOfOneMillisecondGetFilesOfTheirOwn) {
  // A fixed time makes the whole name predictable. With the millisecond equal, only the number can
  // keep two names apart.
  const std::chrono::milliseconds ms(1767225600123);
  EXPECT_EQ(job_file_path("/state", 7, ms), "/state/bench-job-7-1767225600123.json");
  EXPECT_NE(job_file_path("/state", 7, ms), job_file_path("/state", 8, ms));

  testing::TempDir state;
  BenchJob first = bench_minimal_job();
  BenchJob second = bench_minimal_job();
  second.profile = "latency";
  std::expected<std::filesystem::path, std::string> a = write_job_file(state.path(), 7, first);
  std::expected<std::filesystem::path, std::string> b = write_job_file(state.path(), 8, second);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(testing::read_text(*a), bench_job_json(first));
  EXPECT_EQ(testing::read_text(*b), bench_job_json(second));
}

TEST(BenchJobFile, AMissingStateDirectoryIsMadeForTheWorkerAlone) {
  testing::TempDir tmp;
  // After a boot the tmpfs holds neither the directory nor, under a configured one, its parent.
  for (const std::filesystem::path& dir : {tmp / "run", tmp / "deeper" / "run"}) {
    std::expected<std::filesystem::path, std::string> path =
        write_job_file(dir, 41, bench_minimal_job());
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->parent_path(), dir);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a directory would not pass the check
    // below.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

TEST(BenchJobFile, AStateDirectoryThatCannotHoldItFailsTheWrite) {
  testing::TempDir tmp;
  testing::write_text(tmp / "file", "not a directory\n");
  // Nothing makes the target, so the link dangles; the last check of the test relies on it still
  // being absent.
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "link");
  struct Case {
    std::filesystem::path dir;
    std::string error;
  };
  // A plain file fails alike as the directory itself and as a parent of it, both with error 20.
  const Case cases[] = {
      {tmp / "file", "cannot write job file: Not a directory (os error 20)"},
      {tmp / "file" / "run", "cannot write job file: Not a directory (os error 20)"},
      // A dangling link is not followed to make its target.
      {tmp / "link", "cannot write job file: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    std::expected<std::filesystem::path, std::string> path =
        write_job_file(c.dir, 41, bench_minimal_job());
    ASSERT_FALSE(path) << *path;
    EXPECT_EQ(path.error(), c.error) << c.dir;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
}

}  // namespace
}  // namespace velmora::bench
