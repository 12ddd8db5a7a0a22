// One JSON operation on an RGB controller, as the transcript program reads them on its standard
// input and the in-process tests replay them, so both drive a controller the same way:
//   {"op":"info"}, {"op":"modes"}, {"op":"set_static_color","color":[r,g,b]}, {"op":"turn_off"},
//   {"op":"snapshot"}, {"op":"restore","hex":"..."},
//   {"op":"apply_effect","mode":M,"colors":[[r,g,b],...]} with optional "speed", "brightness" and
//   "direction" ("left"/"right"), whose presence chooses the parameter form.
// The answer is {"ok":true,"value":...} (a snapshot as lower-case hex, null for operations without
// a value) or {"ok":false,"error":"<display text>"}; a malformed operation answers
// {"ok":false,"error":"bad operation: ..."}.
#pragma once

#include <string>
#include <string_view>

namespace velmora::led {
class RgbController;
}

namespace velmora::testing {

// One line in, one compact JSON line out (without the newline).
std::string run_controller_op(led::RgbController& controller, std::string_view line);

}  // namespace velmora::testing
