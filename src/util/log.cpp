/*
 * Filters structured events, renders them as text or JSON and hands the result to a single spdlog
 * logger on standard error. Settings, logger and the list of captures live in one process-wide
 * object behind a reader-writer lock: installing settings and adding or removing captures take it
 * exclusively, while emitting and level checks share it. Emitting copies what it needs under that
 * lock, then records, formats and writes after releasing it, so slow output does not hold up a
 * change of settings.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/text.hpp"

namespace velmora::log {

// Held by shared_ptr because an emit on another thread may have copied the capture list just
// before the CaptureLogs object goes away; its push then still lands in a live State.
struct CaptureLogs::State {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

namespace {

// The mutex guards settings and captures. The logger is set before global() first returns and is
// not replaced afterwards, so emit uses it without the lock.
struct Global {
  std::shared_mutex mutex;
  Settings settings;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::shared_ptr<CaptureLogs::State>> captures;
};

Global& global() {
  static Global* g = [] {
    // Never destroyed: events may still be emitted by threads that outlive main.
    auto* init = new Global;
    init->logger = std::make_shared<spdlog::logger>(
        "worker", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // The line already carries its time, level and target, so spdlog adds nothing to it.
    init->logger->set_pattern("%v");
    // Filter has decided by the time a line gets here; a higher level would make spdlog drop lines
    // a second time.
    init->logger->set_level(spdlog::level::trace);
    init->logger->flush_on(spdlog::level::trace);
    return init;
  }();
  return *g;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower = util::to_lower_ascii(util::trim(text));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Allows ASCII letters, digits, '_', ':' and '-'. Another character, such as '.', makes
// Filter::parse refuse the whole text.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

// Simple strings go out bare; the rest is written as JSON. So abc stays abc, while a string with a
// space, quote, '=' or control character is quoted and escaped, and an empty one shows as "".
void append_value(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    bool plain = !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
      return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20;
    });
    if (plain) {
      out += s;
      return;
    }
  }
  out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// With a repeated name the first field is returned. The pointer refers into this event and lives
// no longer than its fields.
const nlohmann::ordered_json* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool any = false;
  std::size_t pos = 0;
  // For "warn,net=debug" (14 bytes) the items start at 0 and 5, and pos ends at 15. With a
  // trailing comma pos equals the size, which substr still accepts and which gives an empty item
  // that is skipped.
  while (pos <= directives.size()) {
    std::size_t end = directives.find(',', pos);
    if (end == std::string_view::npos) end = directives.size();
    std::string_view item = util::trim(directives.substr(pos, end - pos));
    pos = end + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      // The last bare level wins, while among equal targets the first one does.
      filter.default_level_ = *level;
    } else {
      std::string_view target = util::trim(item.substr(0, eq));
      auto level = parse_level(item.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.targets_.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  // Blank text or commas alone count as no filter, not as an empty one that parsed.
  if (!any) return std::nullopt;
  // Longest first lets enabled() stop at its first match: with "net=warn,net::tls=debug", target
  // "net::tls::x" gets Debug. Stability keeps equal targets in text order.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

Filter Filter::info() { return Filter{}; }

bool Filter::enabled(Level level, std::string_view target) const {
  Level threshold = default_level_;
  for (const auto& [prefix, lvl] : targets_) {
    // A plain text prefix, not a path segment: "net" also covers "network".
    if (target.starts_with(prefix)) {
      threshold = lvl;
      break;
    }
  }
  // Off is the highest value, so ordinary levels fail the comparison anyway; the explicit test
  // also stops an event whose own level is Off.
  return threshold != Level::Off && level >= threshold;
}

Settings settings_from(std::optional<std::string_view> filter_text,
                       std::optional<std::string_view> format_text, bool stderr_is_tty) {
  Settings s;
  if (filter_text) {
    if (auto f = Filter::parse(*filter_text)) s.filter = *f;
  }
  bool json = format_text && util::is_utf8(*format_text) &&
              util::iequals_ascii(util::trim(*format_text), "json");
  s.format = json ? Format::Json : Format::Text;
  s.color = !json && stderr_is_tty;
  return s;
}

void init_logging() {
  const char* filter = std::getenv("SPDLOG_LEVEL");
  const char* format = std::getenv("VLMR_LOG_FORMAT");
  install(settings_from(filter ? std::optional<std::string_view>(filter) : std::nullopt,
                        format ? std::optional<std::string_view>(format) : std::nullopt,
                        ::isatty(STDERR_FILENO) == 1));
}

void install(const Settings& settings) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  // An emit that has already copied the old settings finishes with them.
  g.settings = settings;
}

bool enabled(Level level, std::string_view target) {
  auto& g = global();
  std::shared_lock lock(g.mutex);
  return g.settings.filter.enabled(level, target);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      return "OFF";
  }
  return "INFO";
}

std::string format_text(const Event& event, bool color) {
  std::string line = util::rfc3339_utc(event.time, 6);
  line += ' ';
  std::string_view name = level_name(event.level);
  // Pads on the left to five characters so that targets line up: "INFO" gets one extra space,
  // "ERROR" none. The padding stays outside the colour codes.
  if (name.size() < 5) line.append(5 - name.size(), ' ');
  if (color) {
    const char* code = "";
    switch (event.level) {
      case Level::Error:
        code = "\x1b[31m";
        break;
      case Level::Warn:
        code = "\x1b[33m";
        break;
      case Level::Info:
        code = "\x1b[32m";
        break;
      case Level::Debug:
        code = "\x1b[34m";
        break;
      default:
        code = "\x1b[35m";
        break;
    }
    line += code;
    line += name;
    line += "\x1b[0m";
  } else {
    line += name;
  }
  line += ' ';
  line += event.target;
  line += ": ";
  line += event.message;
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
  return line;
}

std::string format_json(const Event& event) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = event.message;
  // Assigning by key means a repeated field name gives one member holding the last value, where
  // the text form prints each occurrence.
  for (const auto& f : event.fields) fields[f.name] = f.value;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = util::rfc3339_utc(event.time, 6);
  line["level"] = level_name(event.level);
  line["fields"] = std::move(fields);
  line["target"] = event.target;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& g = global();
  std::vector<std::shared_ptr<CaptureLogs::State>> captures;
  Settings settings;
  {
    std::shared_lock lock(g.mutex);
    captures = g.captures;
    // The cheap way out, before any string is copied or the clock is read. A live capture disables
    // it, because captures also take events the filter rejects.
    if (captures.empty() && !g.settings.filter.enabled(level, target)) return;
    settings = g.settings;
  }
  Event event{level, std::string(target), std::string(message), std::move(fields),
              std::chrono::system_clock::now()};
  for (const auto& c : captures) {
    // Each capture has its own mutex, taken with the global one already released, so reading a
    // capture does not block the installing of settings.
    std::lock_guard lock(c->mutex);
    c->events.push_back(event);
  }
  // Tested again because the event may have been built for the captures alone.
  if (!settings.filter.enabled(level, target)) return;
  std::string line =
      settings.format == Format::Json ? format_json(event) : format_text(event, settings.color);
  // The fixed info level only carries the line through spdlog; the event's real level is already
  // in the text.
  g.logger->log(spdlog::level::info, line);
}

CaptureLogs::CaptureLogs() : state_(std::make_shared<State>()) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  g.captures.push_back(state_);
}

CaptureLogs::~CaptureLogs() {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  // Compares pointers, so nested captures remove only themselves, in whatever order they end.
  std::erase(g.captures, state_);
}

std::vector<Event> CaptureLogs::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::optional<Event> CaptureLogs::find(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& e : state_->events) {
    if (e.message == message) return e;
  }
  return std::nullopt;
}

void CaptureLogs::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

}  // namespace velmora::log
