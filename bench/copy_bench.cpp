// One copy made the worker's way, for bench/copy_compare.sh, which times it against coreutils
// on the same trees and checks the result with diff -r.
//
//   bench_copy repo <source repository> <destination repository>   copy_repo_into_cache, no limit
//   bench_copy link <source directory> <target directory>           copy_tree_linking
//
// Exits 0 once the copy is complete, 1 with the error on standard error, 2 on bad usage.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string_view>

#include "modules/cache/copy.hpp"
#include "util/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::cache::CopyError;

std::expected<void, CopyError> run(std::string_view mode, const fs::path& source,
                                   const fs::path& dest) {
  if (mode == "repo") {
    velmora::util::Runtime runtime(1);
    return runtime.block_on(velmora::cache::copy_repo_into_cache(source, dest, {}, nullptr));
  }
  return velmora::cache::copy_tree_linking(
      source, dest, [](std::uint64_t) -> std::expected<void, CopyError> { return {}; });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[1] : "";
  if (mode != "repo" && mode != "link") {
    std::fprintf(stderr, "usage: %s repo|link <source> <destination>\n", argv[0]);
    return 2;
  }
  auto copied = run(mode, argv[2], argv[3]);
  if (!copied) {
    std::fprintf(stderr, "%s\n", velmora::cache::describe_copy_error(copied.error()).c_str());
    return 1;
  }
  return 0;
}
