// A bench harness double: started as "fake_bench_harness --job PATH", it does what the JSON
// script named by FAKE_BENCH_HARNESS_SCRIPT says (no script: exit 0 at once), in this order:
//
//   "profiles": {NAME: SCRIPT}   when the job's "profile" is one of the names, that script is
//                        followed instead of this one (runs of one session differ by profile)
//   "report": PATH       writes {"args", "pid", "pgid", "cwd", "fds", "job", "env"} there (whole,
//                        through a rename): its arguments, the descriptors open in it, the job
//                        file's text and the value of the variable "reportEnv" names (or null)
//   "grandchildPidFile": PATH   starts "sleep 3600" in its own process group, writes its pid
//   "stdout": [LINE...]  each line and "\n" to standard output
//   "stream": {"line": LINE, "perSecond": N, "seconds": S}   LINE and "\n", one write each, N
//                        times a second for S seconds, paced by the clock
//   "stdoutAfterStream": [LINE...]   as "stdout", once the stream is done
//   "stderr": TEXT, "stderrRepeat": N   TEXT written N times (default 1) to standard error
//   "closeStdout": true  closes standard output
//   "hold": true         then waits until a signal ends it
//   "exitCode": N        the exit status (default 0)
#include <dirent.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fake_bench_harness: %s\n", why.c_str());
  std::exit(2);
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_whole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

// The descriptors open now, less the one that lists them.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) fail("cannot list /proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) fail("write failed");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--job") fail("usage: --job PATH");
  const std::string job_path = argv[2];
  const char* script_path = std::getenv("FAKE_BENCH_HARNESS_SCRIPT");
  if (script_path == nullptr) return 0;
  nlohmann::json script = nlohmann::json::parse(read_whole(script_path));
  if (script.contains("profiles")) {
    const nlohmann::json job = nlohmann::json::parse(read_whole(job_path));
    const std::string profile = job.value("profile", "");
    if (script["profiles"].contains(profile)) script = nlohmann::json(script["profiles"][profile]);
  }

  if (script.contains("report")) {
    nlohmann::json report;
    report["args"] = std::vector<std::string>(argv + 1, argv + argc);
    report["pid"] = ::getpid();
    report["pgid"] = ::getpgrp();
    report["cwd"] = std::filesystem::current_path().string();
    report["fds"] = open_descriptors();
    report["job"] = read_whole(job_path);
    const char* env = script.contains("reportEnv")
                          ? std::getenv(script["reportEnv"].get<std::string>().c_str())
                          : nullptr;
    report["env"] = env != nullptr ? nlohmann::json(env) : nlohmann::json(nullptr);
    write_whole(script["report"].get<std::string>(), report.dump());
  }
  if (script.contains("grandchildPidFile")) {
    const char* sleep_argv[] = {"sleep", "3600", nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(sleep_argv), environ) !=
        0) {
      fail("cannot start sleep");
    }
    write_whole(script["grandchildPidFile"].get<std::string>(), std::to_string(pid));
  }
  for (const auto& line : script.value("stdout", nlohmann::json::array())) {
    write_all(STDOUT_FILENO, line.get<std::string>() + "\n");
  }
  if (script.contains("stream")) {
    const nlohmann::json& stream = script["stream"];
    const std::string line = stream["line"].get<std::string>() + "\n";
    const double per_second = stream["perSecond"].get<double>();
    const auto total = static_cast<long long>(per_second * stream["seconds"].get<double>());
    constexpr std::int64_t kNs = 1'000'000'000;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const std::int64_t start_ns = start.tv_sec * kNs + start.tv_nsec;
    for (long long i = 0; i < total; ++i) {
      const auto due_ns =
          start_ns + static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / per_second);
      const timespec due{static_cast<time_t>(due_ns / kNs), static_cast<long>(due_ns % kNs)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
      write_all(STDOUT_FILENO, line);
    }
  }
  for (const auto& line : script.value("stdoutAfterStream", nlohmann::json::array())) {
    write_all(STDOUT_FILENO, line.get<std::string>() + "\n");
  }
  if (script.contains("stderr")) {
    const std::string text = script["stderr"].get<std::string>();
    for (int i = 0; i < script.value("stderrRepeat", 1); ++i) write_all(STDERR_FILENO, text);
  }
  if (script.value("closeStdout", false)) ::close(STDOUT_FILENO);
  if (script.value("hold", false)) {
    for (;;) ::pause();
  }
  return script.value("exitCode", 0);
}
