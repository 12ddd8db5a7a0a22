#include "modules/led/persist.hpp"
