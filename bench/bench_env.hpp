// What the benchmark programs read from their environment: the smoke-run switch, optional
// settings, the timed run count, and a scratch folder under $TMPDIR; and the process's CPU time.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace velmora::bench {

// VLMR_BENCH_SMOKE set: a short run that only shows the benchmark still works.
inline bool bench_smoke() { return std::getenv("VLMR_BENCH_SMOKE") != nullptr; }

// The variable's value; none when unset or empty.
inline std::optional<std::string> bench_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Timed runs: `name` when set (a whole number above 0, else the program exits with 2), 1 in a
// smoke run, `normal` otherwise.
inline int bench_runs(const char* name, int normal) {
  if (auto runs = bench_env(name)) {
    const int n = std::atoi(runs->c_str());
    if (n >= 1) return n;
    std::fprintf(stderr, "%s must be a whole number above 0\n", name);
    std::exit(2);
  }
  return bench_smoke() ? 1 : normal;
}

// A new folder "<stem>.XXXXXX" under $TMPDIR (/tmp when unset).
inline std::filesystem::path bench_temp_dir(const char* stem) {
  const auto base = bench_env("TMPDIR").value_or("/tmp");
  std::string pattern = fmt::format("{}/{}.XXXXXX", base, stem);
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

// A new folder "<stem>.XXXXXX" under $TMPDIR that `write` fills; nothing is left behind when
// `write` throws.
template <class Write>
std::filesystem::path bench_written_dir(const char* stem, Write&& write) {
  const std::filesystem::path folder = bench_temp_dir(stem);
  try {
    write(folder);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    throw;
  }
  return folder;
}

// User + system CPU seconds of this whole process so far, every thread included.
inline double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace velmora::bench
