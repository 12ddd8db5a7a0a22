/*
 * Turns an engine's args_map, the recipe's parameters and facts about the launch into the command
 * line and environment of an engine. The map is parsed from JSON, each entry is resolved to a
 * value by its source, and the value is written as an argument or a variable depending on the flag
 * and the value's type. Separate passes check the result for names and characters a process launch
 * cannot carry and lower memory fractions on a GPU that is partly reserved. The container
 * environment is assembled on its own, with policy actions applied after the caller's variables.
 */
#include "modules/staging/args_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::staging {

namespace {

// The words Record<ArgSource>::bind accepts. kOther has no word here: it is the result for a word
// not in the table.
constexpr std::array<std::pair<ArgSource, std::string_view>, 7> kSourceWords = {{
    {ArgSource::kModelHfRepo, "model.hfRepo"},
    {ArgSource::kModelLocalFile, "model.localFile"},
    {ArgSource::kRuntimePort, "runtime.port"},
    {ArgSource::kGpuCount, "gpu.count"},
    {ArgSource::kRecipeParams, "recipe.params"},
    {ArgSource::kFixed, "fixed"},
    {ArgSource::kDefault, "default"},
}};

constexpr std::array<std::string_view, 2> kVramFlags = {"--gpu-memory-utilization",
                                                        "--mem-fraction-static"};

bool is_vram_flag(std::string_view arg) {
  return std::ranges::find(kVramFlags, arg) != kVramFlags.end();
}

// Null counts as absent everywhere in the map.
std::optional<json::Value> present(const json::Value* value) {
  // Just null is treated as absent; false, 0 and an empty string are values and are passed on.
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

// Resolves one map entry; nullopt means the entry contributes neither an argument nor a variable.
std::optional<json::Value> entry_value(const std::string& key, const ArgMapping& mapping,
                                       const RecipeParams& params, const LaunchFacts& facts) {
  switch (mapping.source) {
    case ArgSource::kModelHfRepo:
      return json::Value(facts.hf_repo);
    case ArgSource::kModelLocalFile:
      if (!facts.model_local_file) return std::nullopt;
      return json::Value(*facts.model_local_file);
    case ArgSource::kRuntimePort:
      return json::Value(facts.port);
    case ArgSource::kGpuCount:
      // A count of 1 emits nothing and leaves the engine without the flag; 2 or more is passed as
      // it is.
      if (facts.gpu_count < 2) return std::nullopt;
      return json::Value(facts.gpu_count);
    case ArgSource::kRecipeParams:
      return present(params.find(key));
    case ArgSource::kFixed:
      return present(mapping.value ? &*mapping.value : nullptr);
    case ArgSource::kDefault:
      // A parameter of the recipe wins over the map's own value, even when it is false. A null or
      // missing parameter falls back to that value, and if this is absent too, nothing is emitted.
      if (auto param = present(params.find(key))) return param;
      return present(mapping.value ? &*mapping.value : nullptr);
    case ArgSource::kOther:
      return std::nullopt;
  }
  return std::nullopt;
}

// Takes the text line by line, skipping blank lines and lines that start with "#" after trimming.
// The text "--a 1\n# note\n--b" adds "--a", "1" and "--b". Words are split at whitespace alone, so
// quotes do not hold words together, and a "#" later in a line is ordinary text.
void append_fixed_args(std::vector<std::string>& args, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = util::trim_unicode(text.substr(0, end));
    // Without a newline `end` is npos: the line above took the whole rest, and the text is emptied
    // here so that the loop ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    for (std::string& word : util::split_unicode_whitespace(line)) args.push_back(std::move(word));
  }
}

}  // namespace

std::string missing_args_map_message(const std::optional<std::string>& engine_name) {
  return fmt::format("Engine \"{}\" is missing args_map configuration.", engine_name.value_or(""));
}

// The map is accepted whole or not at all: absent text, broken JSON, a value that is not an
// object, a repeated key and an entry that does not bind all give the same message.
std::expected<ArgsMap, std::string> read_args_map(const std::optional<std::string>& text,
                                                  const std::optional<std::string>& engine_name) {
  auto missing = [&] { return std::unexpected(missing_args_map_message(engine_name)); };
  if (!text) return missing();
  auto parsed = json::parse(*text);
  if (!parsed) return missing();
  const json::Value::Object* members = parsed->if_object();
  // A repeated key would put two entries for one parameter into the map, so such a text is refused
  // and neither entry is preferred.
  if (members == nullptr || json::find_repeated_key(*parsed) != nullptr) return missing();
  ArgsMap map;
  map.reserve(members->size());
  for (const json::Member& member : *members) {
    auto mapping = json::bind<ArgMapping>(member.value);
    if (!mapping) return missing();
    // Entries keep the order of the JSON members, which is the order in which build_engine_args
    // emits them.
    map.emplace_back(member.key, std::move(*mapping));
  }
  return map;
}

bool args_map_uses(const ArgsMap& map, ArgSource source) {
  return std::ranges::any_of(map, [&](const auto& entry) { return entry.second.source == source; });
}

// Walks the map in order and sends each resolved value to the environment or the argument list.
// Fixed arguments follow after the mapped ones.
EngineArgs build_engine_args(const ArgsMap& map, const RecipeParams& params,
                             const LaunchFacts& facts,
                             const std::optional<std::string>& fixed_args) {
  EngineArgs out;
  for (const auto& [key, mapping] : map) {
    std::optional<json::Value> value = entry_value(key, mapping, params, facts);
    if (!value) continue;
    // Tested before the boolean case, so a boolean meant for the environment is written out as
    // "true" or "false". The flag "env:PORT" with the value 8000 gives the variable PORT with
    // "8000"; substr(4) drops the prefix.
    if (mapping.flag.starts_with("env:")) {
      out.env.emplace_back(mapping.flag.substr(4), json_value_arg_text(*value));
    } else if (const bool* flag = value->if_bool()) {
      // A boolean selects a flag and adds no value: true emits the flag, false the negative flag,
      // or nothing when the entry has none.
      if (*flag) {
        out.args.push_back(mapping.flag);
      } else if (mapping.negative_flag) {
        out.args.push_back(*mapping.negative_flag);
      }
    } else {
      // Flag and value are two separate arguments, so a value containing spaces stays one
      // argument.
      out.args.push_back(mapping.flag);
      out.args.push_back(json_value_arg_text(*value));
    }
  }

  nlohmann::ordered_json unmapped = nlohmann::ordered_json::array();
  for (const json::Member& member : params.members) {
    // A null parameter counts as not given, so it deserves no warning.
    if (member.value.is_null()) continue;
    // A parameter counts as mapped when its key is in the map, even if that entry's source does
    // not read parameters.
    const bool mapped =
        std::ranges::any_of(map, [&](const auto& entry) { return entry.first == member.key; });
    if (!mapped) unmapped.push_back(member.key);
  }
  if (!unmapped.empty()) {
    log::warn("args_map", "recipe params without an args_map entry were not emitted",
              {{"params", std::move(unmapped)}});
  }

  if (fixed_args) append_fixed_args(out.args, *fixed_args);
  return out;
}

namespace {

// Spells out NUL characters as the two characters \0, so that an error message can show where they
// are.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Looks for content that would change meaning on the way to the process. A launch passes C
// strings, which end at the first NUL, and variables as "name=value": the name "A=B" with the
// value "c" would read as A holding "B=c". The first problem found is returned.
std::expected<void, std::string> check_engine_args(const EngineArgs& built) {
  for (const auto& [name, value] : built.env) {
    if (name.empty()) {
      return std::unexpected(std::string("an engine environment variable has an empty name"));
    }
    if (name.find('=') != std::string::npos) {
      return std::unexpected(fmt::format(
          "engine environment variable name \"{}\" must not contain \"=\"", shown(name)));
    }
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return std::unexpected(fmt::format(
          "engine environment variable \"{}\" must not contain a NUL character", shown(name)));
    }
  }
  for (const std::string& arg : built.args) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(
          fmt::format("engine argument \"{}\" must not contain a NUL character", shown(arg)));
    }
  }
  return {};
}

std::string json_value_arg_text(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return *value.if_bool() ? "true" : "false";
    case json::Kind::kInt64:
      return std::to_string(*value.as_i64());
    case json::Kind::kUint64:
      return std::to_string(*value.as_u64());
    case json::Kind::kDouble:
      // The reader's float layout, so a whole number keeps its ".0" (2.0 stays "2.0") and a huge
      // one its exponent ("1e21"): the engine sees the number as the controller wrote it.
      return json::format_float(*value.as_f64());
    case json::Kind::kString:
      return *value.if_string();
    // Elements are joined with commas through recursion, so nesting is flattened: [1,[2,"x"],true]
    // becomes "1,2,x,true". An empty array gives an empty string, and a null element the word
    // "null".
    case json::Kind::kArray: {
      std::string out;
      bool first = true;
      for (const json::Value& item : *value.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        out += json_value_arg_text(item);
      }
      return out;
    }
    case json::Kind::kObject:
      // An object's members are not carried over; each object gives this same text.
      return "[object Object]";
  }
  return "null";
}

std::optional<std::string> scale_vram_fraction(std::string_view text, double fraction) {
  double candidate = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, candidate);
  // The whole text must be a number: from_chars takes no leading space or plus sign, and a rest as
  // in "0.9x" is refused here.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // isnormal rules out zero, subnormals, infinity and NaN, which leaves fractions above 0 and up
  // to 1.
  if (!std::isnormal(candidate) || candidate <= 0 || candidate > 1) return std::nullopt;
  // Rounds to three decimals: 0.9 with a fraction of 0.75 gives 0.675.
  const double scaled = std::round(candidate * fraction * 1000) / 1000;
  char buffer[64];
  // The fixed format avoids an exponent, and without a precision to_chars writes the shortest
  // digits that read back as the same number, "0.675" and not "0.67500".
  auto written = std::to_chars(buffer, buffer + sizeof buffer, scaled, std::chars_format::fixed);
  if (written.ec != std::errc()) return std::nullopt;
  return std::string(buffer, written.ptr);
}

// Shrinks the memory share an engine is told to use to what remains beside the reservation. It
// handles "--flag=value" and "--flag value"; a value that scale_vram_fraction refuses is left as
// it was.
void scale_vram_args(std::vector<std::string>& args, const VramClass& vram) {
  const double reserved = vram.reserved_per_gpu_gb;
  const double physical = vram.physical_per_gpu_gb;
  // Written as a negated comparison so that NaN is turned away too.
  if (!(reserved > 0) || !std::isfinite(reserved)) return;
  // A reservation as large as the GPU or larger changes nothing; past this line the fraction lies
  // between 0 and 1.
  if (!std::isnormal(physical) || physical <= 0 || !(reserved < physical)) return;
  // With 24 GB physical and 6 GB reserved, (24 - 6) / 24 gives 0.75.
  const double fraction = (physical - reserved) / physical;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string& arg = args[i];
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      const std::string_view name = std::string_view(arg).substr(0, eq);
      if (!is_vram_flag(name)) continue;
      if (auto scaled = scale_vram_fraction(std::string_view(arg).substr(eq + 1), fraction)) {
        // `name` points into `arg`; the new string is built completely before the assignment
        // replaces the text it refers to.
        arg = fmt::format("{}={}", name, *scaled);
      }
    } else if (is_vram_flag(arg) && i + 1 < args.size()) {
      if (auto scaled = scale_vram_fraction(args[i + 1], fraction)) args[i + 1] = *scaled;
      // Steps over the value, scaled or not, so that it is not examined as a flag itself. A flag
      // at the very end has no value and is left alone.
      ++i;
    }
  }
}

std::vector<std::string> build_engine_env(std::string_view cache_path,
                                          std::span<const std::pair<std::string, std::string>> env,
                                          std::span<const EnginePolicyAction> actions,
                                          EngineRuntime runtime,
                                          const std::optional<std::string>& engine_name,
                                          std::string_view docker_image, const VramClass& vram) {
  std::vector<std::string> out;
  out.reserve(env.size() + 5);
  out.push_back(fmt::format("HF_HOME={}", cache_path));
  out.emplace_back("HF_HUB_OFFLINE=1");
  out.emplace_back("TRANSFORMERS_OFFLINE=1");
  for (const auto& [name, value] : env) out.push_back(fmt::format("{}={}", name, value));
  // The actions receive the list with the cache settings and the caller's variables already in it.
  // The overhead variable below is appended later, so they do not see it.
  apply_engine_actions(out, actions, runtime, engine_name, docker_image);

  // ASCII lowering is enough: no other character lowers to a letter of "ollama".
  const std::string label =
      fmt::format("{} {}", util::to_lower_ascii(engine_name.value_or("")), docker_image);
  const double reserved = vram.reserved_per_gpu_gb;
  if (reserved > 0 && label.find("ollama") != std::string::npos) {
    // Converts the reservation to bytes with 1024-based units: 2 becomes 2147483648.
    const double bytes = reserved * 1024.0 * 1024.0 * 1024.0;
    // An overhead beyond any 64-bit byte count (an infinite or absurd reservation) would wrap
    // in llround; leaving the variable out keeps the engine's own default instead.
    if (bytes < 0x1p63) out.push_back(fmt::format("OLLAMA_GPU_OVERHEAD={}", std::llround(bytes)));
  }
  return out;
}

}  // namespace velmora::staging

namespace velmora::json {

// Accepts the word as a string or as the key of a one-member object. An unknown word is no error
// but gives kOther, for which entry_value emits nothing, so one unfamiliar source does not make
// read_args_map refuse the whole map.
std::expected<staging::ArgSource, BindError> Record<staging::ArgSource>::bind(const Value& value) {
  std::string word;
  if (const Value::Object* members = value.if_object()) {
    // The word may also come as the one key of an object ({"gpu.count": null}); what the key
    // holds says nothing more.
    if (members->size() != 1) {
      return std::unexpected(detail::invalid_type(value, "a source word"));
    }
    word = members->front().key;
  } else if (auto status = detail::read_string(value, word); !status) {
    return std::unexpected(std::move(status.error()));
  }
  for (const auto& [source, text] : staging::kSourceWords) {
    if (word == text) return source;
  }
  return staging::ArgSource::kOther;
}

}  // namespace velmora::json
