#pragma once

#include <cstdint>

// The PNY generations' scales, exposed so that its tests check each against a table.
namespace velmora::led::pny_detail {

std::uint8_t percent_byte(std::uint8_t percent);
std::uint8_t inverted_speed(std::uint8_t speed);
std::uint8_t inverted_speed_value(std::uint8_t speed, std::uint8_t top);

}  // namespace velmora::led::pny_detail
