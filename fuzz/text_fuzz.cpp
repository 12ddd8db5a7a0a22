// Feeds arbitrary bytes to the text decoders and checks the properties callers rely on:
// decoders are strict inverses of their encoders, lossy UTF-8 is always valid, truncation
// yields valid prefixes within budget, and parsed times survive formatting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::util;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const bool valid = is_utf8(in);
  const std::string lossy = utf8_lossy(in);
  check(is_utf8(lossy));
  check(valid == (lossy == in));
  check(utf16_len(in) == utf16_len(lossy));

  const std::size_t budget = size == 0 ? 0 : data[0] % 64;
  const std::string cut = truncate_utf16(in, budget);
  check(in.starts_with(cut));
  check(utf16_len(cut) <= budget);
  if (valid) check(is_utf8(cut));

  if (auto b = base64_decode(in)) check(base64_encode(*b) == in);
  if (auto b = base64url_decode(in)) check(base64url_encode(*b) == in);
  check(base64_decode(base64_encode(in)) == std::string(in));
  check(base64url_decode(base64url_encode(in)) == std::string(in));
  if (auto h = hex_decode(in)) check(to_lower_ascii(in) == hex_lower(*h));

  if (auto t = parse_rfc3339(in)) {
    const std::string formatted = rfc3339_utc(*t, 9);
    check(parse_rfc3339(formatted) == t);
  }

  const std::string_view trimmed = trim(in);
  check(trim(trimmed) == trimmed);
  check(iequals_ascii(in, to_lower_ascii(in)));
  if (is_uuid(in)) check(in.size() == 36);
  return 0;
}
