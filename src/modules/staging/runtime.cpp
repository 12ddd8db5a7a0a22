#include "modules/staging/runtime.hpp"
