// Feeds arbitrary datagrams to the announce reader, as any host on the LAN may, and checks what
// the enrollment relies on: an accepted announce names a host, a pin and a usable port, and
// the same bytes read for another cluster are never accepted. Merging and the choice rule take
// whatever the reader accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "discovery.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::link;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto answer = parse_discovery_announce(in, "default");
  if (!answer) return 0;
  check(!answer->host.empty() && !answer->spki_pin.empty() && answer->mtls_port != 0);
  check(!parse_discovery_announce(in, "other-cluster").has_value());
  check(parse_discovery_announce(in, "default") == answer);

  std::vector<DiscoveredController> list;
  merge_discovered(list, *answer);
  merge_discovered(list, *answer);
  check(list.size() == 1 && list.front() == *answer);
  const ControllerChoice choice = choose_broadcast_controller(list);
  check((choice.kind == ControllerChoice::Kind::kChosen) ==
        (answer->enrollment_mode != EnrollmentMode::kDisabled));
  return 0;
}
