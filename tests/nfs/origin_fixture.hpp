// A test's own folder in the test NFS server's export, and origins opened on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "support/module_kit.hpp"
#include "support/nfs_peer.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"

namespace velmora::cache::nfs_test {

namespace fs = std::filesystem;

// Makes the kit's node use `origin` as its shared origin, with its primary cache (returned) and
// its default cache root in the kit's folder. `aggregate_mibps` paces the node's origin copies.
inline fs::path use_shared_origin(testing::ModuleKit& kit, const core::SharedOrigin& origin,
                                  std::uint32_t aggregate_mibps = 0) {
  const fs::path primary = kit.dir() / "primary";
  fs::create_directories(primary);
  core::Manifest manifest;
  manifest.cache_disks = {core::CacheDisk{.host_path = primary.string()}};
  manifest.shared_origin = origin;
  if (aggregate_mibps > 0) manifest.peer_serve.aggregate_mibps = aggregate_mibps;
  EXPECT_TRUE(core::write_manifest(manifest, kit.context()->manifest_path).has_value());
  CacheEnvironment env;
  env.default_host_path = (kit.dir() / "default").string();
  kit.host().provide(std::make_shared<CacheEnvironment>(env));
  return primary;
}

// Members are public so that tables of cases can build their fixtures through it.
class OriginTest : public ::testing::Test {
 public:
  static testing::NfsPeer& peer() { return testing::NfsPeer::instance(); }

  void SetUp() override {
    VLMR_REQUIRE_NFS(peer());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name_) {
      if (c == '/') c = '.';
    }
    dir_ = peer().export_dir() / name_;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    if (origin_) runtime_.block_on(close_nfs_origin(std::move(*origin_)));
    origin_.reset();
  }

  // The test's folder, or `below` inside it, as the origin root; `nfs_port` stands in for the
  // server's NFS port (a relay in front of it). The calls get the product's own limits: they are
  // meant to be answered, and a loaded machine may take a while to answer them.
  NfsOrigin& open(const std::string& below = {}, std::optional<std::uint16_t> nfs_port = {}) {
    if (origin_) runtime_.block_on(close_nfs_origin(std::move(*origin_)));
    core::NfsOrigin settings = peer().settings(below.empty() ? name_ : name_ + "/" + below);
    if (nfs_port) settings.nfs_port = nfs_port;
    auto opened = runtime_.block_on(open_nfs_origin(settings));
    if (!opened) throw std::runtime_error("open: " + opened.error());
    origin_ = std::move(*opened);
    return *origin_;
  }

  // The handle of a directory below the origin root, one LOOKUP per component.
  NfsFileHandle directory(const fs::path& relative) {
    NfsFileHandle handle = origin_->root;
    for (const fs::path& component : relative) {
      auto found = runtime_.block_on(nfs_lookup_dir(*origin_, handle, component.string()));
      if (!found || !*found) throw std::runtime_error("no directory " + relative.string());
      handle = **found;
    }
    return handle;
  }

  // A file of `size` bytes, each byte its offset modulo 251 (so misplaced data shows).
  static std::string pattern(std::size_t size, std::size_t from = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((from + i) % 251);
    return bytes;
  }
  void file(const fs::path& relative, const std::string& bytes) const {
    fs::create_directories((dir_ / relative).parent_path());
    testing::write_text(dir_ / relative, bytes);
  }
  void link(const fs::path& relative, const std::string& target) const {
    fs::create_directories((dir_ / relative).parent_path());
    fs::create_symlink(target, dir_ / relative);
  }

  util::Runtime runtime_{1};
  std::string name_;
  fs::path dir_;
  std::optional<NfsOrigin> origin_;
};

}  // namespace velmora::cache::nfs_test
