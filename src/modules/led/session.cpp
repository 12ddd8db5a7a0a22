#include "modules/led/session.hpp"
