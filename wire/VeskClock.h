// Rate index, clock source and operation mode: the numbering that the
// register block's clock word and caps (VeskRegisters.h) and the control
// interface's records (VeskControl.h) share, with the per-rate constants of
// the isochronous format and the sources' default names. This header is the
// one definition of them, for the driver, the library, the panel and the
// simulator.
#pragma once

#include <cstdint>

namespace ytar {
namespace vesk {

// As the records carry them; any 32-bit value may arrive, so readers bound
// them. The rate index is also bit i of the rate caps and the FDF
// sampling-frequency code; the source index bit i of the source caps.
enum CLOCK : uint32_t {
    CLOCK_32000 = 0,
    CLOCK_44100 = 1,
    CLOCK_48000 = 2,
    CLOCK_88200 = 3,
    CLOCK_96000 = 4,
    CLOCK_176400 = 5,
    CLOCK_192000 = 6,
    CLOCK_ANY_LO = 7,
    CLOCK_ANY_MID = 8,
    CLOCK_ANY_HI = 9,
};

enum SYNC : uint32_t {
    SYNC_AES1 = 0,
    SYNC_AES2 = 1,
    SYNC_AES3 = 2,
    SYNC_AES4 = 3,
    SYNC_AES_ANY = 4,
    SYNC_ADAT = 5,
    SYNC_TDIF = 6,
    SYNC_WORD_CLOCK = 7,
    SYNC_ARX1 = 8,
    SYNC_ARX2 = 9,
    SYNC_ARX3 = 10,
    SYNC_ARX4 = 11,
    SYNC_INTERNAL = 12,
};

// 0 to OP_MODE_MAX; the driver refuses anything above.
enum OP_MODE : uint32_t {
    OP_MODE_DEFAULT = 3,
    OP_MODE_MAX = 3,
};

constexpr unsigned int kNumRates = 7;  // CLOCK_32000 to CLOCK_192000
constexpr unsigned int kNumClockSources = 13;

// The sources the driver offers: 0-7 and Internal. ARX 1-4 follow a master's
// stream and are never offered.
constexpr uint32_t kOfferedSourceCaps = 0x10FF;

struct RATE_INFO {
    uint32_t rate;  // Hz
    uint32_t sytInterval;
    uint32_t samplesPerFrameNominal;
    uint32_t samplesPerFrameMax;
    uint32_t sytDifference;  // cycle-time offsets per sample
    uint32_t samplesPer1_25s;
};

// Indexed by rate index. The two highest rates keep the offsets of 88200
// and 96000 Hz on purpose.
constexpr RATE_INFO kRates[kNumRates] = {
    {32000, 8, 4, 8, 768, 40000},      {44100, 8, 6, 8, 557, 55125},
    {48000, 8, 6, 8, 512, 60000},      {88200, 16, 12, 16, 278, 110250},
    {96000, 16, 12, 16, 256, 120000},  {176400, 32, 24, 32, 278, 220500},
    {192000, 32, 24, 32, 256, 240000},
};

constexpr const char* kClockSourceNames[kNumClockSources] = {
    "AES 1", "AES 2", "AES 3", "AES 4", "AES Any", "ADAT", "TDIF",
    "Word Clock", "ARX 1", "ARX 2", "ARX 3", "ARX 4", "Internal",
};

// The rate of a rate index in Hz; 0 for an index past the table.
inline constexpr uint32_t rateOfIndex(uint32_t index) { return index < kNumRates ? kRates[index].rate : 0; }

static_assert(CLOCK_192000 + 1 == kNumRates && kRates[CLOCK_48000].rate == 48000 &&
                  kRates[CLOCK_192000].rate == 192000,
              "rate table");
static_assert(SYNC_INTERNAL + 1 == kNumClockSources, "13 clock sources");
static_assert((kOfferedSourceCaps & (1u << SYNC_ARX1 | 1u << SYNC_ARX2 | 1u << SYNC_ARX3 | 1u << SYNC_ARX4)) == 0 &&
                  (kOfferedSourceCaps & 1u << SYNC_INTERNAL) != 0,
              "offered sources");

}  // namespace vesk
}  // namespace ytar
