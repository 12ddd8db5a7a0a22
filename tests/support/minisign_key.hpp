// A minisign key pair of the test binary (made once with `minisign -G -W`: generating is the slow
// part of signing) and the signing of files with it, for the tests that verify release files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace velmora::testing {

inline const std::string kMinisignProgram = "/usr/bin/minisign";

class MinisignKey {
 public:
  static const MinisignKey& get() {
    static const MinisignKey key;
    return key;
  }

  // Why no key could be made (minisign missing or failing).
  const std::optional<std::string>& error() const { return error_; }
  // The base64 line of the public key file, as a build embeds it.
  const std::string& public_key() const { return public_key_; }

  // Signs `file` in minisign's default (prehashed) form with `trusted_comment`, writing
  // `signature`.
  void sign(const std::filesystem::path& file, const std::filesystem::path& signature,
            const std::string& trusted_comment) const {
    ProcessResult signed_file =
        run_process({kMinisignProgram, "-S", "-s", secret_.string(), "-m", file.string(), "-x",
                     signature.string(), "-t", trusted_comment});
    ASSERT_EQ(signed_file.status, 0) << signed_file.out << signed_file.err;
  }

 private:
  MinisignKey() : secret_(dir_ / "key.sec") {
    const std::filesystem::path pub = dir_ / "key.pub";
    ProcessResult made =
        run_process({kMinisignProgram, "-G", "-W", "-p", pub.string(), "-s", secret_.string()});
    if (made.status != 0) {
      error_ = fmt::format("minisign -G failed ({}): {}{}", made.status, made.out, made.err);
      return;
    }
    // The second line of the public key file is the key itself.
    const std::string text = read_text(pub);
    const std::size_t start = text.find('\n');
    if (start == std::string::npos) {
      error_ = "minisign public key file has one line: " + text;
      return;
    }
    const std::size_t end = text.find('\n', start + 1);
    public_key_ = text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
  }

  TempDir dir_;
  std::filesystem::path secret_;
  std::string public_key_;
  std::optional<std::string> error_;
};

}  // namespace velmora::testing
