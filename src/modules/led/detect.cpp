#include "modules/led/detect.hpp"
