// The "led" module: the controller's door to the lighting of the node's GPU boards
// ("cmd:host_led", "cmd:host_led_refresh") and the lighting record of "cmd:host_status".
#pragma once

#include <memory>

#include "module/host.hpp"
#include "module.hpp"

namespace velmora::led {

std::unique_ptr<core::Module> make_led_module(core::ModuleHost& host);

}  // namespace velmora::led
