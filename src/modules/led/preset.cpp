#include "modules/led/preset.hpp"
