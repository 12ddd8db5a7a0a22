// A minisign key of the tests and the signing of harness files with it, shared by the tests that
// stage a harness, and by the benchmark of a run's overhead.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "modules/bench/harness.hpp"
#include "support/test_support.hpp"

namespace velmora::bench {

inline constexpr std::string_view kBenchCommit = "0123456789abcdef0123456789abcdef01234567";

inline std::string bench_build_id(std::string_view stamp) {
  return fmt::format("{}-{}", stamp, kBenchCommit);
}

inline const std::string kBenchMinisign = "/usr/bin/minisign";
inline const std::string kBenchFloor = bench_build_id("20250101000000");

// One minisign key pair for the whole test binary: generating is the slow part of signing.
class BenchSigningKey {
 public:
  static const BenchSigningKey& get() {
    static const BenchSigningKey key;
    return key;
  }

  const std::optional<std::string>& error() const { return error_; }
  const std::string& public_key() const { return public_key_; }

  // Signs `file` in minisign's default (prehashed) form with `trusted_comment`, writing
  // `signature`.
  void sign(const std::filesystem::path& file, const std::filesystem::path& signature,
            const std::string& trusted_comment) const {
    testing::ProcessResult signed_file =
        testing::run_process({kBenchMinisign, "-S", "-s", secret_.string(), "-m", file.string(),
                              "-x", signature.string(), "-t", trusted_comment});
    ASSERT_EQ(signed_file.status, 0) << signed_file.out << signed_file.err;
  }

 private:
  BenchSigningKey() : secret_(dir_ / "key.sec") {
    const std::filesystem::path pub = dir_ / "key.pub";
    testing::ProcessResult made = testing::run_process(
        {kBenchMinisign, "-G", "-W", "-p", pub.string(), "-s", secret_.string()});
    if (made.status != 0) {
      error_ = fmt::format("minisign -G failed ({}): {}{}", made.status, made.out, made.err);
      return;
    }
    // The second line of the public key file is the key itself.
    const std::string text = testing::read_text(pub);
    const std::size_t start = text.find('\n');
    if (start == std::string::npos) {
      error_ = "minisign public key file has one line: " + text;
      return;
    }
    const std::size_t end = text.find('\n', start + 1);
    public_key_ = text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
  }

  testing::TempDir dir_;
  std::filesystem::path secret_;
  std::string public_key_;
  std::optional<std::string> error_;
};

// Writes `bytes` to `path` and its signature to "<path>.minisig", binding `artifact@build_id`.
inline void bench_put_signed(const std::filesystem::path& path, const std::string& bytes,
                             const std::string& build_id,
                             const std::string& artifact = std::string(kHarnessName)) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_text(path, bytes);
  BenchSigningKey::get().sign(path, path.string() + ".minisig", artifact + "@" + build_id);
}

}  // namespace velmora::bench
