// Interposes open/open64/openat and ioctl for "/dev/i2c-N".
