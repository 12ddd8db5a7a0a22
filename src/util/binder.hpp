// The payload binder: maps a parsed Value onto a C++ record and back to JSON,
// with the exact error texts a serde peer produces ("missing field `name`",
// "invalid type: string \"a\", expected u16"). Records describe themselves once
// through traits; nobody writes field checks by hand.
//
//   struct Mount { std::string name; std::optional<std::uint16_t> port;
//                  std::vector<std::string> tags; Mode mode = Mode::kA; };
//   template <> struct velmora::json::Record<Mount> {
//     static constexpr std::string_view kName = "Mount";
//     static constexpr bool kDenyUnknown = false;  // optional; unknown keys ignored
//     static constexpr auto kFields = std::make_tuple(
//         field("name", &Mount::name),              // required
//         field("port", &Mount::port),              // optional<>: absent or null -> nullopt
//         field("tags", &Mount::tags, kDefault),    // absent -> member keeps its initial value
//         field("mode", &Mount::mode, kDefault));
//   };
//   template <> struct velmora::json::Enum<Mode> {
//     static constexpr std::array kValues = {std::pair{Mode::kA, std::string_view{"a"}}};
//   };
//
// Other shapes:
//  * TaggedUnion<std::variant<A, B>> { kName, kTag ("kind"), kTags (one text per
//    alternative) }: {"kind":"a",...}; alternatives are records, and errors
//    inside the chosen alternative are reported at the end of the object, as
//    serde does after buffering it.
//  * UntaggedUnion<std::variant<A, B>> { kName }: the first alternative that binds
//    wins.
//  * A Record may instead provide `static std::expected<T, BindError>
//    bind(const Value&)` and/or `static OJson to_json(const T&)`.
//  * Field options: kDefault, kSkipIfNone (optional<> members left out of the
//    output when empty; otherwise empty optionals are written as null), or both
//    (kDefault | kSkipIfNone).
//
// Members may be bool, any integer type except plain char, float, double,
// std::string, std::optional, std::vector, std::map<std::string, T> (written in
// ascending key order; a repeated key keeps its last value), std::pair /
// std::tuple (JSON arrays), Value and OJson (raw pass-through), and every type
// described through the traits above. Bound types must be default-constructible.
//
// Records repeat serde's duplicate detection: a key given twice in a record
// (at any depth) is "duplicate field". A record also accepts a JSON array of
// its field values in declaration order.
//
// All functions are reentrant and never throw except std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace velmora::json {

struct BindError {
  std::string message;
  // Known only for from_text: where the offending node was detected.
  std::optional<Position> position;

  // The message, plus " at line L column C" when the position is known.
  std::string to_string() const;
};

template <class T>
struct Record {};
template <class T>
struct Enum {};
template <class T>
struct TaggedUnion {};
template <class T>
struct UntaggedUnion {};

struct FieldOptions {
  bool use_default = false;
  bool skip_if_none = false;
};

constexpr FieldOptions operator|(FieldOptions a, FieldOptions b) {
  return FieldOptions{a.use_default || b.use_default, a.skip_if_none || b.skip_if_none};
}

inline constexpr FieldOptions kDefault{.use_default = true};
inline constexpr FieldOptions kSkipIfNone{.skip_if_none = true};

template <class C, class M>
struct Field {
  using MemberType = M;
  std::string_view key;
  M C::*member;
  FieldOptions options;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, FieldOptions options = {}) {
  return Field<C, M>{key, member, options};
}

// Binds without positions in errors (the Value may not come from text).
template <class T>
std::expected<T, BindError> bind(const Value& value);

// Parses and binds; every error carries its position. Parse errors keep the
// reader's text.
template <class T>
std::expected<T, BindError> from_text(std::string_view text);

template <class T>
OJson to_json(const T& value);

namespace detail {

using Status = std::expected<void, BindError>;
using Names = std::span<const std::string_view>;

BindError invalid_type(const Value& found, std::string_view expected);
BindError invalid_value(const Value& found, std::string_view expected);
BindError invalid_length(std::size_t length, std::string_view expected, const Value& at);
BindError missing_field(std::string_view name, const Value& object);
BindError duplicate_field(std::string_view name, const Member& member);
BindError unknown_field(const Member& member, Names expected);
BindError untagged_mismatch(std::string_view union_name, const Value& at);
// Positions an error that has none at the end of `at`.
BindError positioned(BindError error, const Value& at);
// Replaces the position with the end of `at`.
BindError moved_to_end(BindError error, const Value& at);
std::string struct_expected(std::string_view name);
std::string struct_length_expected(std::string_view name, std::size_t fields);
std::string tuple_expected(std::size_t size);
std::string tagged_expected(std::string_view name);
// Index of the string `value` in `names`; "variant identifier" and
// "unknown variant" errors otherwise.
std::expected<std::size_t, BindError> read_variant_index(const Value& value, Names names);

Status read_bool(const Value& value, bool& out);
Status read_unsigned(const Value& value, std::uint64_t max, std::string_view expected,
                     std::uint64_t& out);
Status read_signed(const Value& value, std::int64_t min, std::int64_t max,
                   std::string_view expected, std::int64_t& out);
Status read_double(const Value& value, std::string_view expected, double& out);
Status read_string(const Value& value, std::string& out);
// Rounds through the shortest float text so 0.1f is written as 0.1.
OJson float_to_json(float value);

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
concept CustomBind = requires(const Value& v) {
  { Record<T>::bind(v) } -> std::same_as<std::expected<T, BindError>>;
};
template <class T>
concept CustomToJson = requires(const T& t) {
  { Record<T>::to_json(t) } -> std::convertible_to<OJson>;
};
template <class T>
concept FieldRecord = requires {
  Record<T>::kFields;
};
template <class T>
concept StringEnum = std::is_enum_v<T> && requires {
  Enum<T>::kValues;
};
template <class T>
concept Tagged = IsVariant<T>::value && requires {
  TaggedUnion<T>::kName;
  TaggedUnion<T>::kTag;
  TaggedUnion<T>::kTags;
};
template <class T>
concept Untagged = IsVariant<T>::value && requires {
  UntaggedUnion<T>::kName;
};

template <class T>
constexpr bool deny_unknown() {
  if constexpr (requires { Record<T>::kDenyUnknown; }) {
    return Record<T>::kDenyUnknown;
  } else {
    return false;
  }
}

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) return kSigned ? "i8" : "u8";
  if constexpr (sizeof(T) == 2) return kSigned ? "i16" : "u16";
  if constexpr (sizeof(T) == 4) return kSigned ? "i32" : "u32";
  if constexpr (sizeof(T) == 8) return kSigned ? "i64" : "u64";
  return kSigned ? "i128" : "u128";
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::kFields)>>;
}

template <class T>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      Record<T>::kFields);
}

// Required in the object form: neither kDefault nor std::optional.
template <class T>
constexpr auto field_required() {
  return std::apply(
      [](const auto&... f) {
        return std::array<bool, sizeof...(f)>{
            (!f.options.use_default &&
             !IsOptional<typename std::remove_cvref_t<decltype(f)>::MemberType>::value)...};
      },
      Record<T>::kFields);
}

template <class T>
constexpr bool fields_well_formed() {
  auto keys = field_keys<T>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return std::apply(
      [](const auto&... f) {
        return ((!f.options.skip_if_none ||
                 IsOptional<typename std::remove_cvref_t<decltype(f)>::MemberType>::value) &&
                ...);
      },
      Record<T>::kFields);
}

template <class T>
constexpr void check_record() {
  static_assert(
      requires { Record<T>::kName; }, "Record<T> needs kName for its error texts");
  static_assert(fields_well_formed<T>(),
                "Record<T>::kFields repeats a key or puts kSkipIfNone on a non-optional member");
}

template <class T>
constexpr auto enum_names() {
  constexpr auto& values = Enum<T>::kValues;
  std::array<std::string_view, std::size(values)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = values[i].second;
  return names;
}

// Calls fn(std::integral_constant<std::size_t, I>) for I == index.
template <std::size_t N, class Fn>
void with_index(std::size_t index, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I && (fn(std::integral_constant<std::size_t, I>{}), true)) || ...);
  }
  (std::make_index_sequence<N>{});
}

template <class T>
Status read(const Value& value, T& out);

template <class T>
Status read_record(const Value& value, T& out, std::optional<std::string_view> skip_key);

template <class T>
Status read_record_object(const Value& value, const Value::Object& members, T& out,
                          std::optional<std::string_view> skip_key) {
  constexpr std::size_t kCount = field_count<T>();
  static constexpr auto kKeys = field_keys<T>();
  static constexpr auto kRequired = field_required<T>();
  std::array<bool, kCount> seen{};
  for (const Member& member : members) {
    if (skip_key && member.key == *skip_key) continue;
    std::size_t index = 0;
    while (index < kCount && kKeys[index] != member.key) ++index;
    if (index == kCount) {
      if constexpr (deny_unknown<T>()) {
        return std::unexpected(unknown_field(member, kKeys));
      } else {
        continue;
      }
    }
    if (seen[index]) return std::unexpected(duplicate_field(kKeys[index], member));
    seen[index] = true;
    Status status;
    with_index<kCount>(index, [&](auto i) {
      status = read(member.value, out.*(std::get<i.value>(Record<T>::kFields).member));
    });
    if (!status) return status;
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!seen[i] && kRequired[i]) return std::unexpected(missing_field(kKeys[i], value));
  }
  return {};
}

// serde's sequence form: fields in declaration order; only kDefault fields
// may be left out at the end, std::optional ones may not.
template <class T>
Status read_record_items(const Value& value, const Value::Array& items, T& out) {
  constexpr std::size_t kCount = field_count<T>();
  Status status;
  auto one = [&](auto i) {
    constexpr auto& f = std::get<i.value>(Record<T>::kFields);
    if (i.value < items.size()) {
      status = read(items[i.value], out.*(f.member));
      return status.has_value();
    }
    if (f.options.use_default) return true;
    status = std::unexpected(
        invalid_length(i.value, struct_length_expected(Record<T>::kName, kCount), value));
    return false;
  };
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (one(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::make_index_sequence<kCount>{});
  if (!ok) return status;
  if (items.size() > kCount) {
    return std::unexpected(invalid_length(items.size(), "fewer elements in array", value));
  }
  return {};
}

template <class T>
Status read_record(const Value& value, T& out, std::optional<std::string_view> skip_key) {
  check_record<T>();
  if (const auto* members = value.if_object()) {
    return read_record_object(value, *members, out, skip_key);
  }
  if (const auto* items = value.if_array()) return read_record_items(value, *items, out);
  return std::unexpected(invalid_type(value, struct_expected(Record<T>::kName)));
}

// A hand-written alternative sees the object without its tag, as in serde.
template <class T>
Status read_tagged_alternative(const Value& value, T& out, std::string_view tag) {
  if constexpr (CustomBind<T>) {
    Value::Object rest;
    for (const Member& member : *value.if_object()) {
      if (member.key != tag) rest.push_back(member);
    }
    Value body(std::move(rest));
    body.set_span(value.start(), value.end());
    return read(body, out);
  } else {
    static_assert(FieldRecord<T>, "alternatives of a TaggedUnion must be records");
    return read_record(value, out, tag);
  }
}

template <class V>
Status read_tagged(const Value& value, V& out) {
  using U = TaggedUnion<V>;
  constexpr std::size_t kCount = std::variant_size_v<V>;
  static_assert(std::size(U::kTags) == kCount, "TaggedUnion needs one tag per alternative");
  const auto* members = value.if_object();
  if (members == nullptr) return std::unexpected(invalid_type(value, tagged_expected(U::kName)));
  std::optional<std::size_t> chosen;
  for (const Member& member : *members) {
    if (member.key != U::kTag) continue;
    if (chosen) return std::unexpected(duplicate_field(U::kTag, member));
    auto index = read_variant_index(member.value, U::kTags);
    if (!index) return std::unexpected(std::move(index.error()));
    chosen = *index;
  }
  if (!chosen) return std::unexpected(missing_field(U::kTag, value));
  Status status;
  with_index<kCount>(*chosen, [&](auto i) {
    status = read_tagged_alternative(value, out.template emplace<i.value>(), U::kTag);
  });
  if (!status) return std::unexpected(moved_to_end(std::move(status.error()), value));
  return {};
}

template <class V>
Status read_untagged(const Value& value, V& out) {
  bool matched = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto attempt = [&](auto i) {
      std::variant_alternative_t<i.value, V> candidate{};
      if (!read(value, candidate)) return false;
      out.template emplace<i.value>(std::move(candidate));
      return true;
    };
    return (attempt(std::integral_constant<std::size_t, I>{}) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  if (!matched) return std::unexpected(untagged_mismatch(UntaggedUnion<V>::kName, value));
  return {};
}

template <class T>
Status read(const Value& value, T& out) {
  if constexpr (CustomBind<T>) {
    auto result = Record<T>::bind(value);
    if (!result) return std::unexpected(positioned(std::move(result.error()), value));
    out = std::move(*result);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(value, out);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "plain char has no JSON form; use an integer type");
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t wide = 0;
      Status status = read_unsigned(value, std::numeric_limits<T>::max(), integer_name<T>(), wide);
      if (status) out = static_cast<T>(wide);
      return status;
    } else {
      std::int64_t wide = 0;
      Status status = read_signed(value, std::numeric_limits<T>::min(),
                                  std::numeric_limits<T>::max(), integer_name<T>(), wide);
      if (status) out = static_cast<T>(wide);
      return status;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double wide = 0;
    Status status = read_double(value, std::is_same_v<T, float> ? "f32" : "f64", wide);
    if (status) out = static_cast<T>(wide);
    return status;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(value, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = value;
    return {};
  } else if constexpr (std::is_same_v<T, OJson>) {
    out = to_ordered(value);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return read(value, out.emplace());
  } else if constexpr (IsVector<T>::value) {
    const auto* items = value.if_array();
    if (items == nullptr) return std::unexpected(invalid_type(value, "a sequence"));
    out.clear();
    out.reserve(items->size());
    for (const Value& item : *items) {
      typename T::value_type element{};
      if (Status status = read(item, element); !status) return status;
      out.push_back(std::move(element));
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    const auto* members = value.if_object();
    if (members == nullptr) return std::unexpected(invalid_type(value, "a map"));
    out.clear();
    for (const Member& member : *members) {
      typename T::mapped_type element{};
      if (Status status = read(member.value, element); !status) return status;
      out.insert_or_assign(member.key, std::move(element));
    }
    return {};
  } else if constexpr (IsTuple<T>::value) {
    constexpr std::size_t kSize = std::tuple_size_v<T>;
    const auto* items = value.if_array();
    if (items == nullptr) return std::unexpected(invalid_type(value, tuple_expected(kSize)));
    Status status;
    auto one = [&](auto i) {
      if (i.value >= items->size()) {
        status = std::unexpected(invalid_length(i.value, tuple_expected(kSize), value));
        return false;
      }
      status = read((*items)[i.value], std::get<i.value>(out));
      return status.has_value();
    };
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (one(std::integral_constant<std::size_t, I>{}) && ...);
    }
    (std::make_index_sequence<kSize>{});
    if (!ok) return status;
    if (items->size() > kSize) {
      return std::unexpected(invalid_length(items->size(), "fewer elements in array", value));
    }
    return {};
  } else if constexpr (StringEnum<T>) {
    static constexpr auto kNames = enum_names<T>();
    auto index = read_variant_index(value, kNames);
    if (!index) return std::unexpected(std::move(index.error()));
    out = Enum<T>::kValues[*index].first;
    return {};
  } else if constexpr (FieldRecord<T>) {
    return read_record(value, out, std::nullopt);
  } else if constexpr (Tagged<T>) {
    return read_tagged(value, out);
  } else if constexpr (Untagged<T>) {
    return read_untagged(value, out);
  } else {
    static_assert(kUnsupported<T>,
                  "no JSON binding: specialize Record, Enum, TaggedUnion or UntaggedUnion");
    return {};
  }
}

template <class T>
OJson record_to_json(const T& value) {
  check_record<T>();
  OJson out = OJson::object();
  std::apply(
      [&](const auto&... f) {
        auto write = [&](const auto& one) {
          const auto& member = value.*(one.member);
          if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
            if (one.options.skip_if_none && !member.has_value()) return;
          }
          out[std::string(one.key)] = to_json(member);
        };
        (write(f), ...);
      },
      Record<T>::kFields);
  return out;
}

template <class V>
OJson tagged_to_json(const V& value) {
  using U = TaggedUnion<V>;
  OJson out = OJson::object();
  const std::size_t index = value.index();
  if (index >= std::size(U::kTags)) return out;
  out[std::string(U::kTag)] = std::string(U::kTags[index]);
  with_index<std::variant_size_v<V>>(index, [&](auto i) {
    OJson body = to_json(*std::get_if<i.value>(&value));
    if (!body.is_object()) return;
    for (auto& [key, item] : body.items()) {
      if (key != U::kTag) out[key] = std::move(item);
    }
  });
  return out;
}

}  // namespace detail

template <class T>
std::expected<T, BindError> bind(const Value& value) {
  T out{};
  if (detail::Status status = detail::read(value, out); !status) {
    BindError error = std::move(status.error());
    error.position.reset();
    return std::unexpected(std::move(error));
  }
  return out;
}

template <class T>
std::expected<T, BindError> from_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) {
    return std::unexpected(BindError{std::move(parsed.error().message), parsed.error().position});
  }
  T out{};
  if (detail::Status status = detail::read(*parsed, out); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return out;
}

template <class T>
OJson to_json(const T& value) {
  using namespace detail;
  if constexpr (CustomToJson<T>) {
    return OJson(Record<T>::to_json(value));
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "plain char has no JSON form; use an integer type");
    return OJson(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return float_to_json(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return OJson(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return OJson(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    return to_ordered(value);
  } else if constexpr (std::is_same_v<T, OJson>) {
    return value;
  } else if constexpr (IsOptional<T>::value) {
    return value.has_value() ? to_json(*value) : OJson(nullptr);
  } else if constexpr (IsVector<T>::value) {
    OJson out = OJson::array();
    for (const auto& item : value) out.push_back(to_json(item));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    OJson out = OJson::object();
    for (const auto& [key, item] : value) out[key] = to_json(item);
    return out;
  } else if constexpr (IsTuple<T>::value) {
    OJson out = OJson::array();
    std::apply([&](const auto&... item) { (out.push_back(to_json(item)), ...); }, value);
    return out;
  } else if constexpr (StringEnum<T>) {
    for (const auto& [item, name] : Enum<T>::kValues) {
      if (item == value) return OJson(std::string(name));
    }
    return OJson(nullptr);
  } else if constexpr (FieldRecord<T>) {
    return record_to_json(value);
  } else if constexpr (Tagged<T>) {
    return tagged_to_json(value);
  } else if constexpr (Untagged<T>) {
    OJson out;
    with_index<std::variant_size_v<T>>(
        value.index(), [&](auto i) { out = to_json(*std::get_if<i.value>(&value)); });
    return out;
  } else {
    static_assert(kUnsupported<T>,
                  "no JSON form: specialize Record, Enum, TaggedUnion or UntaggedUnion");
    return OJson();
  }
}

}  // namespace velmora::json
