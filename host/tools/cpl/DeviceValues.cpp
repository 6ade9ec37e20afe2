#include "DeviceValues.h"

#include <cstring>

namespace cpl {

juce::String nicknameText(const char* field, size_t bytes) {
    if (bytes >= 4 && std::memcmp(field, "\xFF\xFF\xFF\xFF", 4) == 0) return {};
    return juce::String::fromUTF8(field, int(::strnlen(field, bytes)));
}

DeviceValues DeviceValues::of(const ytar::vesk::device& device) {
    const ytar::vesk::device::cache_entry& now = device.m_cache[0];
    DeviceValues v;
    v.guid = now.info.guid64;
    v.nickname = nicknameText(now.info.nickname, sizeof now.info.nickname);
    v.state = now.info.state;
    v.locked = (now.clock.status & 1) != 0;
    v.inputLocks = now.clock.extendedStatus & 0xFFFF;
    v.rate = now.clock.sampleRate;
    return v;
}

}  // namespace cpl
