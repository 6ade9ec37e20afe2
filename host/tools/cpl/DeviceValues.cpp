#include "DeviceValues.h"

#include "VeskRegisters.h"

namespace cpl {

DeviceValues DeviceValues::of(const ytar::vesk::device& device) {
    const ytar::vesk::device::cache_entry& now = device.m_cache[0];
    DeviceValues v;
    v.guid = now.info.guid64;
    const std::string nickname = device.cached_nickname();
    v.nickname = juce::String::fromUTF8(nickname.data(), int(nickname.size()));
    v.state = now.info.state;
    v.locked = (now.clock.status & ::vesk::GLOBAL_STATUS_LOCKED) != 0;
    v.inputLocks = now.clock.extendedStatus & ~::vesk::kExtStatusSlipMask;
    v.rate = now.clock.sampleRate;
    return v;
}

}  // namespace cpl
