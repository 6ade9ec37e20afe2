/*
 * Derives the CIP and data block layout of one stream from the rate index and its config entry,
 * and tells from that layout whether data packets can flow at all.
 */
#include "VeskStreamFormat.h"

#include "IsochTypes.h"
#include "VeskCip.h"

namespace platform::sim {

uint32_t VeskStreamFormat::dataPacketBytes() const { return vesk::packetBytes(blocks(), dbs()); }

bool VeskStreamFormat::canCarryData() const {
    // The channel bound comes first: dbs() doubles the audio quadlets at high rates, so a huge
    // count could wrap to a small DBS and pass the later tests.
    return rateHz != 0 && audioChannels <= vesk::kCipDbsMask && dbs() != 0 && dbs() <= vesk::kCipDbsMask &&
           dataPacketBytes() <= kMaxIsochPayload;
}

uint32_t veskSytInterval(uint32_t rateHz) { return vesk::sytInterval(rateHz); }

VeskStreamFormat veskStreamFormat(uint32_t rateIndex, const VeskEntry& entry, uint8_t sourceId) {
    VeskStreamFormat f;
    f.sourceId = sourceId & vesk::kCipSidMask;
    f.rateHz = veskRateHz(rateIndex);
    f.highRate = vesk::highRateLayout(f.rateHz);
    // Codes follow the rate index; 176.4 and 192 kHz send those of 88.2 and 96 kHz.
    f.fdf = f.rateHz == 0 ? kNoDataFdf : uint8_t(f.highRate ? rateIndex - 2 : rateIndex);
    f.audioChannels = entry.audioChannels;
    f.midi = entry.midiPorts != 0;
    f.sytInterval = veskSytInterval(f.rateHz);
    return f;
}

}  // namespace platform::sim
