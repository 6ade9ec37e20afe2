// The extended application protocol block of a Vesk interface whose firmware
// offers it: a second register block at EAP_BLOCK of the register space.
// Shared by the device-access library and the bus simulator: this header is
// the one definition of it.
//
// Section offsets and sizes count quadlets from the block's start; the
// constants named *_OFFSET below are bytes. Quadlets travel as every
// register does (VeskRegisters.h); the records are host-order quadlets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

constexpr uint32_t EAP_BLOCK = 0x200000;
// The register space ends where an offset would reach into the address's
// high bits (kRegisterAddressLow | offset).
constexpr uint64_t EAP_REGISTER_SPACE_END = 0x20000000;

// The section table: nine {offset, size} pairs.
enum EAP_SECTION : uint32_t {
    EAP_CAPABILITIES = 0,
    EAP_COMMAND = 1,
    EAP_MIXER = 2,
    EAP_PEAKS = 3,
    EAP_NEW_ROUTING = 4,
    EAP_NEW_STREAM_CONFIG = 5,
    EAP_CURRENT_CONFIG = 6,
    EAP_STAND_ALONE = 7,
    EAP_APP_SPACE = 8,
};
constexpr uint32_t EAP_SECTIONS = 9;
constexpr uint32_t EAP_SECTION_TABLE_QUADLETS = 2 * EAP_SECTIONS;
// A device without an application space has 0 in the word of its pair's
// offset and a table of eight pairs.
constexpr uint32_t EAP_APP_SPACE_PAIR_OFFSET = 8 * EAP_APP_SPACE;
constexpr uint32_t EAP_SHORT_TABLE_QUADLETS = EAP_SECTION_TABLE_QUADLETS - 2;

struct EAP_SECTION_PAIR {
    uint32_t offset;
    uint32_t size;
};

// Capabilities: the library reads the first four quadlets.
constexpr uint32_t EAP_CAPABILITY_QUADLETS = 4;
constexpr uint32_t EAP_CAP_ROUTER = 0;
constexpr uint32_t EAP_CAP_MIXER = 1;
constexpr uint32_t EAP_CAP_GENERAL = 2;

constexpr uint32_t eapMaxRoutes(uint32_t router) { return router >> 16; }
constexpr uint32_t eapMixerInputs(uint32_t mixer) { return mixer >> 16 & 0xFF; }
constexpr uint32_t eapMixerOutputs(uint32_t mixer) { return mixer >> 24; }
constexpr uint32_t eapMaxTxStreams(uint32_t general) { return general >> 4 & 0xF; }
constexpr uint32_t eapMaxRxStreams(uint32_t general) { return general >> 8 & 0xF; }
constexpr uint32_t eapRouterCaps(uint32_t maxRoutes) { return maxRoutes << 16; }
constexpr uint32_t eapMixerCaps(uint32_t inputs, uint32_t outputs) {
    return (outputs & 0xFF) << 24 | (inputs & 0xFF) << 16;
}
constexpr uint32_t eapGeneralCaps(uint32_t maxTx, uint32_t maxRx) {
    return (maxRx & 0xF) << 8 | (maxTx & 0xF) << 4;
}

// The command register, quadlet 0 of the command section.
constexpr uint32_t EAP_CMD_EXECUTE = 0x80000000u;
constexpr uint32_t EAP_CMD_OPCODE_MASK = 0xFFFF;
constexpr uint32_t EAP_CMD_RANGE_SHIFT = 16;
constexpr uint32_t EAP_CMD_RANGE_LOW = 1u << 16;
constexpr uint32_t EAP_CMD_RANGE_MID = 1u << 17;
constexpr uint32_t EAP_CMD_RANGE_HIGH = 1u << 18;
constexpr uint32_t EAP_CMD_RANGES = EAP_CMD_RANGE_LOW | EAP_CMD_RANGE_MID | EAP_CMD_RANGE_HIGH;
constexpr uint32_t EAP_OP_LOAD_ROUTING = 1;
constexpr uint32_t EAP_OP_LOAD_ROUTING_AND_STREAMS = 3;
constexpr uint32_t EAP_OP_STORE_FLASH = 5;
constexpr uint32_t kEAP_CMD_TIMEOUT = 400;  // ms, before and after the command is written

// Mixer: saturation flags, then the coefficients row by output.
constexpr uint32_t EAP_MIXER_SATURATION = 0;
constexpr uint32_t EAP_MIXER_MAX_COEFFS = 288;
constexpr uint64_t eapMixerCoeffQuadlet(uint32_t input, uint32_t output, uint32_t inputs) {
    return 1 + uint64_t(output) * inputs + input;
}

// Peaks: a quadlet per route, its level in bits 16-27.
constexpr uint32_t eapPeakLevel(uint32_t quadlet) { return quadlet >> 16 & 0xFFF; }

// The rate ranges a load applies to and the current configuration keeps.
constexpr uint32_t EAP_RANGES = 3;

constexpr uint32_t EAP_MAX_NEW_ROUTES = 256;
struct EAP_NEW_ROUTER {
    uint32_t numRoutes;
    uint32_t routes[EAP_MAX_NEW_ROUTES];
};

constexpr uint32_t EAP_STREAM_DESC_QUADLETS = 67;
constexpr uint32_t EAP_MAX_TX_STREAMS = 2;
constexpr uint32_t EAP_MAX_RX_STREAMS = 4;
constexpr uint32_t EAP_MAX_STREAMS = EAP_MAX_TX_STREAMS + EAP_MAX_RX_STREAMS;
struct EAP_STREAM_DESC {
    uint32_t quadlets[EAP_STREAM_DESC_QUADLETS];
};
// Transmit streams first.
struct EAP_NEW_STRM_CFG {
    uint32_t numTx;
    uint32_t numRx;
    EAP_STREAM_DESC streams[EAP_MAX_STREAMS];
};
constexpr uint32_t EAP_STRM_CFG_HEADER = 8;
constexpr uint64_t eapStrmCfgBytes(uint64_t tx, uint64_t rx) {
    return EAP_STRM_CFG_HEADER + (tx + rx) * sizeof(EAP_STREAM_DESC);
}

// Current configuration: one per range, EAP_RANGE_STRIDE bytes apart, each
// a routing (count and routes) and a stream configuration.
constexpr uint32_t EAP_RANGE_STRIDE = 0x2000;
constexpr uint32_t EAP_RANGE_ROUTING_OFFSET = 0x0000;
constexpr uint32_t EAP_RANGE_STRM_CFG_OFFSET = 0x1000;
constexpr uint32_t EAP_RANGE_STREAMS_OFFSET = EAP_RANGE_STRM_CFG_OFFSET + EAP_STRM_CFG_HEADER;
constexpr uint32_t EAP_CURRENT_CONFIG_QUADLETS = EAP_RANGES * EAP_RANGE_STRIDE / 4;
constexpr uint32_t EAP_MAX_CURRENT_ROUTES = 770;
constexpr uint32_t EAP_CURRENT_ROUTING_QUADLETS = EAP_MAX_CURRENT_ROUTES + 1;

// Stand-alone configuration: what the device uses without a host.
enum EAP_STAND_ALONE_ITEM : uint32_t {
    EAP_STDA_CLOCK_SOURCE = 0,
    EAP_STDA_AES = 1,
    EAP_STDA_ADAT = 2,
    EAP_STDA_WORD_CLOCK = 3,
    EAP_STDA_INTERNAL = 4,
};
constexpr uint32_t EAP_STAND_ALONE_MAX_QUADLETS = 16;

static_assert(sizeof(EAP_SECTION_PAIR) == 8, "section pair");
static_assert(EAP_APP_SPACE_PAIR_OFFSET == 0x40 && 8 * EAP_STAND_ALONE == 0x38 &&
                  8 * EAP_CURRENT_CONFIG == 0x30 && 8 * EAP_COMMAND == 0x08,
              "section table");
static_assert(sizeof(EAP_NEW_ROUTER) == 257 * 4, "EAP_NEW_ROUTER");
static_assert(sizeof(EAP_STREAM_DESC) == 268, "stream description");
static_assert(offsetof(EAP_NEW_STRM_CFG, streams) == EAP_STRM_CFG_HEADER &&
                  sizeof(EAP_NEW_STRM_CFG) == eapStrmCfgBytes(EAP_MAX_TX_STREAMS, EAP_MAX_RX_STREAMS),
              "EAP_NEW_STRM_CFG");
static_assert(4 * EAP_CURRENT_ROUTING_QUADLETS <= EAP_RANGE_STRM_CFG_OFFSET &&
                  EAP_RANGE_STREAMS_OFFSET + EAP_MAX_STREAMS * sizeof(EAP_STREAM_DESC) <= EAP_RANGE_STRIDE,
              "a range's routing and streams fit it");
static_assert(eapMixerCaps(18, 16) == 0x10120000u && eapMixerInputs(0x10120000u) == 18 &&
                  eapMixerOutputs(0x10120000u) == 16 && eapGeneralCaps(2, 4) == 0x420u &&
                  eapMaxTxStreams(0x420u) == 2 && eapMaxRxStreams(0x420u) == 4,
              "capability words");
static_assert(eapPeakLevel(0xF123FFFFu) == 0x123u, "peak level");

}  // namespace vesk
