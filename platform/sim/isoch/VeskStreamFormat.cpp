#include "VeskStreamFormat.h"

#include "IsochTypes.h"
#include "VeskCip.h"

namespace platform::sim {
namespace {

constexpr uint32_t kHighRateAbove = 96000;

}  // namespace

uint32_t VeskStreamFormat::dataPacketBytes() const { return kCipHeaderBytes + blocks() * dbs() * 4; }

bool VeskStreamFormat::canCarryData() const {
    return rateHz != 0 && audioChannels <= 0xFF && dbs() != 0 && dbs() <= 0xFF &&
           dataPacketBytes() <= kMaxIsochPayload;
}

uint32_t veskSytInterval(uint32_t rateHz) {
    if (rateHz == 0) return 0;
    return rateHz <= 48000 ? 8 : rateHz <= kHighRateAbove ? 16 : 32;
}

VeskStreamFormat veskStreamFormat(uint32_t rateIndex, const VeskEntry& entry, uint8_t sourceId) {
    VeskStreamFormat f;
    f.sourceId = sourceId & 0x3F;
    f.rateHz = veskRateHz(rateIndex);
    f.highRate = f.rateHz > kHighRateAbove;
    // Codes follow the rate index; 176.4 and 192 kHz send those of 88.2 and 96 kHz.
    f.fdf = f.rateHz == 0 ? kNoDataFdf : uint8_t(f.highRate ? rateIndex - 2 : rateIndex);
    f.audioChannels = entry.audioChannels;
    f.midi = entry.midiPorts != 0;
    f.sytInterval = veskSytInterval(f.rateHz);
    return f;
}

}  // namespace platform::sim
