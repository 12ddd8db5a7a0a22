// Small readers over parsed payload values that several modules share, with exactly the
// behaviour their callers rely on: the staging and lighting modules read string lists, the
// health check of a launch recipe and the apps module read optional ports.
//
// Pure functions over caller-owned values: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::json {

// The next element at or after `cursor` that is a JSON string, as a new text, with `cursor` left
// just after it; other elements are skipped. None at the end (`cursor` then stays at the end).
std::optional<std::string> next_string_element(std::span<const Value> items, std::size_t& cursor);

// A port member or array element: none for null, the number for an integer 0 to 65535. Anything
// else is the binder's error: "invalid value: integer `65536`, expected u16" for an integer out
// of range, "invalid type: floating point `80.5`, expected u16" for every other JSON type.
std::expected<std::optional<std::uint16_t>, BindError> read_optional_port(const Value& value);

}  // namespace velmora::json
