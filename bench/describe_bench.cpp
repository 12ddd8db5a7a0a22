// One "cmd:describe_model_files" answered by the staging module through the real dispatch, for
// bench/describe_compare.sh, which times it against sha256sum on the same files.
//
//   bench_describe <cache root> <repository id> <revision>
//
// Prints "seconds <s>" (the command alone, without the program's start) and then one line per
// described file in sha256sum's format ("<digest>  <path>"). Exits 0 on success, 1 with the
// command's error on standard error, 2 on bad usage.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "modules/cache/roots.hpp"
#include "support/module_kit.hpp"
#include "util/json.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <cache root> <repository id> <revision>\n", argv[0]);
    return 2;
  }
  velmora::testing::ModuleKit kit;
  velmora::cache::CacheEnvironment env;
  env.cache_host_path = argv[1];
  kit.host().provide(std::make_shared<velmora::cache::CacheEnvironment>(env));
  velmora::json::OJson payload;
  payload["hfRepo"] = argv[2];
  payload["revision"] = argv[3];

  const auto start = std::chrono::steady_clock::now();
  const velmora::json::OJson reply = kit.command_text("cmd:describe_model_files", payload.dump());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!reply.value("success", false)) {
    std::fprintf(stderr, "%s\n", reply.value("error", reply.dump()).c_str());
    return 1;
  }
  std::string out = fmt::format("seconds {:.6f}\n", elapsed.count());
  for (const auto& file : reply["data"]["files"]) {
    out +=
        fmt::format("{}  {}\n", file["sha256"].get<std::string>(), file["path"].get<std::string>());
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
