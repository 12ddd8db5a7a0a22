// The one structured logger: events with a level, a target, a fixed message
// and snake_case fields, written as text or JSON lines to standard error.
// Every function here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

struct Field {
  std::string name;
  nlohmann::ordered_json value;
};
using Fields = std::vector<Field>;

struct Event {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
  std::chrono::system_clock::time_point time;

  // The field's value, or null when the event has no such field.
  const nlohmann::ordered_json* field(std::string_view name) const;
};

// Directives separated by commas: a level ("debug") or "target=level"; the
// most specific target prefix wins. Levels: trace, debug, info, warn, error, off.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;

 private:
  Level default_level_ = Level::Info;
  std::vector<std::pair<std::string, Level>> targets_;  // longest prefix first
};

enum class Format { Text, Json };

struct Settings {
  Filter filter = Filter::info();
  Format format = Format::Text;
  bool color = false;
};

// Pure: the filter text (unset, or anything that does not parse, gives info),
// the format text (trimmed, "json" ignoring ASCII case gives JSON lines) and
// whether standard error is a terminal (colours only for text lines).
Settings settings_from(std::optional<std::string_view> filter_text,
                       std::optional<std::string_view> format_text, bool stderr_is_tty);

// Installs the process-wide logger from SPDLOG_LEVEL, VLMR_LOG_FORMAT and
// whether standard error is a terminal. Before it runs, events at INFO and
// above are written as plain text lines.
void init_logging();
void install(const Settings& settings);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Debug, target, message, std::move(fields));
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::Trace, target, message, std::move(fields));
}

std::string_view level_name(Level level);
std::string format_text(const Event& event, bool color);
std::string format_json(const Event& event);

// Records every event emitted while it lives (all levels, whatever the
// filter), for tests. Captures nest; each sees every event.
class CaptureLogs {
 public:
  CaptureLogs();
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  std::vector<Event> events() const;
  // The first event with this message, if any.
  std::optional<Event> find(std::string_view message) const;
  bool contains(std::string_view message) const { return find(message).has_value(); }
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::log
