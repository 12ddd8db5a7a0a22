// Feeds arbitrary bytes, read as one JSON value, to the reader of a durable LED effect entry, and
// checks what the start-up replay and the merge rely on: an entry that reads has a complete,
// normalised identity, is no locate and keeps speed and brightness within 0 to 100; written again
// it reads back as the same identity and effect, and that written form is stable; a refusal
// always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/led/effect.hpp"
#include "modules/led/persist.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(in);
  if (!value) return 0;

  const auto read = led::effect_from_persisted(*value);
  if (!read) {
    check(!read.error().empty());
    return 0;
  }
  const auto& [identity, request] = *read;
  check(led::normalise_identity(identity) == identity);
  check(!identity.pci_bdf.empty() && !identity.gpu_name.empty() && !identity.vendor.empty());
  check(!util::iequals_ascii(request.effect, "locate"));
  check(request.speed.value_or(0) <= 100 && request.brightness.value_or(0) <= 100);

  const auto written = led::persisted_effect_from_request(identity, request);
  check(written.has_value());
  const auto again = led::effect_from_persisted(*written);
  check(again.has_value() && *again == *read);
  const auto rewritten = led::persisted_effect_from_request(again->first, again->second);
  check(rewritten.has_value() && *rewritten == *written);
  return 0;
}
