// Shared helpers for tests: temporary directories and running the worker
// executable (or any program) as a child process.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a nullopt value unsets it) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  // Standard input; none means the child gets a closed standard input.
  std::optional<std::string> stdin_text = std::string();
  int timeout_seconds = 60;
};

// Runs `argv` (argv[0] is the program path) and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The worker executable built beside the tests.
std::string worker_exe();

// Runs the worker executable with the given arguments.
ProcessResult run_worker(const std::vector<std::string>& args, const ProcessOptions& options = {});

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace velmora::testing

namespace velmora::testing {
// A test double program built from tests/fakes/<name>/ ("fake_<name>").
std::string fake_program(const std::string& name);
// The source tree's root (for fuzz corpora and fixtures).
std::string source_dir();
}  // namespace velmora::testing
