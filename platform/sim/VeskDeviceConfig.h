// What a simulated Vesk interface is: identity, register contents, clock
// behaviour and the faults it shows. A device file describes one of these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FwDevice.h"
#include "FwTypes.h"
#include "VeskEap.h"
#include "VeskGuid.h"
#include "VeskIsoch.h"
#include "VeskLoader.h"
#include "VeskRegisters.h"

namespace platform::sim {

enum class FaultOp { Read, Write, Lock, Any };

// Requests of kind op that touch [offset, offset + length) of the register
// block answer `response` (NoResponse: the requester times out).
struct VeskFailure {
    FaultOp op = FaultOp::Read;
    uint32_t offset = 0;  // bytes from the register base
    uint32_t length = 4;
    FwResponse response = FwResponse::DataError;
    uint32_t count = 0;  // how many requests fail; 0: all of them
};

// The counts a lying device reports in one entry's fields in place of
// those it streams.
struct VeskEntryReport {
    std::optional<uint32_t> audioChannels;
    std::optional<uint32_t> midiPorts;
};

// Values a lying device reports in place of the true ones; the true layout
// (what reads can reach) and what the device streams are unchanged.
struct VeskReportOverrides {
    std::optional<std::array<uint32_t, 10>> sectionTable;
    std::optional<uint32_t> globalQuadlets;
    std::optional<uint32_t> txCount;
    std::optional<uint32_t> txEntryQuadlets;
    std::optional<uint32_t> rxCount;
    std::optional<uint32_t> rxEntryQuadlets;
    std::vector<VeskEntryReport> txEntries;  // by entry, at most one per true entry
    std::vector<VeskEntryReport> rxEntries;
};

struct VeskFaults {
    uint64_t requestDelayNs = 0;  // time a request travels to the device
    std::vector<VeskFailure> failures;
    // GLOBAL_OWNER as the device joins the bus: another host got there first.
    // It is freed at the next reset unless that host holds (re-takes) it.
    std::optional<uint64_t> foreignOwner;
    bool foreignOwnerKeptAtReset = false;
    bool neverAccept = false;              // clock writes are never accepted
    bool neverLock = false;                // accepted selections never lock
    VeskReportOverrides report;
};

struct VeskClockConfig {
    uint32_t caps = 0;  // GLOBAL_CLOCK_CAPS; also what the device accepts
    std::vector<std::string> syncNames;
    uint32_t word = 0;    // GLOBAL_CLOCK_SOURCE_AND_RATE at power-up
    bool locked = true;   // locked to that selection at power-up
    uint64_t acceptDelayNs = 0;
    uint64_t lockDelayNs = 0;
};

// What an entry streams, as its fields report it; the channel count need
// not match the names. Both counts are bounded by what a stream carries
// (kMaxBlockQuadlets, kMaxMidiPorts); a device that reports more lies
// through VeskReportOverrides.
struct VeskEntry {
    uint32_t audioChannels = 0;
    uint32_t midiPorts = 0;
    std::vector<std::string> names;
    uint32_t isochChannel = 0xFFFFFFFF;  // host-written; power-up value
    uint32_t speed = 2;                  // transmitters: TX_SPEED at power-up (S400)
    uint32_t sequenceStart = 0;          // receivers: RX_SEQUENCE_START at power-up
};

struct VeskSection {
    uint32_t entryQuadlets = vesk::kEntryMinQuadlets;  // more than the fields: padding
    std::vector<VeskEntry> entries;
};

// A transmitter entry that plays, channel by channel, the audio a receiver
// entry received: frame f carries what was presented at frame f - delay.
struct VeskLoopback {
    uint32_t receiver = 0;
    uint32_t transmitter = 0;
    uint32_t delayFrames = 0;
};

// How the interface streams.
struct VeskStreamConfig {
    double ppm = 0;            // the sample clock's offset from its nominal rate
    uint32_t sytJitterNs = 0;  // each SYT moves by up to this either way
    // After a transmitter starts, its packets stay empty this long, as an
    // interface's converters settle.
    uint64_t startDelayNs = 10000000;
    std::vector<VeskLoopback> loopbacks;  // one at most per transmitter
};

// A flash image as the loader lists it.
struct VeskLoaderImage {
    std::string name;  // at most 16 characters
    uint32_t flashAddress = 0;
    uint32_t memoryAddress = 0;
    uint32_t entryPoint = 0;
    uint32_t length = 0;
    uint32_t versionMajor = 0;
    uint32_t versionMinor = 0;
    uint32_t appInfoLastWord = 0;
    std::string text1;  // at most 64 characters each
    std::string text2;
};

// How one loader operation runs: it ends latency after its start, showing
// the progress words in turn at even steps on the way, and answers `error`
// in place of its result when that is not 0. A stuck operation never clears
// its execute bit.
struct VeskLoaderScript {
    uint64_t latencyNs = 1000000;
    std::vector<uint32_t> progress;
    uint32_t error = 0;
    bool stuck = false;
};

// The loader's flash: erased (0xFF) at first, or as a kept store left it.
// A kept store lives in the machine root under the device's GUID, so that a
// restarted host finds what was flashed.
struct VeskFlashConfig {
    uint32_t size = 0x200000;  // bytes, whole sectors
    bool keep = false;
};

// What the checksum operation answers: the sum of the uploaded bytes, or of
// their little-endian words in 1024-byte chunks (a chunk's last bytes that do
// not fill a word not summed).
enum class VeskChecksum { Bytes, Words };

struct VeskLoaderConfig {
    // With 0, creating an image under a name the flash holds fails; any
    // other word lets the new image replace the old.
    uint32_t capabilities = 0;
    std::vector<VeskLoaderImage> images;
    uint32_t sdkVersion = 0;
    uint32_t appVersion = 0;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    std::string appText1;
    std::string appText2;
    uint32_t appLastWord = 0;
    std::string runningVendorHex;  // at most 8 characters
    uint64_t bootNs = 500000000;   // away from the bus after a reset
    // Scripts by operation code; codes not listed run the default script.
    std::vector<std::pair<uint32_t, VeskLoaderScript>> scripts;
    VeskFlashConfig flash;
    // The image the device boots: after a reset, an image of this name whose
    // bytes hold application info gives the running version and application
    // info in place of the values above.
    std::string runImage = "vesk";
    VeskChecksum checksum = VeskChecksum::Bytes;
    // Fault: this byte of every upload is stored with its bits flipped.
    std::optional<uint32_t> corruptUploadByte;
};

// One rate range's configuration in the extended application protocol
// block: its routes and its stream descriptions (each zero-filled to
// EAP_STREAM_DESC_QUADLETS).
struct VeskEapRange {
    std::vector<uint32_t> routes;
    std::vector<std::vector<uint32_t>> txStreams;
    std::vector<std::vector<uint32_t>> rxStreams;
};

// A quadlet of the block, bytes from its start, that a lying device shows in
// place of what its layout put there; the true layout is unchanged.
struct VeskEapLie {
    uint32_t offset = 0;
    uint32_t value = 0;
};

// The extended application protocol block. Its sections lie back to back
// after the section table, sized from these numbers.
struct VeskEapConfig {
    uint32_t capabilityQuadlets = vesk::EAP_CAPABILITY_QUADLETS;
    uint32_t maxRoutes = 32;
    uint32_t mixerInputs = 18;
    uint32_t mixerOutputs = 16;
    uint32_t maxTxStreams = 2;
    uint32_t maxRxStreams = 2;
    uint32_t standAloneQuadlets = 5;
    uint32_t appSpaceQuadlets = 0;  // 0: no application space, eight pairs
    uint64_t commandDelayNs = 1000000;  // until a command's execute bit clears
    bool stuck = false;                 // the execute bit never clears
    std::vector<uint32_t> mixer;        // coefficients row by output; the rest 0
    uint32_t saturation = 0;
    std::vector<uint32_t> peaks;        // 12-bit levels by route; the rest 0
    std::vector<uint32_t> standAlone;
    std::vector<uint32_t> appSpace;
    std::vector<VeskEapRange> ranges;   // low, middle, high; missing ones empty
    std::vector<VeskEapLie> lies;
};

struct VeskDeviceConfig {
    UnitInfo unit;
    std::string nickname;  // 64 characters fill the field without a NUL
    uint32_t globalQuadlets = vesk::GLOBAL_SECTION_QUADLETS;
    uint32_t extendedStatus = 0;
    VeskClockConfig clock;
    VeskSection transmitters;
    VeskSection receivers;
    VeskFaults faults;
    VeskStreamConfig stream;
    VeskLoaderConfig loader;
    std::optional<VeskEapConfig> eap;  // none: an ordinary device
};

// Limits of the true layout (lies go through VeskReportOverrides).
constexpr uint32_t kMinGlobalQuadlets = 2;  // the owner octlet
constexpr uint32_t kMaxGlobalQuadlets = 256;
constexpr uint32_t kMaxEntryQuadlets = 1024;
constexpr size_t kMaxEntries = 16;
// A stream's data block holds a quadlet per channel and, with MIDI, one
// for MIDI; at the lowest rates' eight blocks a packet, the bus carries at
// most this many quadlets a block (the higher rates carry fewer, and an
// entry beyond them sends no data at them). The MIDI quadlet addresses
// eight ports.
constexpr uint32_t kMaxBlockQuadlets =
    (kMaxIsochPayload - vesk::kCipHeaderBytes) / (4 * vesk::dataBlocks(vesk::sytInterval(32000), false));
constexpr uint32_t kMaxMidiPorts = vesk::kAm824MidiPorts;
constexpr size_t kMaxLoaderImages = 16;
constexpr size_t kMaxProgressSteps = 4096;
constexpr uint32_t kFlashSector = 0x1000;
constexpr uint32_t kMaxFlashSize = 64u << 20;
// The block's true layout: a range's routing ends where its streams begin,
// its streams at the next range.
constexpr uint32_t kMaxEapRoutes = (vesk::EAP_RANGE_STRM_CFG_OFFSET - 4) / 4;
constexpr uint32_t kMaxEapStreams =
    (vesk::EAP_RANGE_STRIDE - vesk::EAP_RANGE_STREAMS_OFFSET) / sizeof(vesk::EAP_STREAM_DESC);
constexpr uint32_t kMaxEapStandAloneQuadlets = 64;
constexpr uint32_t kMaxEapAppSpaceQuadlets = 0x10000;
constexpr uint32_t kMaxEapCapabilityQuadlets = 64;

// The default MUV X 16: the vendor, the family the driver drives, its
// product and a serial in the GUID's fields.
constexpr uint32_t kDefaultVendorId = 0x0A11CE;
constexpr uint32_t kMaxSerial = vesk::kGuidSerialMask;
uint64_t veskGuid(uint32_t vendorId, uint32_t serial);
VeskDeviceConfig defaultVeskConfig(uint32_t serial = 1);
// count distinct default devices, serials firstSerial, firstSerial + 1, ...
std::vector<VeskDeviceConfig> defaultVeskConfigs(size_t count, uint32_t firstSerial = 1);

constexpr double kMaxClockOffsetPpm = 1000;
// Keeps an SYT after the start of its packet's cycle at every rate.
constexpr uint32_t kMaxSytJitterNs = 40000;
constexpr uint32_t kMaxLoopbackDelayFrames = 8192;

// Both throw std::invalid_argument naming the field (as the device file
// names it).
void validate(const VeskDeviceConfig& config);
void validate(const VeskLoaderConfig& loader);
// For the given numbers of transmitter and receiver entries.
void validate(const VeskStreamConfig& stream, size_t transmitters, size_t receivers);

// Sample rate of rate index 0-6; 0 for any other.
uint32_t veskRateHz(uint32_t rateIndex);

}  // namespace platform::sim
