#include "support/i2c_sim.hpp"
