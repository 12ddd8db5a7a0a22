// Feeds arbitrary frame texts to the envelope reader, as a controller (or anything in its place)
// may, and checks that an accepted envelope survives being written by the worker's own writer
// and read again unchanged: type, request id, timestamp and payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "module/outbound.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto read = core::parse_ws_message(in);
  if (!read) return 0;
  const core::WsMessage out{read->type, read->request_id, json::to_ordered(read->payload),
                            read->timestamp};
  auto again = core::parse_ws_message(core::serialize_ws_message(out));
  check(again.has_value());
  check(again->type == read->type && again->request_id == read->request_id &&
        again->timestamp == read->timestamp);
  check(json::to_ordered(again->payload) == out.payload);
  return 0;
}
