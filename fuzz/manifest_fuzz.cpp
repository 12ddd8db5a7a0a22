// Feeds arbitrary bytes to the manifest reader, to the controller's patch path and to the reader
// of the worker state file beside the manifest, and checks what the callers rely on: a manifest
// or state that reads back from its own written form is the same value (and a state writes the
// same text again), both JSON forms of the manifest build without failing, and a refused patch
// leaves the manifest as it was while an accepted one leaves a valid manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/led/state.hpp"
#include "modules/manifest.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

velmora::core::Manifest patch_base() {
  velmora::core::Manifest m;
  m.image = "registry.local/app:1";
  m.mode = "controller";
  m.data_root = "/data";
  m.env = {{"A", "1"}};
  m.secrets_ref = {{"token", "vault:kv/token"}};
  m.proxy = velmora::core::ProxyContainer{};
  m.proxy->listen_port = 8200;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto manifest = core::parse_manifest(in)) {
    (void)core::validate_manifest(*manifest);
    (void)core::manifest_to_json(*manifest);
    auto again = core::parse_manifest(core::manifest_file_text(*manifest));
    check(again.has_value() && *again == *manifest);
  } else {
    check(!manifest.error().empty());
  }

  if (auto patch = json::parse(in)) {
    const core::Manifest base = patch_base();
    core::Manifest target = base;
    if (core::apply_manifest_patch(target, *patch)) {
      check(core::validate_manifest(target).has_value());
      check(target.secrets_ref == base.secrets_ref);
    } else {
      check(target == base);
    }
  }
  if (auto state = led::parse_worker_state(in)) {
    const std::string text = led::worker_state_text(*state);
    auto again = led::parse_worker_state(text);
    check(again.has_value() && *again == *state);
    check(led::worker_state_text(*again) == text);
  } else {
    check(!state.error().empty());
  }
  return 0;
}
