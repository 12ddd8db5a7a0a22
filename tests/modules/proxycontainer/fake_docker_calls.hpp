// The fake docker of the app container tests as the proxy tests drive it: a rules file for
// failures on demand and the record of every call, read back as argument lists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "modules/appcontainer/docker_cli.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace velmora::testing {

// The fake docker with its rules file and its record of calls.
class FakeDockerCalls {
 public:
  FakeDockerCalls()
      : rules_env_("FAKE_DOCKER_RULES", (dir_ / "rules").string()),
        record_env_("FAKE_DOCKER_RECORD", (dir_ / "record").string()) {
    std::filesystem::create_directories(dir_ / "record");
  }

  docker::DockerCli cli(std::chrono::nanoseconds call_limit = docker::kDockerCallLimit) const {
    docker::DockerCliOptions options;
    options.program = std::string(VLMR_SOURCE_DIR) + "/tests/fakes/docker_cli/docker";
    options.call_limit = call_limit;
    return docker::DockerCli(options);
  }
  void rules(const std::string& text) const { testing::write_text(dir_ / "rules", text); }

  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> calls;
    // A call killed at its limit may have taken its number without writing its record.
    const std::string counted = testing::read_text(dir_ / "record" / "count");
    const int last = counted.empty() ? 0 : std::stoi(counted);
    for (int n = 1; n <= last; ++n) {
      const auto file = dir_ / "record" / (std::to_string(n) + ".args");
      if (!std::filesystem::exists(file)) continue;
      std::vector<std::string> args;
      const std::string text = testing::read_text(file);
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        args.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      calls.push_back(std::move(args));
    }
    return calls;
  }
  std::size_t count(std::string_view subcommand) const {
    std::size_t n = 0;
    for (const auto& call : calls()) n += !call.empty() && call[0] == subcommand;
    return n;
  }

 private:
  TempDir dir_;
  ScopedEnv rules_env_;
  ScopedEnv record_env_;
};

inline std::size_t count_logs(const log::CaptureLogs& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& event : logs.events()) n += event.message == message;
  return n;
}

// The SHA-256 of `args` joined by U+001F as the sha256sum program computes it, so that the
// worker's own hashing is not the judge of its fingerprints.
inline std::string sha256sum_of_joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& arg : args) {
    if (!joined.empty()) joined += '\x1f';
    joined += arg;
  }
  TempDir dir;
  write_text(dir / "joined", joined);
  FILE* pipe = popen(("sha256sum '" + (dir / "joined").string() + "'").c_str(), "r");
  if (pipe == nullptr) return {};
  char digest[65] = {};
  const std::size_t got = std::fread(digest, 1, 64, pipe);
  pclose(pipe);
  return std::string(digest, got);
}

}  // namespace velmora::testing
