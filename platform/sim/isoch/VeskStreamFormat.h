// What the CIP header and data blocks of one stream look like at the
// device's current rate, for a transmitter entry or a receiver entry.
// Above 96 kHz a data block carries two frames (the high-rate layout): its
// DBS doubles the audio quadlets and its FDF is the code of half the rate.
#pragma once

#include <cstdint>

#include "VeskDeviceConfig.h"
#include "VeskIsoch.h"

namespace platform::sim {

struct VeskStreamFormat {
    uint8_t sourceId = vesk::kCipSidMask;  // physical ID of the talker
    uint32_t rateHz = 0;      // 0: the rate index names no rate; no data flows
    uint8_t fdf = vesk::kFdfNoData;
    uint32_t audioChannels = 0;
    bool midi = false;
    bool highRate = false;
    uint32_t sytInterval = 0;  // frames per data packet

    uint32_t framesPerBlock() const { return vesk::framesPerBlock(highRate); }
    uint32_t blocks() const { return vesk::dataBlocks(sytInterval, highRate); }  // per data packet
    uint32_t dbs() const { return vesk::dataBlockQuadlets(audioChannels, midi, highRate); }
    uint32_t dataPacketBytes() const;
    // A data packet fits a CIP header's DBS and the largest isochronous payload.
    bool canCarryData() const;
};

VeskStreamFormat veskStreamFormat(uint32_t rateIndex, const VeskEntry& entry, uint8_t sourceId);

// SYT interval of a rate (8, 16 or 32 frames); 0 without a rate.
uint32_t veskSytInterval(uint32_t rateHz);

}  // namespace platform::sim
