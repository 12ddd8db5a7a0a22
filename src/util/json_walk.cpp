/*
 * Steps through parsed values with a caller-held cursor and leaves port decoding to the binder.
 */
#include "util/json_walk.hpp"

namespace velmora::json {

std::optional<std::string> next_string_element(std::span<const Value> items, std::size_t& cursor) {
  while (cursor < items.size()) {
    // The cursor moves before the type test, so skipped elements are not seen again.
    const std::string* text = items[cursor++].if_string();
    if (text != nullptr) return *text;
  }
  return std::nullopt;
}

std::expected<std::optional<std::uint16_t>, BindError> read_optional_port(const Value& value) {
  return bind<std::optional<std::uint16_t>>(value);
}

}  // namespace velmora::json
