/*
 * Builds the binder's error values and reads the scalar JSON kinds for the templates in the
 * header. Each scalar reader looks at the kind of a Value, writes its out parameter only on
 * success, and otherwise returns an error from one of the builders here. The templates hand that
 * error up through their recursion, and some of them change its position on the way. Nothing here
 * keeps state between calls.
 */
#include "util/binder.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace velmora::json {

std::string BindError::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace detail {
namespace {

// Turns an unknown position into nullopt, so that to_string() leaves out the suffix and
// positioned() can still fill in the end of an enclosing value.
std::optional<Position> known(Position position) {
  if (!position.known()) return std::nullopt;
  return position;
}

// serde's Unexpected as serde_json displays it.
std::string describe(const Value& value) {
  // Each dereference below relies on the kind matched by its case.
  switch (value.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return *value.if_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::kInt64:
      return fmt::format("integer `{}`", *value.as_i64());
    case Kind::kUint64:
      return fmt::format("integer `{}`", *value.as_u64());
    case Kind::kDouble:
      return fmt::format("floating point `{}`", format_float(*value.as_f64()));
    case Kind::kString:
      return "string " + debug_quote(*value.if_string());
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

// serde's OneOf: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(Names names) {
  // An empty list would fall through to a bare "one of ", so both callers handle that case before
  // they call.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

// serde_json reports a container before consuming it and a scalar after.
BindError invalid_type(const Value& found, std::string_view expected) {
  bool container = found.kind() == Kind::kArray || found.kind() == Kind::kObject;
  return BindError{fmt::format("invalid type: {}, expected {}", describe(found), expected),
                   known(container ? found.start() : found.end())};
}

BindError invalid_value(const Value& found, std::string_view expected) {
  return BindError{fmt::format("invalid value: {}, expected {}", describe(found), expected),
                   known(found.end())};
}

// For an array that is too short, length is the index of the first missing element, which equals
// the number of items found: two items for a triple give "invalid length 2, expected a tuple of
// size 3".
BindError invalid_length(std::size_t length, std::string_view expected, const Value& at) {
  return BindError{fmt::format("invalid length {}, expected {}", length, expected),
                   known(at.end())};
}

BindError missing_field(std::string_view name, const Value& object) {
  return BindError{fmt::format("missing field `{}`", name), known(object.end())};
}

// Points at the repeated key itself, because read_record_object notices the repeat before it reads
// that member's value.
BindError duplicate_field(std::string_view name, const Member& member) {
  return BindError{fmt::format("duplicate field `{}`", name), known(member.key_end)};
}

BindError unknown_field(const Member& member, Names expected) {
  if (expected.empty()) {
    return BindError{fmt::format("unknown field `{}`, there are no fields", member.key),
                     known(member.key_end)};
  }
  return BindError{fmt::format("unknown field `{}`, expected {}", member.key, one_of(expected)),
                   known(member.key_end)};
}

// read_untagged drops the errors of the alternatives it tried, so this text names only the union.
BindError untagged_mismatch(std::string_view union_name, const Value& at) {
  return BindError{fmt::format("data did not match any variant of untagged enum {}", union_name),
                   known(at.end())};
}

BindError positioned(BindError error, const Value& at) {
  // A position set deeper down is more exact and is kept.
  if (!error.position) error.position = known(at.end());
  return error;
}

BindError moved_to_end(BindError error, const Value& at) {
  // Overwrites even a known position, and clears it when the end of `at` is unknown.
  error.position = known(at.end());
  return error;
}

std::string struct_expected(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_length_expected(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string tuple_expected(std::size_t size) { return fmt::format("a tuple of size {}", size); }

std::string tagged_expected(std::string_view name) {
  return fmt::format("internally tagged enum {}", name);
}

// Matching is exact and the first equal name wins. Callers use the index directly on kTags or
// kValues, so names must keep the order of those tables.
std::expected<std::size_t, BindError> read_variant_index(const Value& value, Names names) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(invalid_type(value, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) return i;
  }
  std::string message =
      names.empty() ? fmt::format("unknown variant `{}`, there are no variants", *text)
                    : fmt::format("unknown variant `{}`, expected {}", *text, one_of(names));
  return std::unexpected(BindError{std::move(message), known(value.end())});
}

Status read_bool(const Value& value, bool& out) {
  const bool* b = value.if_bool();
  if (b == nullptr) return std::unexpected(invalid_type(value, "a boolean"));
  out = *b;
  return {};
}

Status read_unsigned(const Value& value, std::uint64_t max, std::string_view expected,
                     std::uint64_t& out) {
  if (value.kind() == Kind::kUint64) {
    std::uint64_t u = *value.as_u64();
    // With u16, max is 65535, so 70000 gives "invalid value: integer `70000`, expected u16".
    if (u > max) return std::unexpected(invalid_value(value, expected));
    out = u;
    return {};
  }
  // A signed integer is still an integer, so it is reported as a bad value, while other kinds are
  // a bad type.
  if (value.kind() == Kind::kInt64) return std::unexpected(invalid_value(value, expected));
  return std::unexpected(invalid_type(value, expected));
}

Status read_signed(const Value& value, std::int64_t min, std::int64_t max,
                   std::string_view expected, std::int64_t& out) {
  if (value.kind() == Kind::kUint64) {
    // Comparing as unsigned also catches numbers above the int64 range, so the cast below cannot
    // change the value.
    if (*value.as_u64() > static_cast<std::uint64_t>(max)) {
      return std::unexpected(invalid_value(value, expected));
    }
    out = static_cast<std::int64_t>(*value.as_u64());
    return {};
  }
  if (value.kind() == Kind::kInt64) {
    std::int64_t i = *value.as_i64();
    // Only the lower bound is tested, which relies on kInt64 holding negative numbers alone.
    if (i < min) return std::unexpected(invalid_value(value, expected));
    out = i;
    return {};
  }
  return std::unexpected(invalid_type(value, expected));
}

Status read_double(const Value& value, std::string_view expected, double& out) {
  std::optional<double> d = value.as_f64();
  if (!d) return std::unexpected(invalid_type(value, expected));
  out = *d;
  return {};
}

Status read_string(const Value& value, std::string& out) {
  const std::string* s = value.if_string();
  if (s == nullptr) return std::unexpected(invalid_type(value, "a string"));
  out = *s;
  return {};
}

OJson float_to_json(float value) {
  char buffer[32];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  // Plain widening is the fallback if formatting fails. It would turn 0.1f into about 0.100000001,
  // whereas parsing the shortest text "0.1" gives the double nearest to 0.1.
  double wide = value;
  if (written.ec == std::errc()) std::from_chars(buffer, written.ptr, wide);
  return OJson(wide);
}

}  // namespace detail
}  // namespace velmora::json
