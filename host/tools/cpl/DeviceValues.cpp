/*
 * Copies a device's readings one by one into a plain value; no lock is taken here, so they belong
 * together only under the caller's lock.
 */
#include "DeviceValues.h"

#include "VeskRegisters.h"

namespace cpl {

DeviceValues DeviceValues::of(const ytar::vesk::device& device) {
    DeviceValues v;
    v.guid = device.guid();
    const std::string nickname = device.cached_nickname();
    v.nickname = juce::String::fromUTF8(nickname.data(), int(nickname.size()));
    v.state = device.state();
    v.locked = device.locked();
    v.inputLocks = device.input_locks();
    v.rate = device.sample_rate();
    return v;
}

}  // namespace cpl
