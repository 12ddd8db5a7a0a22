// A temporary sysfs tree of PCI functions and I2C adapters for the lighting code's tests.
#pragma once
