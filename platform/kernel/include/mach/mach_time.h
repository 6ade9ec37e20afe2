// Uptime in absolute-time units (nanoseconds here).
#pragma once

#include <cstdint>

extern "C" uint64_t mach_absolute_time();
