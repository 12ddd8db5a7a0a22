#include "support/fake_sysfs.hpp"
