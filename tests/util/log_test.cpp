/*
 * Tests logging from configuration to output: settings built from two optional texts and a
 * terminal flag, the choice of level by target, the JSON and text renderings of one fixed event,
 * and the in-memory capture of events. The first tests work on values alone, while the capture
 * test installs settings for the process and has to put the defaults back.
 */
#include <gtest/gtest.h>

#include "util/log.hpp"

namespace velmora::log {
namespace {

TEST(LogSettings, FilterAndFormatFromTheEnvironmentTexts) {
  struct Case {
    std::optional<std::string_view> filter;
    std::optional<std::string_view> format;
    bool tty;
    Format want_format;
    bool want_color;
    bool debug_enabled;
    bool info_enabled;
  };
  // A filter that cannot be parsed gives the same result as none: Info on, Debug off. The format
  // is matched without regard to case or surrounding blanks, so " JSON " is Json, while an unknown
  // word such as "jsonl" gives Text. Colour needs both Text and a terminal, which is why the "
  // JSON " row has tty set but expects no colour.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, Format::Text, false, false, true},
      {"debug", std::nullopt, false, Format::Text, false, true, true},
      {"not a level", std::nullopt, false, Format::Text, false, false, true},
      {"info,=debug", std::nullopt, false, Format::Text, false, false, true},
      {"warn", " JSON ", true, Format::Json, false, false, false},
      {std::nullopt, "Json", false, Format::Json, false, false, true},
      {std::nullopt, "jsonl", true, Format::Text, true, false, true},
      {std::nullopt, "\xff", false, Format::Text, false, false, true},
      {"off", std::nullopt, false, Format::Text, false, false, false},
  };
  for (const auto& c : cases) {
    auto s = settings_from(c.filter, c.format, c.tty);
    EXPECT_EQ(s.format, c.want_format);
    EXPECT_EQ(s.color, c.want_color);
    EXPECT_EQ(s.filter.enabled(Level::Debug, "gpu_velmora_worker"), c.debug_enabled);
    EXPECT_EQ(s.filter.enabled(Level::Info, "gpu_velmora_worker"), c.info_enabled);
  }
}

TEST(LogFilter, MostSpecificTargetWins) {
  // The target gpu_velmora_worker::link::session falls under both named entries and the longer one
  // wins, giving trace. A target that matches neither, such as "other", gets the bare warn.
  auto f = Filter::parse("warn,gpu_velmora_worker=info,gpu_velmora_worker::link=trace");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->enabled(Level::Info, "other"));
  EXPECT_TRUE(f->enabled(Level::Info, "gpu_velmora_worker::core"));
  EXPECT_FALSE(f->enabled(Level::Debug, "gpu_velmora_worker::core"));
  EXPECT_TRUE(f->enabled(Level::Trace, "gpu_velmora_worker::link::session"));
}

Event sample() {
  // One number and one string with blanks, because the two renderings treat these kinds of field
  // differently. The time is fixed, so the event is the same on each call.
  return Event{Level::Warn,
               "gpu_velmora_worker::health",
               "health port unavailable",
               {{"port", 8001}, {"error", "Address in use"}},
               std::chrono::system_clock::time_point(std::chrono::seconds(1790000000))};
}

TEST(LogFormat, JsonLinesHaveTheDocumentedShape) {
  auto v = nlohmann::ordered_json::parse(format_json(sample()));
  // ordered_json keeps the keys in the order they were written; the default json type would sort
  // them and hide a change of order.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(v["level"], "WARN");
  EXPECT_EQ(v["target"], "gpu_velmora_worker::health");
  EXPECT_EQ(v["fields"]["message"], "health port unavailable");
  EXPECT_EQ(v["fields"]["port"], 8001);
  EXPECT_EQ(v["fields"]["error"], "Address in use");
  EXPECT_TRUE(v["timestamp"].get<std::string>().ends_with("Z"));
}

TEST(LogFormat, TextLinesCarryColourOnlyWhenAsked) {
  auto plain = format_text(sample(), false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("WARN gpu_velmora_worker::health: health port unavailable port=8001 "
                       "error=\"Address in use\""),
            std::string::npos)
      << plain;
  EXPECT_NE(format_text(sample(), true).find("\x1b["), std::string::npos);
  EXPECT_EQ(plain.find('\n'), std::string::npos);
}

TEST(CaptureLogs, RecordsEventsWithFieldsWhateverTheFilter) {
  // This filter rejects both events logged below, so finding them shows that the capture does not
  // depend on it.
  install(settings_from("error", std::nullopt, false));
  CaptureLogs capture;
  debug("gpu_velmora_worker::t", "quiet detail", {{"attempt", 3}});
  info("gpu_velmora_worker::t", "worker starting", {{"version", "v1"}});
  auto event = capture.find("worker starting");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, Level::Info);
  ASSERT_NE(event->field("version"), nullptr);
  EXPECT_EQ(*event->field("version"), "v1");
  EXPECT_EQ(event->field("missing"), nullptr);
  EXPECT_TRUE(capture.contains("quiet detail"));
  // The installed settings outlive this test, so the defaults go back for whatever runs next in
  // the process.
  install(Settings{});
}

}  // namespace
}  // namespace velmora::log
