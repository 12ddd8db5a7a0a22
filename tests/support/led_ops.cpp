/*
 * Runs one JSON-described operation on a lighting controller and turns the outcome into one JSON
 * text. The helpers that read arguments throw on malformed input, while failures of the controller
 * travel as LedResult values; the outer function joins both paths into the same answer shape.
 * Arguments are converted before the controller is called, so a malformed one never leads to a
 * call. No state is kept here between operations.
 */
#include "support/led_ops.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "modules/led/rgb.hpp"
#include "util/binder.hpp"

namespace velmora::testing {
namespace {

using led::Bytes;
using led::LedResult;
using led::Rgb;
using led::RgbController;
using Json = nlohmann::ordered_json;

// The exact size check refuses a fourth component instead of dropping it, and keeps the at() calls
// below in range.
Rgb led_op_color(const Json& value) {
  if (!value.is_array() || value.size() != 3) throw std::invalid_argument("a colour is [r,g,b]");
  return Rgb{value.at(0).get<std::uint8_t>(), value.at(1).get<std::uint8_t>(),
             value.at(2).get<std::uint8_t>()};
}

// Writes the high nibble first, so 0xa5 becomes "a5". led_op_bytes reads the same form back.
std::string led_op_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (auto b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xf]);
  }
  return text;
}

// Reverses led_op_hex, but takes upper-case digits too. Empty text gives no bytes.
Bytes led_op_bytes(std::string_view hex) {
  // An even length also keeps the two-character window of the loop inside the view.
  if (hex.size() % 2 != 0) throw std::invalid_argument("hex has an odd length");
  Bytes bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::uint8_t byte = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    // from_chars reports success once it has read one digit: "1g" yields 1 and stops early.
    // Comparing the end pointer is what refuses such a pair.
    if (ec != std::errc() || end != hex.data() + i + 2) {
      throw std::invalid_argument("hex holds a non-hexadecimal digit");
    }
    bytes.push_back(byte);
  }
  return bytes;
}

// Fills the parameters and derives the form from which keys are present, not from their values:
// "speed":0 still counts as a given speed. Only "mode" is required; missing "colors" mean an empty
// list.
led::EffectParams led_op_effect(const Json& op) {
  using led::Direction;
  using led::EffectForm;
  led::EffectParams params;
  params.mode = op.at("mode").get<std::string>();
  for (const auto& color : op.value("colors", Json::array()))
    params.colors.push_back(led_op_color(color));
  const bool speed = op.contains("speed");
  const bool brightness = op.contains("brightness");
  const bool direction = op.contains("direction");
  if (speed) params.speed = op.at("speed").get<std::uint8_t>();
  if (brightness) params.brightness = op.at("brightness").get<std::uint8_t>();
  if (direction) {
    const auto text = op.at("direction").get<std::string>();
    if (text != "left" && text != "right")
      throw std::invalid_argument("direction is left or right");
    params.direction = text == "right" ? Direction::right : Direction::left;
  }
  // Larger combinations must be tested first, or speed with brightness would end as speed alone.
  // Only the form with all three names the side; with speed and "right" the form is
  // speed_direction and the side stands in params.direction alone.
  if (speed && brightness && direction) {
    params.form = params.direction == Direction::right ? EffectForm::speed_brightness_right
                                                       : EffectForm::speed_brightness_left;
  } else if (speed && brightness) {
    params.form = EffectForm::speed_brightness;
  } else if (speed && direction) {
    params.form = EffectForm::speed_direction;
  } else if (brightness && direction) {
    params.form = EffectForm::brightness_direction;
  } else if (speed) {
    params.form = EffectForm::speed;
  } else if (brightness) {
    params.form = EffectForm::brightness;
  } else if (direction) {
    params.form = EffectForm::direction;
  } else {
    params.form = EffectForm::none;
  }
  return params;
}

Json led_op_answer(const LedResult<Json>& result) {
  if (!result) return Json{{"ok", false}, {"error", result.error().display()}};
  return Json{{"ok", true}, {"value", *result}};
}

// Gives an operation without a value a JSON null, so that led_op_answer can serve it like the
// others. An error passes through unchanged.
LedResult<Json> led_op_done(const LedResult<>& result) {
  if (!result) return std::unexpected(result.error());
  return Json(nullptr);
}

// Throws when "op" is missing or unknown; a failure reported by the controller is returned as an
// answer instead.
Json led_op_run(RgbController& controller, const Json& op) {
  const auto name = op.at("op").get<std::string>();
  if (name == "info") {
    return led_op_answer(Json{{"id", controller.id()},
                              {"displayName", controller.display_name()},
                              {"zones", controller.zone_count()},
                              {"restore", controller.restore_capability()}});
  }
  if (name == "modes") return led_op_answer(Json(json::to_json(controller.modes())));
  if (name == "set_static_color")
    return led_op_answer(led_op_done(controller.set_static_color(led_op_color(op.at("color")))));
  if (name == "turn_off") return led_op_answer(led_op_done(controller.turn_off()));
  if (name == "snapshot") {
    auto bytes = controller.snapshot();
    if (!bytes) return led_op_answer(std::unexpected(bytes.error()));
    return led_op_answer(Json(led_op_hex(*bytes)));
  }
  if (name == "restore")
    return led_op_answer(
        led_op_done(controller.restore(led_op_bytes(op.at("hex").get<std::string>()))));
  if (name == "apply_effect")
    return led_op_answer(led_op_done(controller.apply_effect(led_op_effect(op))));
  throw std::invalid_argument("unknown op " + name);
}

}  // namespace

// Parsing and dump() both stand inside the try, so invalid JSON, a missing key or text that dump()
// rejects as invalid UTF-8 becomes an answer too, not an exception for the caller.
std::string run_controller_op(led::RgbController& controller, std::string_view line) {
  try {
    return led_op_run(controller, Json::parse(line)).dump();
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", std::string("bad operation: ") + e.what()}}.dump();
  }
}

}  // namespace velmora::testing
