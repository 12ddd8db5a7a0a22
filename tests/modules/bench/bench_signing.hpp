// The signing of harness files with the test binary's minisign key, shared by the tests that
// stage a harness.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "modules/bench/harness.hpp"
#include "support/minisign_key.hpp"
#include "support/test_support.hpp"

namespace velmora::bench {

inline constexpr std::string_view kBenchCommit = "0123456789abcdef0123456789abcdef01234567";

inline std::string bench_build_id(std::string_view stamp) {
  return fmt::format("{}-{}", stamp, kBenchCommit);
}

inline const std::string kBenchFloor = bench_build_id("20250101000000");

using BenchSigningKey = testing::MinisignKey;

// Writes `bytes` to `path` and its signature to "<path>.minisig", binding `artifact@build_id`.
inline void bench_put_signed(const std::filesystem::path& path, const std::string& bytes,
                             const std::string& build_id,
                             const std::string& artifact = std::string(kHarnessName)) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_text(path, bytes);
  BenchSigningKey::get().sign(path, path.string() + ".minisig", artifact + "@" + build_id);
}

}  // namespace velmora::bench
