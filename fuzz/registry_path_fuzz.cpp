// Feeds arbitrary paths to the registry's routing and checks what serving relies on: a route
// rebuilds its path exactly, with a non-empty name and reference; an accepted digest is 71 bytes
// of "sha256:" and hexadecimal digits; a repository name that decodes is the hexadecimal form of
// the UTF-8 text it decodes to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/registry_v2.hpp"
#include "modules/registry/references.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using Kind = gateway::RegistryRoute::Kind;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (gateway::is_registry_digest(in)) {
    check(in.size() == 71 && in.starts_with("sha256:"));
    check(util::hex_decode(in.substr(7)).has_value());
  }

  const auto route = gateway::route_registry_path(in);
  if (!route) return 0;
  check(in.starts_with("/v2/"));
  if (route->kind == Kind::kBase) {
    check(in == "/v2/" && route->name.empty() && route->reference.empty());
    return 0;
  }
  check(!route->name.empty() && !route->reference.empty());
  const std::string_view separator = route->kind == Kind::kManifest ? "/manifests/" : "/blobs/";
  check(in == "/v2/" + route->name + std::string(separator) + route->reference);
  check(route->reference.find(separator) == std::string::npos);
  if (route->kind == Kind::kBlob) {
    // A path that could be read as a manifest request is one.
    const std::string_view rest = in.substr(4);
    const std::size_t at = rest.rfind("/manifests/");
    check(at == std::string_view::npos || at == 0 || at + 11 == rest.size());
  }
  if (auto repository = docker::decode_lan_repository_name(route->name)) {
    check(util::is_utf8(*repository));
    check(util::to_lower_ascii(route->name) == "vlmr/" + util::hex_lower(*repository));
  }
  (void)gateway::is_registry_digest(route->reference);
  return 0;
}
