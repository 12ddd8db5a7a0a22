#include "util/child.hpp"
