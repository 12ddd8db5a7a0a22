#include "modules/led/sessions.hpp"
