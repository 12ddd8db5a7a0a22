// JSON for the worker: a strict, duplicate-preserving reader for everything that
// arrives (controller frames, command payloads, the node manifest, state files),
// and nlohmann's ordered_json for everything the worker builds and sends.
//
// Parse errors carry the exact texts and positions a serde_json peer produces
// ("trailing characters at line 1 column 9"), because controllers compare them.
//
// Everything here is reentrant: any thread may call any function, values are
// plain data owned by the caller, and nothing throws except std::bad_alloc.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::json {

// Output document: members stay in insertion order.
using OJson = nlohmann::ordered_json;

// The value, or null when there is none.
template <class T>
OJson or_null(const std::optional<T>& value) {
  return value ? OJson(*value) : OJson(nullptr);
}

// Compact text without any whitespace.
std::string dump_compact(const OJson& value);
// Text indented by `indent` spaces per level.
std::string dump_pretty(const OJson& value, int indent = 2);
// Both dumps write floats in shortest round-trip form (1.0 stays "1.0"), write
// NaN and infinities as null, and replace invalid UTF-8 with U+FFFD.

// A place in the input text. `line` is 1-based; `column` counts the bytes
// consumed on that line, so the position just after "{}" on line 1 is column 2.
// line == 0 means "unknown" (values that were not parsed from text).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;

  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

// A parse failure: `message` is the bare text ("expected value"), to_string()
// adds " at line L column C".
struct ParseError {
  std::string message;
  Position position;

  std::string to_string() const;
};

enum class Kind : std::uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

struct Member;

// An input document node. Objects keep every member in document order,
// repeated keys included, so that binding can reject duplicates. Integers are
// exact: kUint64 holds every non-negative integer, kInt64 only negative ones;
// numbers with a fraction or exponent, -0 and integers beyond 64 bits are
// kDouble. Each parsed node remembers where it starts (before its first byte)
// and ends (after its last byte); positions are ignored by operator==.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Defined after Member: the variant needs it complete.
  Value();
  explicit Value(std::nullptr_t);
  explicit Value(bool b);
  template <std::integral I>
  requires(!std::same_as<I, bool>) explicit Value(I i);
  explicit Value(double d);
  explicit Value(std::string s);
  explicit Value(std::string_view s);
  explicit Value(const char* s);
  explicit Value(Array a);
  explicit Value(Object o);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_number() const {
    return kind() == Kind::kInt64 || kind() == Kind::kUint64 || kind() == Kind::kDouble;
  }

  // nullptr when the node is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  Array* if_array() { return std::get_if<Array>(&data_); }
  Object* if_object() { return std::get_if<Object>(&data_); }

  // The number if it is an integer that fits the type.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number, integers converted.
  std::optional<double> as_f64() const;

  // The value of the LAST member named `key` (the one to_ordered keeps), or
  // nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  Position start() const { return start_; }
  Position end() const { return end_; }
  void set_span(Position start, Position end) {
    start_ = start;
    end_ = end;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Alternative order matches Kind.
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_;
  Position start_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
  // Just after the key's closing quote: where serde reports duplicate and
  // unknown fields.
  Position key_end;

  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <std::integral I>
requires(!std::same_as<I, bool>) Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      data_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// Strict RFC 8259 text to a Value: one value surrounded by optional
// whitespace; no comments, trailing commas, NaN, control characters in
// strings, lone surrogates or invalid UTF-8. Nesting deeper than 127 arrays
// or objects fails with "recursion limit exceeded".
std::expected<Value, ParseError> parse(std::string_view text);

// Repeated keys collapse: the last value wins, at the first key's place.
OJson to_ordered(const Value& value);
// The first member, depth first in document order, whose key an earlier member
// of the same object already has; nullptr when no object repeats a key. For
// raw values kept inside records, where a repeat would otherwise be lost.
const Member* find_repeated_key(const Value& value);
// Nodes of the result carry no positions.
Value from_ordered(const OJson& value);

// The shortest text that reads back as the same double, in the layout a
// serde_json peer writes in its error messages (ryu): "1.0", "1.5", "1e16",
// "1.5e-7", "NaN", "inf".
std::string format_float(double value);

namespace detail {
// Rust's Debug form of a string: quoted, with \" \\ \n \r \t \0 and
// \u{..} for the other control characters.
std::string debug_quote(std::string_view text);
}  // namespace detail

}  // namespace velmora::json
