#include "util/binder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace fixture {

enum class Mode { kA, kB };
enum class Level { kLow, kMid, kHigh };

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Single {
  std::string only;
};

// Every scalar, all defaulted, so each case sets exactly one field.
struct Scalars {
  bool flag = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string text;
  Mode mode = Mode::kA;
  Level level = Level::kLow;
  std::vector<std::string> list;
  std::map<std::string, std::uint32_t> table;
  std::pair<std::string, std::uint16_t> pair;
  std::optional<Endpoint> endpoint;
};

struct Strict0 {};
struct Strict1 {
  int a = 0;
};
struct Strict2 {
  int a = 0;
  int b = 0;
};
struct Strict3 {
  int a = 0;
  int b = 0;
  int c = 0;
};

struct PathSource {
  std::string path;
  friend bool operator==(const PathSource&, const PathSource&) = default;
};
struct NfsSource {
  std::string server;
  std::string export_path;
  friend bool operator==(const NfsSource&, const NfsSource&) = default;
};
using Source = std::variant<PathSource, NfsSource>;

using Port = std::variant<std::uint16_t, std::string>;
using Number = std::variant<double, std::int64_t>;

// Validated by hand: the text must contain a '/'.
struct Cidr {
  std::string text;
  friend bool operator==(const Cidr&, const Cidr&) = default;
};

struct Job {
  std::string name;
  std::optional<std::uint16_t> port;
  std::vector<std::string> tags;
  Mode mode = Mode::kB;
  std::optional<std::string> note;
  std::optional<std::string> comment;
  std::map<std::string, std::int64_t> limits;
  std::vector<Endpoint> endpoints;
  Source source;
  Port listen;
  std::optional<Cidr> network;
  std::tuple<std::string, double, bool> triple;
  friend bool operator==(const Job&, const Job&) = default;
};

struct Envelope {
  std::string type;
  velmora::json::Value payload;
  velmora::json::OJson raw;
};

}  // namespace fixture

namespace velmora::json {

template <>
struct Enum<fixture::Mode> {
  static constexpr std::array kValues = {std::pair{fixture::Mode::kA, std::string_view{"a"}},
                                         std::pair{fixture::Mode::kB, std::string_view{"b"}}};
};

template <>
struct Enum<fixture::Level> {
  static constexpr std::array kValues = {
      std::pair{fixture::Level::kLow, std::string_view{"low"}},
      std::pair{fixture::Level::kMid, std::string_view{"mid"}},
      std::pair{fixture::Level::kHigh, std::string_view{"high"}}};
};

template <>
struct Record<fixture::Endpoint> {
  static constexpr std::string_view kName = "Endpoint";
  static constexpr auto kFields = std::make_tuple(field("host", &fixture::Endpoint::host),
                                                  field("port", &fixture::Endpoint::port));
};

template <>
struct Record<fixture::Single> {
  static constexpr std::string_view kName = "Single";
  static constexpr auto kFields = std::make_tuple(field("only", &fixture::Single::only));
};

template <>
struct Record<fixture::Scalars> {
  using S = fixture::Scalars;
  static constexpr std::string_view kName = "Scalars";
  static constexpr auto kFields =
      std::make_tuple(field("flag", &S::flag, kDefault), field("u8", &S::u8, kDefault),
                      field("u16", &S::u16, kDefault), field("u32", &S::u32, kDefault),
                      field("u64", &S::u64, kDefault), field("i8", &S::i8, kDefault),
                      field("i32", &S::i32, kDefault), field("i64", &S::i64, kDefault),
                      field("f32", &S::f32, kDefault), field("f64", &S::f64, kDefault),
                      field("text", &S::text, kDefault), field("mode", &S::mode, kDefault),
                      field("level", &S::level, kDefault), field("list", &S::list, kDefault),
                      field("table", &S::table, kDefault), field("pair", &S::pair, kDefault),
                      field("endpoint", &S::endpoint));
};

template <>
struct Record<fixture::Strict0> {
  static constexpr std::string_view kName = "Strict0";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple();
};
template <>
struct Record<fixture::Strict1> {
  static constexpr std::string_view kName = "Strict1";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(field("a", &fixture::Strict1::a));
};
template <>
struct Record<fixture::Strict2> {
  static constexpr std::string_view kName = "Strict2";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(field("a", &fixture::Strict2::a, kDefault),
                                                  field("b", &fixture::Strict2::b, kDefault));
};
template <>
struct Record<fixture::Strict3> {
  static constexpr std::string_view kName = "Strict3";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(field("a", &fixture::Strict3::a, kDefault),
                                                  field("b", &fixture::Strict3::b, kDefault),
                                                  field("c", &fixture::Strict3::c, kDefault));
};

template <>
struct Record<fixture::PathSource> {
  static constexpr std::string_view kName = "PathSource";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields = std::make_tuple(field("path", &fixture::PathSource::path));
};
template <>
struct Record<fixture::NfsSource> {
  static constexpr std::string_view kName = "NfsSource";
  static constexpr auto kFields =
      std::make_tuple(field("server", &fixture::NfsSource::server),
                      field("export", &fixture::NfsSource::export_path));
};
template <>
struct TaggedUnion<fixture::Source> {
  static constexpr std::string_view kName = "Source";
  static constexpr std::string_view kTag = "kind";
  static constexpr std::array kTags = {std::string_view{"path"}, std::string_view{"nfs"}};
};

template <>
struct UntaggedUnion<fixture::Port> {
  static constexpr std::string_view kName = "Port";
};
template <>
struct UntaggedUnion<fixture::Number> {
  static constexpr std::string_view kName = "Number";
};

template <>
struct Record<fixture::Cidr> {
  static std::expected<fixture::Cidr, BindError> bind(const Value& value) {
    const std::string* text = value.if_string();
    if (text == nullptr || text->find('/') == std::string::npos) {
      return std::unexpected(BindError{"invalid CIDR", std::nullopt});
    }
    return fixture::Cidr{*text};
  }
  static OJson to_json(const fixture::Cidr& cidr) { return cidr.text; }
};

template <>
struct Record<fixture::Job> {
  using J = fixture::Job;
  static constexpr std::string_view kName = "Job";
  static constexpr auto kFields = std::make_tuple(
      field("name", &J::name), field("port", &J::port), field("tags", &J::tags, kDefault),
      field("mode", &J::mode, kDefault), field("note", &J::note, kSkipIfNone),
      field("comment", &J::comment), field("limits", &J::limits, kDefault),
      field("endpoints", &J::endpoints, kDefault), field("source", &J::source),
      field("listen", &J::listen, kDefault), field("network", &J::network, kSkipIfNone),
      field("triple", &J::triple, kDefault));
};

template <>
struct Record<fixture::Envelope> {
  static constexpr std::string_view kName = "Envelope";
  static constexpr auto kFields = std::make_tuple(field("type", &fixture::Envelope::type),
                                                  field("payload", &fixture::Envelope::payload),
                                                  field("raw", &fixture::Envelope::raw));
};

namespace {

// "<ok>" or the error text with its position, as from_text reports it.
template <class T>
std::string text_error(std::string_view text) {
  auto bound = from_text<T>(text);
  return bound ? "<ok>" : bound.error().to_string();
}

// "<ok>" or the error text of binding an already parsed Value.
template <class T>
std::string value_error(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return "parse failed: " + parsed.error().to_string();
  auto bound = bind<T>(*parsed);
  return bound ? "<ok>" : bound.error().to_string();
}

struct Case {
  std::string_view text;
  std::string_view error;
};

void expect_value_errors(std::string (*check)(std::string_view), std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.error) << "input: " << c.text;
}

TEST(Binder, InvalidTypeNamesWhatWasFoundAndExpected) {
  const Case cases[] = {
      {R"({"u16":"a"})", R"(invalid type: string "a", expected u16)"},
      {R"({"u16":"q\"\n"})", R"(invalid type: string "q\"\n", expected u16)"},
      {R"({"u16":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"u16":5.0})", "invalid type: floating point `5.0`, expected u16"},
      {R"({"u16":1e16})", "invalid type: floating point `1e16`, expected u16"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"u16":true})", "invalid type: boolean `true`, expected u16"},
      {R"({"u16":null})", "invalid type: null, expected u16"},
      {R"({"u16":[1]})", "invalid type: sequence, expected u16"},
      {R"({"u16":{}})", "invalid type: map, expected u16"},
      {R"({"i32":false})", "invalid type: boolean `false`, expected i32"},
      {R"({"f64":"1.5"})", R"(invalid type: string "1.5", expected f64)"},
      {R"({"f32":null})", "invalid type: null, expected f32"},
      {R"({"text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"text":-5})", "invalid type: integer `-5`, expected a string"},
      {R"({"flag":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"list":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"list":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"table":[]})", "invalid type: sequence, expected a map"},
      {R"({"table":{"a":"x"}})", R"(invalid type: string "x", expected u32)"},
      {R"({"pair":"x"})", R"(invalid type: string "x", expected a tuple of size 2)"},
      {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"endpoint":"x"})", R"(invalid type: string "x", expected struct Endpoint)"},
      {R"("x")", R"(invalid type: string "x", expected struct Scalars)"},
  };
  expect_value_errors(&value_error<fixture::Scalars>, cases);
}

TEST(Binder, IntegersAreRangeChecked) {
  const Case cases[] = {
      {R"({"u8":255})", "<ok>"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"u8":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"u16":65535})", "<ok>"},
      {R"({"u16":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u64":18446744073709551615})", "<ok>"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8"},
      {R"({"i32":2147483647})", "<ok>"},
      {R"({"i32":-2147483648})", "<ok>"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"i64":-9223372036854775808})", "<ok>"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  expect_value_errors(&value_error<fixture::Scalars>, cases);

  auto big = from_text<fixture::Scalars>(
      R"({"u64":9007199254740993,"i64":-9007199254740993,"f64":7,"f32":0.5})");
  ASSERT_TRUE(big.has_value()) << big.error().to_string();
  EXPECT_EQ(big->u64, 9007199254740993ULL);
  EXPECT_EQ(big->i64, -9007199254740993LL);
  EXPECT_EQ(big->f64, 7.0);
  EXPECT_EQ(big->f32, 0.5f);
}

TEST(Binder, FieldsAreRequiredOnceAndUnknownOnesFollowTheRecord) {
  const Case endpoint_cases[] = {
      {R"({"host":"h","port":1})", "<ok>"},
      {R"({"host":"h","port":1,"extra":{"x":[]},"extra":2})", "<ok>"},
      {R"({"host":"h"})", "missing field `port`"},
      {R"({"port":1})", "missing field `host`"},
      {R"({"host":"h","host":"i","port":1})", "duplicate field `host`"},
      // Errors come in document order.
      {R"({"host":"h","port":"x","port":1})", R"(invalid type: string "x", expected u16)"},
      {R"({"host":"h","port":1,"port":"x"})", "duplicate field `port`"},
  };
  expect_value_errors(&value_error<fixture::Endpoint>, endpoint_cases);

  const Case nested_cases[] = {
      {R"({"endpoint":{"host":"h","port":1,"port":2}})", "duplicate field `port`"},
      {R"({"endpoint":{"host":"h"}})", "missing field `port`"},
      {R"({"endpoint":null})", "<ok>"},
  };
  expect_value_errors(&value_error<fixture::Scalars>, nested_cases);

  EXPECT_EQ(value_error<fixture::Strict0>(R"({"x":1})"), "unknown field `x`, there are no fields");
  EXPECT_EQ(value_error<fixture::Strict1>(R"({"a":1,"x":1})"), "unknown field `x`, expected `a`");
  EXPECT_EQ(value_error<fixture::Strict2>(R"({"x":1})"), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(value_error<fixture::Strict3>(R"({"b":1,"x":1})"),
            "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(value_error<fixture::Strict0>("{}"), "<ok>");
}

TEST(Binder, DuplicatesAreFoundAtAnyDepth) {
  const std::string deep =
      R"({"name":"j","source":{"kind":"path","path":"/"},)"
      R"("endpoints":[{"host":"a","port":1},{"host":"b","port":2,"host":"c"}]})";
  EXPECT_EQ(value_error<fixture::Job>(deep), "duplicate field `host`");
  EXPECT_EQ(value_error<std::vector<std::optional<std::vector<fixture::Endpoint>>>>(
                R"([null,[{"host":"a","port":1}],[{"port":1,"host":"a","port":1}]])"),
            "duplicate field `port`");
  // Maps and raw values are not records: the last value wins, as in serde.
  auto table = from_text<std::map<std::string, int>>(R"({"a":1,"a":2})");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->at("a"), 2);
}

TEST(Binder, EnumsAndUnionsReportVariants) {
  const Case scalar_cases[] = {
      {R"({"mode":"c"})", "unknown variant `c`, expected `a` or `b`"},
      {R"({"level":"max"})", "unknown variant `max`, expected one of `low`, `mid`, `high`"},
      {R"({"level":"mid"})", "<ok>"},
  };
  expect_value_errors(&value_error<fixture::Scalars>, scalar_cases);

  const Case source_cases[] = {
      {R"({"kind":"path","path":"/x"})", "<ok>"},
      {R"({"path":"/x","kind":"path"})", "<ok>"},
      {R"({"path":"/x"})", "missing field `kind`"},
      {R"({"kind":"w"})", "unknown variant `w`, expected `path` or `nfs`"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":"path","kind":"nfs"})", "duplicate field `kind`"},
      {R"({"kind":"nfs","server":"s"})", "missing field `export`"},
      // The tag is not an unknown field of a strict alternative.
      {R"({"kind":"path","path":"/x","mode":1})", "unknown field `mode`, expected `path`"},
      {R"("path")", R"(invalid type: string "path", expected internally tagged enum Source)"},
  };
  expect_value_errors(&value_error<fixture::Source>, source_cases);

  auto nfs = from_text<fixture::Source>(R"({"server":"s","kind":"nfs","export":"/e"})");
  ASSERT_TRUE(nfs.has_value());
  EXPECT_EQ(std::get<fixture::NfsSource>(*nfs), (fixture::NfsSource{"s", "/e"}));

  EXPECT_EQ(value_error<fixture::Port>("true"),
            "data did not match any variant of untagged enum Port");
  EXPECT_EQ(value_error<fixture::Port>("70000"),
            "data did not match any variant of untagged enum Port");
  EXPECT_EQ(std::get<std::string>(*from_text<fixture::Port>(R"("http")")), "http");
  EXPECT_EQ(std::get<std::uint16_t>(*from_text<fixture::Port>("80")), 80);
  // First match wins even when a later alternative fits better.
  EXPECT_EQ(from_text<fixture::Number>("5")->index(), 0u);
}

TEST(Binder, RecordsAcceptArraysOfTheirFields) {
  auto endpoint = from_text<fixture::Endpoint>(R"(["h", 8080])");
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(*endpoint, (fixture::Endpoint{"h", 8080}));

  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Endpoint with 2 elements"},
      {R"(["h"])", "invalid length 1, expected struct Endpoint with 2 elements"},
      {R"(["h",1,2])", "invalid length 3, expected fewer elements in array"},
      {R"([1,1])", "invalid type: integer `1`, expected a string"},
  };
  expect_value_errors(&value_error<fixture::Endpoint>, cases);
  EXPECT_EQ(value_error<fixture::Single>("[]"),
            "invalid length 0, expected struct Single with 1 element");
  using Pair = std::pair<std::string, int>;
  EXPECT_EQ(value_error<Pair>(R"(["a"])"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(value_error<Pair>(R"(["a",1,2])"),
            "invalid length 3, expected fewer elements in array");
}

TEST(Binder, FromTextPositionsTheOffendingNode) {
  const Case cases[] = {
      {R"({"host":"h"})", "missing field `port` at line 1 column 12"},
      {"{}", "missing field `host` at line 1 column 2"},
      {R"({"host":"h","host":"i"})", "duplicate field `host` at line 1 column 18"},
      {R"({"host":["h"],"port":1})",
       "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"host":"h","port":"80"})",
       R"(invalid type: string "80", expected u16 at line 1 column 23)"},
      {R"({"host":"h","port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"(["h"])", "invalid length 1, expected struct Endpoint with 2 elements at line 1 column 5"},
      {"{\n  \"host\": \"h\",\n  \"port\": \"eighty\"\n}",
       R"(invalid type: string "eighty", expected u16 at line 3 column 18)"},
      {R"({"host":"h","port":1} x)", "trailing characters at line 1 column 23"},
      {R"({"host":)", "EOF while parsing a value at line 1 column 8"},
  };
  expect_value_errors(&text_error<fixture::Endpoint>, cases);

  EXPECT_EQ(text_error<fixture::Strict2>(R"({"a":1,"zz":2})"),
            "unknown field `zz`, expected `a` or `b` at line 1 column 11");
  EXPECT_EQ(text_error<fixture::Scalars>(R"({"mode":"c"})"),
            "unknown variant `c`, expected `a` or `b` at line 1 column 11");
  EXPECT_EQ(text_error<fixture::Port>("[1]"),
            "data did not match any variant of untagged enum Port at line 1 column 3");
  // Inside a tagged union serde has buffered the whole object first.
  EXPECT_EQ(text_error<fixture::Source>(R"({"kind":"nfs","server":5,"export":"/e"})"),
            "invalid type: integer `5`, expected a string at line 1 column 39");
  EXPECT_EQ(text_error<fixture::Source>(R"({"kind":"nfs"  ,"server":"s"})"),
            "missing field `export` at line 1 column 29");
  // A hand-written binder's error lands after its node.
  EXPECT_EQ(text_error<fixture::Job>(
                R"({"name":"j","source":{"kind":"path","path":"/"},"network":"10.0.0.0"})"),
            "invalid CIDR at line 1 column 68");
  // bind() has no text to point into.
  EXPECT_EQ(value_error<fixture::Endpoint>(R"({"host":"h"})"), "missing field `port`");
}

TEST(Binder, ToJsonWritesDeclarationOrderAndRoundTrips) {
  fixture::Job job;
  job.name = "train";
  job.port = 9000;
  job.tags = {"x", "y"};
  job.mode = fixture::Mode::kA;
  job.limits = {{"zeta", -1}, {"alpha", 2}};
  job.endpoints = {{"h", 1}};
  job.source = fixture::NfsSource{"srv", "/exp"};
  job.listen = std::string("any");
  job.triple = {"t", 0.1, true};

  const std::string expected =
      R"({"name":"train","port":9000,"tags":["x","y"],"mode":"a","comment":null,)"
      R"("limits":{"alpha":2,"zeta":-1},"endpoints":[{"host":"h","port":1}],)"
      R"("source":{"kind":"nfs","server":"srv","export":"/exp"},"listen":"any",)"
      R"("triple":["t",0.1,true]})";
  EXPECT_EQ(dump_compact(to_json(job)), expected);

  auto back = from_text<fixture::Job>(expected);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, job);

  job.note = "n";
  job.network = fixture::Cidr{"10.0.0.0/8"};
  auto again = from_text<fixture::Job>(dump_compact(to_json(job)));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, job);
  EXPECT_EQ(dump_compact(to_json(0.1f)), "0.1");
}

TEST(Binder, AbsentFieldsKeepTheirDefaults) {
  auto job = from_text<fixture::Job>(R"({"name":"j","source":{"kind":"path","path":"/p"}})");
  ASSERT_TRUE(job.has_value()) << job.error().to_string();
  EXPECT_EQ(job->mode, fixture::Mode::kB);
  EXPECT_FALSE(job->port.has_value());
  EXPECT_TRUE(job->tags.empty());
  EXPECT_EQ(std::get<std::uint16_t>(job->listen), 0);

  auto with_null =
      from_text<fixture::Job>(R"({"name":"j","port":null,"source":{"kind":"path","path":"/p"}})");
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->port.has_value());
  // A default covers absence only, not null.
  EXPECT_EQ(
      value_error<fixture::Job>(R"({"name":"j","tags":null,"source":{"kind":"path","path":"/p"}})"),
      "invalid type: null, expected a sequence");
}

TEST(Binder, RawValuesPassThrough) {
  auto envelope = from_text<fixture::Envelope>(
      R"({"type":"t","payload":{"a":1,"a":"\u00e9"},"raw":{"b":1,"b":2}})");
  ASSERT_TRUE(envelope.has_value());
  ASSERT_EQ(envelope->payload.if_object()->size(), 2u);
  EXPECT_EQ(*envelope->payload.find("a")->if_string(), "\xc3\xa9");
  EXPECT_EQ(envelope->payload.start(), (Position{1, 22}));
  EXPECT_EQ(dump_compact(envelope->raw), R"({"b":2})");
  EXPECT_EQ(value_error<fixture::Envelope>(R"({"type":"t","raw":null})"),
            "missing field `payload`");
}

}  // namespace
}  // namespace velmora::json
