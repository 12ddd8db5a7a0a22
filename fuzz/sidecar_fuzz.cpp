// Feeds arbitrary bytes to the reader of a download's resume record, as the planned size the
// record names and as a size it does not name, and checks what the download relies on: a record
// it accepts describes the planned file, has parts, no part claims more bytes than it spans, and
// the record's written form reads back as the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "modules/staging/chunked/sidecar.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The size the record itself states, when it states one where the reader looks for it.
std::optional<std::uint64_t> stated_size(std::string_view text) {
  auto value = velmora::json::parse(text);
  if (!value) return std::nullopt;
  if (const auto* size = value->find("size")) return size->as_u64();
  if (const auto* items = value->if_array(); items != nullptr && !items->empty()) {
    return items->front().as_u64();
  }
  return std::nullopt;
}

void check_accepted(std::string_view text, std::uint64_t planned) {
  auto parts = velmora::staging::parse_part_sidecar(text, planned);
  if (!parts) return;
  check(!parts->empty());
  for (const auto& part : *parts) {
    check(part.done <= (part.end >= part.start ? part.end - part.start : 0));
  }
  const std::string again = velmora::staging::part_sidecar_text(planned, *parts);
  check(velmora::staging::parse_part_sidecar(again, planned) == parts);
  if (planned != UINT64_MAX) check(!velmora::staging::parse_part_sidecar(text, planned + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto planned = stated_size(in)) check_accepted(in, *planned);
  check_accepted(in, 0);
  check_accepted(in, size);
  return 0;
}
