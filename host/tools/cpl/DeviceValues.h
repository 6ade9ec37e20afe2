// What the device panel shows of a device, read through its readers in one
// go: the caller holds the global lock.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

#include "ytar_vesk_pal.h"

namespace cpl {

struct DeviceValues {
    uint64_t guid = 0;
    juce::String nickname;  // empty before the device's first fetch
    uint32_t state = ytar::vesk::DEVICE_STATE_REMOVED;  // no device
    bool locked = false;    // the clock's lock bit
    uint32_t inputLocks = 0;  // lock bit per input, low 16 bits
    uint32_t rate = 0;        // measured sample rate in Hz

    static DeviceValues of(const ytar::vesk::device& device);
};

}  // namespace cpl
