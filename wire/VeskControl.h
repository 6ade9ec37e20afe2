// Records of the driver's control interface, shared by the driver's control
// client and the programs that open it. A wire format: every offset and size
// is binding and checked below. Integers are in host (little-endian) order;
// texts are NUL-terminated within their fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VeskClock.h"
#include "VeskVersion.h"

namespace ytar {
namespace vesk {

// Driver version word: a release, an instrumented and a preliminary bit
// above the fields of every version word (VeskVersion.h).
constexpr uint32_t kDriverVersionRelease = 0x80000000u;
constexpr uint32_t kDriverVersionInstrumented = 0x40000000u;
constexpr uint32_t kDriverVersionPreliminary = 0x20000000u;
constexpr uint32_t kDriverVersionWord = kDriverVersionRelease | ::vesk::versionWord(3, 5, 3, 8786);
constexpr uint32_t kIoctlAPIVersion = 4096;
static_assert(kDriverVersionWord == 0x83532252u, "version word");

constexpr unsigned int kMaxDevices = 5;
constexpr unsigned int kNicknameSize = 64;
constexpr unsigned int kClockSourceNameSize = 256;
constexpr unsigned int kNicknameTableEntries = 32;
constexpr unsigned int kDisabledTableEntries = 32;
constexpr uint64_t kNoDeviceGuid = ~0ull;
constexpr uint32_t kNoDeviceIndex = 0xFFFFFFFFu;

enum DEVICE_STATE : uint32_t {
    DEVICE_STATE_ACTIVE = 1,
    DEVICE_STATE_NO_BUS_RESOURCES = 2,  // the bus refused a channel or bandwidth for its streams
    DEVICE_STATE_NOT_OWNED = 3,
    DEVICE_STATE_DISABLED = 5,
    DEVICE_STATE_FAILED = 6,
    DEVICE_STATE_REMOVED = 7,
    // Never sent by this driver; readers take it as DEVICE_STATE_NOT_OWNED.
    DEVICE_STATE_OWNED_ELSEWHERE = 8,
};

enum BUS_NOTIFICATION : uint32_t {
    BUS_NOTIFICATION_DEVICES_ADDED = 0,
    BUS_NOTIFICATION_DEVICE_REMOVED = 1,
    BUS_NOTIFICATION_BUS_RESET = 2,
    BUS_NOTIFICATION_CONFIG_CHANGED = 3,
    BUS_NOTIFICATION_READY = 4,
    BUS_NOTIFICATION_NOTIFICATIONS_WAITING = 5,
    BUS_NOTIFICATION_COUNT = 6,
};

struct DEVICE_INFO {
    uint64_t guid64;
    char nickname[kNicknameSize];
    uint32_t state;
    uint32_t idx;
    uint8_t reserved[8];
};

struct DEVICE_MIDI_BUFFER {
    static constexpr unsigned int kEntries = 1024;
    uint32_t writeIndex;
    uint32_t readIndex;
    uint32_t pacingCount;
    uint32_t reserved0;
    uint64_t reserved1;
    uint64_t times[kEntries];  // ns of uptime; output rings: 0 = now, 1 = sent
    uint8_t bytes[kEntries];
};

// Shared memory type 0: 80 input rings then 80 output rings, slot * 16 + port.
constexpr unsigned int kMidiPortsPerDevice = 16;
constexpr unsigned int kMidiRingsPerDirection = kMaxDevices * kMidiPortsPerDevice;
constexpr unsigned int kMidiRings = 2 * kMidiRingsPerDirection;
constexpr size_t kMidiSharedMemorySize = size_t(kMidiRings) * 9240;
constexpr uint32_t kMemoryTypeMidi = 0;
constexpr uint32_t kMemoryTypeReadyFlag = 1;

inline constexpr unsigned int midiInputRing(unsigned int slot, unsigned int port) {
    return slot * kMidiPortsPerDevice + port;
}
inline constexpr unsigned int midiOutputRing(unsigned int slot, unsigned int port) {
    return kMidiRingsPerDirection + slot * kMidiPortsPerDevice + port;
}

namespace ioctl {

struct BUS_CONFIG {
    uint64_t master;
    uint32_t reserved0;
    uint32_t clockSource;
    uint32_t rateIndex;
    uint32_t rateCaps;
    uint32_t sourceCaps;
    uint32_t reserved1;
    char names[kNumClockSources][kClockSourceNameSize];
    DEVICE_INFO devices[kMaxDevices];
    uint32_t deviceCount;
    uint32_t txChannels;  // host inputs
    uint32_t rxChannels;  // host outputs
    uint32_t reserved2;
};

struct DEVICE_NICKNAME_ENTRY {
    uint64_t guid;  // 0 = empty
    char nickname[kNicknameSize];
    uint8_t reserved[16];
};

struct DEVICE_NICKNAME_TABLE {
    DEVICE_NICKNAME_ENTRY entries[kNicknameTableEntries];
};

struct DISABLED_DEVICES_TABLE {
    uint64_t guids[kDisabledTableEntries];  // 0 = empty
};

struct BUS_ERROR {
    uint32_t errors[5];
};

struct DEVICE_CLOCK {
    uint32_t sampleRate;
    uint32_t status;
    uint32_t extendedStatus;
    uint32_t slotIndex;
    int32_t receiving[2];
};

struct NOTIFICATION_QUADLETS {
    uint32_t words[kMaxDevices];
};

struct VENDOR_VERSION_STR {
    char text[128];
};

struct DEVICE_NICKNAME {
    uint32_t slotIndex;
    uint32_t deviceCount;
    DEVICE_INFO devices[kMaxDevices];
    char nickname[kNicknameSize];
};

struct DEVICE_MIDI_INFO {
    uint32_t reserved;
    uint32_t deviceCount;
    DEVICE_INFO devices[kMaxDevices];
    uint32_t outputPorts[kMaxDevices];  // receiver entries: host MIDI outputs
    uint32_t inputPorts[kMaxDevices];   // transmitter entries: host MIDI inputs
};

struct BUS_STREAMING_PARAMS {
    uint8_t data[24];
};

struct DEVICE_SET_STATE {
    uint32_t state;  // 5 disables, anything else enables
    uint32_t slotIndex;
};

struct BUS_NOTIFICATION_CALLBACKS {
    uint64_t callbacks[BUS_NOTIFICATION_COUNT];  // 0 = not wanted
    uint64_t refcon;
    uint64_t pointerWidth;  // 64 for a 64-bit client
};

struct MIDI_EVENT_REGISTRATION {
    uint64_t callback;
    uint64_t refcon;
    uint64_t pointerWidth;
};

struct ASYNC_ACCESS {
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kMinRequestSize = 20;
    uint32_t addressHigh;  // low 16 bits used
    uint32_t addressLow;
    uint32_t length;  // bytes, whole quadlets
    uint32_t slotIndex;
    uint32_t data[1];  // `length` bytes follow the header
};

}  // namespace ioctl

// ---------------------------------------------------------------------------
// Selectors of the control interface, in order: number, name, input record,
// output record. `void` stands for no record; ASYNC_ACCESS is of any size
// from ASYNC_ACCESS::kMinRequestSize on. Selector 0, the version query,
// goes through V: it carries one or two scalar outputs and no records, and
// is answered before the dispatch table; the others go through X.
#define YTAR_VESK_CONTROL_SELECTORS(V, X)                                        \
    V(0, Version, void, void)                                                   \
    X(1, GetVendorVersionStr, void, ioctl::VENDOR_VERSION_STR)                  \
    X(2, RegisterClient, ioctl::BUS_NOTIFICATION_CALLBACKS, void)               \
    X(3, GetConfigInfo, void, ioctl::BUS_CONFIG)                                \
    X(4, SetConfigInfo, ioctl::BUS_CONFIG, void)                                \
    X(5, GetOpMode, void, uint32_t)                                             \
    X(6, SetOpMode, uint32_t, void)                                             \
    X(7, GetNicknameTable, void, ioctl::DEVICE_NICKNAME_TABLE)                  \
    X(8, SetNicknameTable, ioctl::DEVICE_NICKNAME_TABLE, void)                  \
    X(9, GetDisabledDevicesTable, void, ioctl::DISABLED_DEVICES_TABLE)          \
    X(10, SetDisabledDevicesTable, ioctl::DISABLED_DEVICES_TABLE, void)         \
    X(11, GetAudioErrorCount, void, ioctl::BUS_ERROR)                           \
    X(12, ClearAudioErrorCount, void, void)                                     \
    X(13, GetBusControllerIdForDevice, uint32_t, uint64_t)                      \
    X(14, GetCurrentClockParam, uint32_t, ioctl::DEVICE_CLOCK)                  \
    X(15, SetNickName, ioctl::DEVICE_NICKNAME, ioctl::DEVICE_NICKNAME)          \
    X(16, GetNotificationQuadlets, void, ioctl::NOTIFICATION_QUADLETS)          \
    X(17, SetDeviceState, ioctl::DEVICE_SET_STATE, void)                        \
    X(18, AsyncRead, ioctl::ASYNC_ACCESS, ioctl::ASYNC_ACCESS)                  \
    X(19, AsyncWrite, ioctl::ASYNC_ACCESS, void)                                \
    X(20, GetMIDIInfo, void, ioctl::DEVICE_MIDI_INFO)                           \
    X(21, SetMIDIDataReceivedEvent, ioctl::MIDI_EVENT_REGISTRATION, void)       \
    X(22, SetStreamingParams, ioctl::BUS_STREAMING_PARAMS, void)

enum CONTROL_SELECTOR : uint32_t {
#define YTAR_VESK_SELECTOR_NAME(number, name, input, output) kSelector##name = number,
    YTAR_VESK_CONTROL_SELECTORS(YTAR_VESK_SELECTOR_NAME, YTAR_VESK_SELECTOR_NAME)
#undef YTAR_VESK_SELECTOR_NAME
};
constexpr uint32_t kSelectorCount = 23;

// Record sizes of the selectors, in bytes: 0 for none, kAnyRecordSize for
// a record of variable size.
constexpr uint32_t kAnyRecordSize = 0xFFFFFFFF;

template <class Record>
struct RecordSize {
    static constexpr uint32_t value = sizeof(Record);
};
template <>
struct RecordSize<void> {
    static constexpr uint32_t value = 0;
};
template <>
struct RecordSize<ioctl::ASYNC_ACCESS> {
    static constexpr uint32_t value = kAnyRecordSize;
};

struct SELECTOR_RECORDS {
    uint32_t number;
    uint32_t inputSize;
    uint32_t outputSize;
};

constexpr SELECTOR_RECORDS kSelectorRecords[kSelectorCount] = {
#define YTAR_VESK_SELECTOR_RECORDS(number, name, input, output) \
    {number, RecordSize<input>::value, RecordSize<output>::value},
    YTAR_VESK_CONTROL_SELECTORS(YTAR_VESK_SELECTOR_RECORDS, YTAR_VESK_SELECTOR_RECORDS)
#undef YTAR_VESK_SELECTOR_RECORDS
};

constexpr bool selectorsInOrder() {
    for (uint32_t i = 0; i < kSelectorCount; ++i)
        if (kSelectorRecords[i].number != i) return false;
    return true;
}
static_assert(selectorsInOrder(), "the selectors are listed once each, in order");
static_assert(kSelectorSetStreamingParams + 1 == kSelectorCount, "23 selectors");


// The layout is binding: check every size and the offsets the peers rely on.
static_assert(sizeof(DEVICE_INFO) == 88, "DEVICE_INFO");
static_assert(offsetof(DEVICE_INFO, nickname) == 8 && offsetof(DEVICE_INFO, state) == 72 &&
                  offsetof(DEVICE_INFO, idx) == 76 && offsetof(DEVICE_INFO, reserved) == 80,
              "DEVICE_INFO fields");
static_assert(sizeof(DEVICE_MIDI_BUFFER) == 9240, "DEVICE_MIDI_BUFFER");
static_assert(offsetof(DEVICE_MIDI_BUFFER, pacingCount) == 8 &&
                  offsetof(DEVICE_MIDI_BUFFER, times) == 24 &&
                  offsetof(DEVICE_MIDI_BUFFER, bytes) == 8216,
              "DEVICE_MIDI_BUFFER fields");
static_assert(kMidiSharedMemorySize == 1478400, "MIDI shared memory");

namespace ioctl {
static_assert(sizeof(BUS_CONFIG) == 3816, "BUS_CONFIG");
static_assert(offsetof(BUS_CONFIG, clockSource) == 12 && offsetof(BUS_CONFIG, rateIndex) == 16 &&
                  offsetof(BUS_CONFIG, rateCaps) == 20 && offsetof(BUS_CONFIG, sourceCaps) == 24 &&
                  offsetof(BUS_CONFIG, names) == 32 && offsetof(BUS_CONFIG, devices) == 3360 &&
                  offsetof(BUS_CONFIG, deviceCount) == 3800 &&
                  offsetof(BUS_CONFIG, txChannels) == 3804 &&
                  offsetof(BUS_CONFIG, rxChannels) == 3808,
              "BUS_CONFIG fields");
static_assert(sizeof(DEVICE_NICKNAME_ENTRY) == 88 && sizeof(DEVICE_NICKNAME_TABLE) == 2816,
              "DEVICE_NICKNAME_TABLE");
static_assert(sizeof(DISABLED_DEVICES_TABLE) == 256, "DISABLED_DEVICES_TABLE");
static_assert(sizeof(BUS_ERROR) == 20, "BUS_ERROR");
static_assert(sizeof(DEVICE_CLOCK) == 24 && offsetof(DEVICE_CLOCK, slotIndex) == 12 &&
                  offsetof(DEVICE_CLOCK, receiving) == 16,
              "DEVICE_CLOCK");
static_assert(sizeof(NOTIFICATION_QUADLETS) == 20, "NOTIFICATION_QUADLETS");
static_assert(sizeof(VENDOR_VERSION_STR) == 128, "VENDOR_VERSION_STR");
static_assert(sizeof(DEVICE_NICKNAME) == 512 && offsetof(DEVICE_NICKNAME, deviceCount) == 4 &&
                  offsetof(DEVICE_NICKNAME, devices) == 8 &&
                  offsetof(DEVICE_NICKNAME, nickname) == 448,
              "DEVICE_NICKNAME");
static_assert(sizeof(DEVICE_MIDI_INFO) == 488 && offsetof(DEVICE_MIDI_INFO, devices) == 8 &&
                  offsetof(DEVICE_MIDI_INFO, outputPorts) == 448 &&
                  offsetof(DEVICE_MIDI_INFO, inputPorts) == 468,
              "DEVICE_MIDI_INFO");
static_assert(sizeof(BUS_STREAMING_PARAMS) == 24, "BUS_STREAMING_PARAMS");
static_assert(sizeof(DEVICE_SET_STATE) == 8, "DEVICE_SET_STATE");
static_assert(sizeof(BUS_NOTIFICATION_CALLBACKS) == 64 &&
                  offsetof(BUS_NOTIFICATION_CALLBACKS, refcon) == 48 &&
                  offsetof(BUS_NOTIFICATION_CALLBACKS, pointerWidth) == 56,
              "BUS_NOTIFICATION_CALLBACKS");
static_assert(sizeof(MIDI_EVENT_REGISTRATION) == 24, "MIDI_EVENT_REGISTRATION");
static_assert(offsetof(ASYNC_ACCESS, data) == ASYNC_ACCESS::kHeaderSize, "ASYNC_ACCESS");
}  // namespace ioctl

}  // namespace vesk
}  // namespace ytar
