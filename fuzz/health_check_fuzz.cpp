// Feeds arbitrary bytes to the tolerant health-check reader and checks that it never fails the
// launch: the probe path is the record's own or the default, and a record reads back from its
// written form as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/staging/launch_recipe.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto config = staging::read_health_check(in);
  const std::string path = staging::health_probe_path(config);
  if (!config) {
    check(path == staging::kDefaultHealthPath);
    return 0;
  }
  check(path == config->path);
  auto again = staging::read_health_check(json::dump_compact(json::to_json(*config)));
  check(again == config);
  return 0;
}
