// The release-file operations one at a time from the command line: the worker's side of
// bench/release_files_compare.sh, and a way to hold its answers against minisign and curl by hand.
//
//   verify --key K --floor ID --artifact NAME FILE SIG
//       verify_bench_signature over FILE's bytes and SIG's text (ID may be empty: no floor);
//       result "<artifact>@<build id>" as signed.
//   harness [--key K] --floor ID --state-dir D [--release-base URL]
//       prepare_harness with the VLMR_BENCH_* variables of the environment, K in place of the
//       build's embedded key (none unless the build names one), URL in place of the release
//       endpoint of the environment; result: the staged path, deleted before the program ends.
//   corpus --profile P --sha256 H [--size N] --state-dir D --release-base URL
//       prepare_corpus into VLMR_BENCH_CORPUS_DIR, else "D/prompt-corpus"; result: the directory.
//   download URL CAP
//       download_release_file; result "<bytes> <sha256>".
//
// Prints one line on standard output: "ok <result>" with exit status 0, or "error: <text>" with
// the operation's own text and exit status 1; bad usage exits 2. harness and download add their
// time and rate on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "modules/bench/corpus.hpp"
#include "modules/bench/harness.hpp"
#include "release_files.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<std::string, std::string>;

constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage: bench_release_files verify --key K --floor ID --artifact NAME FILE SIG\n"
    "       bench_release_files harness [--key K] --floor ID --state-dir D [--release-base URL]\n"
    "       bench_release_files corpus --profile P --sha256 H [--size N] --state-dir D "
    "--release-base URL\n"
    "       bench_release_files download URL CAP\n";

struct CommandLine {
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> positional;

  std::optional<std::string> option(std::string_view name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

// Options take the next argument as their value, which may be empty ("--floor ''"). An option
// outside `allowed`, one given twice or without a value, a missing required one or another
// count of positional arguments is bad usage.
std::optional<CommandLine> parse(int argc, char** argv, const std::set<std::string_view>& allowed,
                                 const std::set<std::string_view>& required,
                                 std::size_t positional) {
  CommandLine line;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      line.positional.emplace_back(arg);
      continue;
    }
    const std::string_view name = arg.substr(2);
    if (!allowed.contains(name) || i + 1 >= argc) return std::nullopt;
    if (!line.options.emplace(std::string(name), argv[++i]).second) return std::nullopt;
  }
  for (std::string_view name : required) {
    if (!line.options.contains(name)) return std::nullopt;
  }
  if (line.positional.size() != positional) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::size_t runtime_threads() {
  return util::worker_threads_from_env().value_or(util::available_cpus());
}

void report_rate(std::string_view what, std::uint64_t bytes, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "%.*s: %llu bytes in %.3f s, %.1f MB/s\n", static_cast<int>(what.size()),
               what.data(), static_cast<unsigned long long>(bytes), seconds,
               static_cast<double>(bytes) / seconds / 1e6);
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::expected<std::string, util::IoError> bytes = util::read_file(path);
  if (!bytes) {
    return std::unexpected(
        fmt::format("cannot read {}: {}", path.string(), bytes.error().system_message()));
  }
  return std::move(*bytes);
}

Outcome verify(const CommandLine& line) {
  std::expected<std::string, std::string> bytes = read_whole(line.positional[0]);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::expected<std::string, std::string> signature = read_whole(line.positional[1]);
  if (!signature) return std::unexpected(std::move(signature.error()));
  std::expected<core::SignedRelease, std::string> signed_by = core::verify_bench_signature(
      *line.option("key"), *bytes, *signature, *line.option("artifact"), *line.option("floor"));
  if (!signed_by) return std::unexpected(std::move(signed_by.error()));
  return fmt::format("{}@{}", signed_by->artifact, signed_by->build_id);
}

Outcome harness(const CommandLine& line) {
  const fs::path state_dir = *line.option("state-dir");
  HarnessInputs inputs = harness_inputs(state_dir);
  if (std::optional<std::string> key = line.option("key")) inputs.public_key = std::move(key);
  inputs.floor_build_id = *line.option("floor");
  if (std::optional<std::string> base = line.option("release-base")) {
    inputs.release_base = std::move(base);
  }
  // A benchmark stays out of the system's state: the state directory takes the first stage
  // directory's place too.
  inputs.first_stage_dir = state_dir;

  util::Runtime runtime(runtime_threads());
  const auto start = Clock::now();
  std::expected<StagedHarness, std::string> staged =
      runtime.block_on(prepare_harness(std::move(inputs)));
  if (!staged) return std::unexpected(std::move(staged.error()));
  struct stat st{};
  if (::fstat(staged->fd.get(), &st) == 0) {
    report_rate("harness", static_cast<std::uint64_t>(st.st_size), start);
  }
  std::string path = staged->path.string();
  if (::unlink(staged->path.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot remove {}: {}", path, util::errno_message()));
  }
  return path;
}

Outcome corpus(const CommandLine& line) {
  CorpusSpec spec{.sha256 = *line.option("sha256"), .size = std::nullopt};
  if (std::optional<std::string> size = line.option("size")) {
    spec.size = whole_number(*size);
    if (!spec.size) return std::unexpected(fmt::format("--size {} is not a whole number", *size));
  }
  CorpusInputs inputs;
  inputs.release_base = line.option("release-base");
  if (std::optional<std::string> dir = core::env_string("VLMR_BENCH_CORPUS_DIR")) {
    inputs.dirs = {fs::path(*dir)};
  } else {
    inputs.dirs = {fs::path(*line.option("state-dir")) / "prompt-corpus"};
  }
  util::Runtime runtime(runtime_threads());
  std::expected<fs::path, std::string> dir =
      runtime.block_on(prepare_corpus(*line.option("profile"), std::move(spec), std::move(inputs)));
  if (!dir) return std::unexpected(std::move(dir.error()));
  return dir->string();
}

Outcome download(const CommandLine& line) {
  const std::optional<std::uint64_t> cap = whole_number(line.positional[1]);
  if (!cap) {
    return std::unexpected(fmt::format("cap {} is not a whole number", line.positional[1]));
  }
  util::Runtime runtime(runtime_threads());
  const auto start = Clock::now();
  std::expected<std::string, std::string> body =
      runtime.block_on(core::download_release_file(line.positional[0], *cap));
  if (!body) return std::unexpected(std::move(body.error()));
  report_rate("download", body->size(), start);
  return fmt::format("{} {}", body->size(), util::sha256_hex(*body));
}

struct Mode {
  std::string_view name;
  std::set<std::string_view> allowed;
  std::set<std::string_view> required;
  std::size_t positional;
  Outcome (*run)(const CommandLine&);
};

int run(int argc, char** argv) {
  const std::vector<Mode> modes = {
      {"verify", {"key", "floor", "artifact"}, {"key", "floor", "artifact"}, 2, verify},
      {"harness",
       {"key", "floor", "state-dir", "release-base"},
       {"floor", "state-dir"},
       0,
       harness},
      {"corpus",
       {"profile", "sha256", "size", "state-dir", "release-base"},
       {"profile", "sha256", "state-dir", "release-base"},
       0,
       corpus},
      {"download", {}, {}, 2, download},
  };
  const std::string_view name = argc > 1 ? argv[1] : "";
  for (const Mode& mode : modes) {
    if (mode.name != name) continue;
    std::optional<CommandLine> line =
        parse(argc, argv, mode.allowed, mode.required, mode.positional);
    if (!line) break;
    Outcome outcome;
    try {
      outcome = mode.run(*line);
    } catch (const std::exception& e) {
      outcome = std::unexpected(fmt::format("{} failed: {}", mode.name, e.what()));
    }
    if (!outcome) {
      std::printf("error: %s\n", outcome.error().c_str());
      return 1;
    }
    std::printf("ok %s\n", outcome->c_str());
    return 0;
  }
  std::fputs(kUsageText.data(), stderr);
  return kUsage;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::run(argc, argv); }
