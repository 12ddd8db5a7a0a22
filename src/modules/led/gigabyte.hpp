#pragma once

#include <cstdint>

// The Gigabyte generations' scales, exposed so that its tests check each against a table.
namespace velmora::led::gigabyte_detail {

std::uint8_t fusion2_speed_value(std::uint8_t speed);
std::uint8_t fusion_brightness_value(std::uint8_t brightness);
std::uint8_t blackwell_speed_value(std::uint8_t speed);
std::uint8_t blackwell_brightness_value(std::uint8_t brightness);
std::uint8_t fusion1_speed_value(std::uint8_t speed);

}  // namespace velmora::led::gigabyte_detail
