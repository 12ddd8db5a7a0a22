#include "modules/led/module.hpp"
