#include "modules/led/effect.hpp"
