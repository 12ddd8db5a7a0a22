// Feeds arbitrary bytes to the reader of a "range" header, against file sizes taken from the
// input and at the edges of the integer range, and checks what the answer relies on: an accepted
// range lies inside the file and is not empty, reads back the same once written with explicit
// ends, and every refusal carries the file's size for its "content-range".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gateway/peer_files.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_range(std::string_view value, std::uint64_t total) {
  using velmora::gateway::GatewayError;
  auto range = velmora::gateway::parse_byte_range(value, total);
  if (!range) {
    check(range.error() == GatewayError::invalid_byte_range(total));
    return;
  }
  check(range->start <= range->end);
  check(range->end < total);
  const std::string explicit_form =
      "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end);
  auto again = velmora::gateway::parse_byte_range(explicit_form, total);
  check(again.has_value() && *again == *range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t total :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{size}, UINT64_MAX}) {
    check_range(in, total);
  }
  if (size >= 8) {
    std::uint64_t total = 0;
    std::memcpy(&total, data, sizeof total);
    check_range(in.substr(8), total);
  }
  return 0;
}
