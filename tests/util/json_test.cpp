/*
 * Pins down the JSON reader, its conversions and its writers against tables of inputs with exact
 * expected results. Text goes through parse, which yields either a Value tree with positions or an
 * error with a line and column. Trees then pass through to_ordered and from_ordered and out again
 * through dump_compact or dump_pretty, so several tests close the loop by parsing the output once
 * more. Error wording, columns and number kinds are compared exactly, so a change to any of them
 * shows up here. The last test runs the same loop over the files of a corpus directory.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::json {
namespace {

// Folds both outcomes into one string, so input that parses unexpectedly shows up as "<ok>" in a
// failed comparison instead of reading an error that does not exist.
std::string parse_error(std::string_view text) {
  auto parsed = parse(text);
  if (parsed) return "<ok>";
  return parsed.error().to_string();
}

// Both fields are views that carry a length, which lets an input hold a zero byte.
struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

TEST(JsonReader, SyntaxErrorsUseSerdeTextsAndColumns) {
  using namespace std::string_view_literals;
  // Lines count from 1 and columns count bytes. A wrong byte is reported at its own 1-based
  // column: in "[1 2]" the 2 is byte 4. At end of input the column is the number of bytes read on
  // that line, so "[1," gives 3. A newline moves to column 0 of the next line. Bad UTF-8 is
  // reported at the closing quote, not at the bad byte: "\xff" in quotes gives 3. The case with a
  // zero byte needs the sv suffix, since a plain literal would end there.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"[1] // c", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800\uE000")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\0b\""sv,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"[\"ok\", \"\\n\xfe\"]", "invalid unicode code point at line 1 column 12"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected value at line 3 column 8"},
      {"[\n1,\n\n  ]", "trailing comma at line 4 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
  }
}

// Pins both sides of the limit: 127 open levels parse, and opening the 128th fails at that very
// bracket.
TEST(JsonReader, NestingStopsAt128Levels) {
  std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deepest_allowed).has_value());

  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds 5 bytes and opens one object. The 128th brace comes after 127 * 5 = 635 bytes,
  // hence column 636 below.
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // Closing a level gives the depth back.
  std::string siblings = "[" + std::string(126, '[') + std::string(126, ']') + "," +
                         std::string(126, '[') + std::string(126, ']') + "]";
  // With the outer bracket each sibling reaches depth 127, but 253 brackets are opened in total,
  // so a depth count that only grew would fail here.
  EXPECT_TRUE(parse(siblings).has_value());
}

TEST(JsonReader, NumbersKeepTheirExactKind) {
  // Uses EXPECT because ASSERT cannot appear in a lambda that returns a value. After a failed
  // parse it hands back a default Value, so the optional is not dereferenced.
  auto number = [](std::string_view text) {
    auto parsed = parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : Value();
  };

  Value max_u64 = number("18446744073709551615");
  ASSERT_EQ(max_u64.kind(), Kind::kUint64);
  EXPECT_EQ(*max_u64.as_u64(), std::numeric_limits<std::uint64_t>::max());
  // as_i64 comes back empty when the number does not fit, rather than wrapping to -1.
  EXPECT_FALSE(max_u64.as_i64().has_value());

  // Beyond 2^53 a double would round this to ...992.
  Value beyond_double = number("9007199254740993");
  EXPECT_EQ(*beyond_double.as_u64(), 9007199254740993ULL);

  // The magnitude, 2^63, is one more than the largest int64, so it has to be accepted together
  // with its sign.
  Value min_i64 = number("-9223372036854775808");
  ASSERT_EQ(min_i64.kind(), Kind::kInt64);
  EXPECT_EQ(*min_i64.as_i64(), std::numeric_limits<std::int64_t>::min());

  struct FloatCase {
    std::string_view text;
    double value;
  };
  // The first two rows lie one past the uint64 and int64 limits and fall back to double. Exponents
  // too small for a double give zero instead of an error, and a zero mantissa stays zero however
  // large its exponent.
  const FloatCase floats[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.5", 1.5},
      {"1e2", 100.0},
      {"1E+2", 100.0},
      {"-2.5e-3", -0.0025},
      {"0.1", 0.1},
      {"1e-400", 0.0},
      {"1e-99999999999", 0.0},
      {"0e99999999999", 0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : floats) {
    Value v = number(c.text);
    // The kind needs its own check: -9223372036854775809 rounds to -2^63 as a double, so the value
    // alone would not show which kind was chosen.
    EXPECT_EQ(v.kind(), Kind::kDouble) << c.text;
    EXPECT_EQ(v.as_f64(), c.value) << c.text;
  }

  // An integer cannot carry the sign of zero, so "-0" becomes a double. signbit is needed because
  // -0.0 == 0.0 is true.
  Value negative_zero = number("-0");
  ASSERT_EQ(negative_zero.kind(), Kind::kDouble);
  EXPECT_TRUE(std::signbit(*negative_zero.as_f64()));
  EXPECT_TRUE(std::signbit(*number("-1e-400").as_f64()));
  EXPECT_EQ(number("0").kind(), Kind::kUint64);
  // Values built from a signed int follow the parser's rule: the sign of the number picks the
  // kind, not the C++ type.
  EXPECT_EQ(Value(5).kind(), Kind::kUint64);
  EXPECT_EQ(Value(-5).kind(), Kind::kInt64);
}

TEST(JsonReader, StringsAreDecodedUtf8) {
  struct Case {
    std::string_view text;
    std::string decoded;
  };
  // The surrogate pair joins as 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is four bytes in
  // UTF-8. The decoded zero byte is built with a count, since a literal would give an empty
  // string. Byte 0x7f may stand unescaped, as only bytes below 0x20 are rejected.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().to_string();
    // Guards the dereference below, as if_string gives null for a value that is not a string.
    ASSERT_NE(parsed->if_string(), nullptr);
    EXPECT_EQ(*parsed->if_string(), c.decoded) << c.text;
  }
}

TEST(JsonReader, ObjectsKeepRepeatedKeysAtEveryDepth) {
  auto parsed = parse(R"({"a":1,"b":[{"c":1,"c":2}],"a":3})");
  ASSERT_TRUE(parsed.has_value());
  const Value::Object& top = *parsed->if_object();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].key, "a");
  EXPECT_EQ(top[2].key, "a");
  const Value::Object& inner = *(*parsed->find("b")->if_array())[0].if_object();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].key, "c");
  EXPECT_EQ(inner[1].key, "c");
  EXPECT_EQ(*inner[1].value.as_u64(), 2u);

  // find() and to_ordered agree: the last value, at the first key's place.
  EXPECT_EQ(*parsed->find("a")->as_u64(), 3u);
  EXPECT_EQ(dump_compact(to_ordered(*parsed)), R"({"a":3,"b":[{"c":2}]})");
  // Looking up a key in something other than an object yields null, not a failure.
  EXPECT_EQ(parse("[]")->find("a"), nullptr);
}

TEST(JsonReader, NodesRememberWhereTheyStartAndEnd) {
  const std::string text = "{\n  \"name\": \"x\",\n  \"list\": [1, true]\n}";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->start(), (Position{1, 0}));
  EXPECT_EQ(parsed->end(), (Position{4, 1}));
  const Value::Object& members = *parsed->if_object();
  EXPECT_EQ(members[0].key_end, (Position{2, 8}));
  EXPECT_EQ(members[0].value.start(), (Position{2, 10}));
  EXPECT_EQ(members[0].value.end(), (Position{2, 13}));
  const Value& list = members[1].value;
  EXPECT_EQ(list.start(), (Position{3, 10}));
  EXPECT_EQ(list.end(), (Position{3, 19}));
  EXPECT_EQ((*list.if_array())[1].start(), (Position{3, 14}));
  EXPECT_EQ((*list.if_array())[1].end(), (Position{3, 18}));
}

TEST(JsonReader, SurroundingWhitespaceIsAccepted) {
  auto parsed = parse(" \t\r\n {\"a\" : [ 1 , 2 ] } \n\r\t ");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(dump_compact(to_ordered(*parsed)), R"({"a":[1,2]})");
}

TEST(JsonOutput, DumpsKeepOrderAndNeverThrow) {
  OJson doc = OJson::object();
  doc["zeta"] = 1;
  doc["alpha"] = 1.0;
  doc["tenth"] = 0.1;
  doc["big"] = 1e16;
  doc["nan"] = std::numeric_limits<double>::quiet_NaN();
  doc["inf"] = -std::numeric_limits<double>::infinity();
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  doc["bad"] = std::string(
      "a\xff"
      "b");
  doc["max"] = std::numeric_limits<std::uint64_t>::max();
  doc["min"] = std::numeric_limits<std::int64_t>::min();
  // Non-finite doubles come out as null and the bad byte as U+FFFD (ef bf bd). 1e16 is written as
  // 1e+16 here, whereas format_float gives 1e16.
  EXPECT_EQ(dump_compact(doc),
            "{\"zeta\":1,\"alpha\":1.0,\"tenth\":0.1,\"big\":1e+16,\"nan\":null,\"inf\":null,"
            "\"bad\":\"a\xef\xbf\xbd"
            "b\",\"max\":18446744073709551615,\"min\":-9223372036854775808}");

  OJson nested = OJson::object();
  nested["a"] = OJson::array({1, 2});
  nested["b"] = OJson::object();
  // Nested containers open onto new lines, but an empty one stays on one line as {}.
  EXPECT_EQ(dump_pretty(nested, 2), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(dump_compact(OJson("\x01\"\\/")), R"("\u0001\"\\/")");
}

// The text mixes each scalar kind with empty containers and keys out of alphabetical order, so a
// lost sign, kind or order changes the dump.
TEST(JsonOutput, ConversionsRoundTrip) {
  const std::string text = R"({"s":"\u00e9\n","n":null,"t":true,"u":18446744073709551615,"i":-3,)"
                           R"("d":-0.0,"f":1.25,"a":[[],{}],"o":{"z":1,"a":2}})";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  OJson ordered = to_ordered(*parsed);
  std::string dumped = dump_compact(ordered);
  EXPECT_EQ(dumped,
            "{\"s\":\"\xc3\xa9\\n\",\"n\":null,\"t\":true,\"u\":18446744073709551615,\"i\":-3,"
            "\"d\":-0.0,\"f\":1.25,\"a\":[[],{}],\"o\":{\"z\":1,\"a\":2}}");
  EXPECT_EQ(from_ordered(ordered), *parsed);
  EXPECT_EQ(*parse(dumped), *parsed);

  Value converted = from_ordered(OJson{{"k", 7}, {"m", -7}});
  EXPECT_EQ(converted.find("k")->kind(), Kind::kUint64);
  EXPECT_EQ(converted.find("m")->kind(), Kind::kInt64);
  // A tree built from an OJson has no source text, so its positions are marked unknown.
  EXPECT_FALSE(converted.start().known());
}

TEST(JsonDetail, FloatsPrintLikeSerde) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Plain decimals are used from 1e-5 up to below 1e16 and exponents outside that range, with the
  // neighbours on each side listed. Whole numbers in plain form keep a trailing .0.
  const Case cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-1.5e-7, "-1.5e-7"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text);
}

TEST(JsonDetail, StringsQuoteLikeRustDebug) {
  using namespace std::string_literals;
  EXPECT_EQ(detail::debug_quote("a\"b\\c"), R"("a\"b\\c")");
  // The s suffix keeps the embedded zero byte, where a plain literal would stop after the tab.
  EXPECT_EQ(detail::debug_quote("\n\r\t\0\x01\x7f"s), R"("\n\r\t\0\u{1}\u{7f}")");
  // Printable non-ASCII text and single quotes pass through, but c2 85 decodes to the control
  // character U+0085 and is escaped.
  EXPECT_EQ(detail::debug_quote("caf\xc3\xa9 '\xc2\x85"), "\"caf\xc3\xa9 '\\u{85}\"");
}

std::filesystem::path corpus_dir() {
  return std::filesystem::path(VLMR_SOURCE_DIR) / "fuzz/corpus/json_reader";
}

// The fuzz target's invariants, over the checked-in seeds.
TEST(JsonReader, FindsTheFirstRepeatedKeyAtAnyDepth) {
  // A repeat counts only within one object, so the same key in nested objects gives none. First
  // means the earliest second occurrence in the text: x repeats inside the first a before the
  // outer a does, while in the fifth row the second a comes before z.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3}]})", std::nullopt},
      {R"([1,"x",null])", std::nullopt},
      {R"({"a":{"x":1,"x":2},"a":3})", "x"},
      {R"({"a":1,"b":[{},{"y":1,"y":1}],"a":2})", "y"},
      {R"({"a":1,"a":{"z":1,"z":2}})", "a"},
      {R"([[{"k":1,"k":1}]])", "k"},
  };
  for (const auto& [text, key] : cases) {
    auto value = parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    const Member* repeated = find_repeated_key(*value);
    EXPECT_EQ(repeated ? std::optional<std::string>(repeated->key) : std::nullopt, key) << text;
  }
}

TEST(JsonReader, FuzzCorpusRegression) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // With ec, a directory that cannot be opened gives an empty loop instead of an exception, so the
  // error is checked after it.
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir(), ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(ec) << corpus_dir() << ": " << ec.message();
  // Without this an empty directory would pass with nothing tested.
  ASSERT_FALSE(files.empty()) << corpus_dir();
  for (const auto& file : files) {
    // Binary mode keeps the bytes as stored, so no newline translation alters the text or its
    // size.
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses stop this from being read as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = parse(text);
    // Seeds may be invalid JSON; for those only the bounds of the error position are checked.
    if (!parsed) {
      EXPECT_GE(parsed.error().position.line, 1u) << file;
      EXPECT_LE(parsed.error().position.column, text.size()) << file;
      continue;
    }
    // Comparing with *parsed directly would fail on repeated keys, which to_ordered merges:
    // {"a":1,"a":2} becomes {"a":2}. The canonical tree has been through the same merge.
    Value canonical = from_ordered(to_ordered(*parsed));
    auto reparsed = parse(dump_compact(to_ordered(*parsed)));
    ASSERT_TRUE(reparsed.has_value()) << file;
    EXPECT_EQ(*reparsed, canonical) << file;
    auto repretty = parse(dump_pretty(to_ordered(*parsed), 3));
    ASSERT_TRUE(repretty.has_value()) << file;
    EXPECT_EQ(*repretty, canonical) << file;
  }
}

}  // namespace
}  // namespace velmora::json
