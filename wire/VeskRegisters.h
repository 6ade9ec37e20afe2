// The register block that every Vesk-family interface exposes at
// 0xFFFF_E000_0000 of its node. Shared by the driver, the device-access
// library and the bus simulator: this header is the one definition of it.
//
// Offsets are bytes from the base unless named *_QUADLETS. Every quadlet is
// big-endian on the bus; hosts swap each quadlet, text areas included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

constexpr uint16_t kRegisterAddressHigh = 0xFFFF;
constexpr uint32_t kRegisterAddressLow = 0xE0000000;
constexpr uint64_t kRegisterBase = 0xFFFFE0000000ull;

// SECTION_OFFSETS: five {offset, size} pairs, in quadlets.
constexpr uint32_t SECTION_OFFSETS = 0x00;
constexpr uint32_t SECTION_OFFSETS_SIZE = 40;
constexpr uint32_t SECTION_GLOBAL_OFFSET = 0x00;
constexpr uint32_t SECTION_GLOBAL_SIZE = 0x04;
constexpr uint32_t SECTION_TX_OFFSET = 0x08;
constexpr uint32_t SECTION_TX_SIZE = 0x0C;
constexpr uint32_t SECTION_RX_OFFSET = 0x10;
constexpr uint32_t SECTION_RX_SIZE = 0x14;
constexpr uint32_t SECTION_LIBRARY_READ_SIZE = 24;  // the library reads six quadlets

// Global section, relative to its start.
constexpr uint32_t GLOBAL_OWNER = 0x00;  // octlet
constexpr uint32_t GLOBAL_OWNER_SIZE = 8;
constexpr uint32_t GLOBAL_NICKNAME = 0x0C;
constexpr uint32_t GLOBAL_NICKNAME_SIZE = 64;
constexpr uint32_t GLOBAL_CLOCK_SOURCE_AND_RATE = 0x4C;
constexpr uint32_t GLOBAL_ENABLE = 0x50;
constexpr uint32_t GLOBAL_STATUS = 0x54;
constexpr uint32_t GLOBAL_EXTENDED_STATUS = 0x58;
constexpr uint32_t GLOBAL_SAMPLERATE = 0x5C;
constexpr uint32_t GLOBAL_CLOCK_CAPS = 0x64;
constexpr uint32_t GLOBAL_SYNC_NAMES = 0x68;
constexpr uint32_t GLOBAL_SECTION_SIZE = 0x168;  // 360 bytes
constexpr uint32_t GLOBAL_SECTION_QUADLETS = GLOBAL_SECTION_SIZE / 4;
// The library reads caps and names only from a section at least this long.
constexpr uint32_t GLOBAL_CAPS_MIN_QUADLETS = 26;

constexpr uint64_t kOwnerNone = 0xFFFF000000000000ull;
constexpr uint32_t GLOBAL_STATUS_LOCKED = 0x1;
constexpr uint32_t kClockRateShift = 8;
constexpr uint32_t kClockRateMask = 0xFF00;
constexpr uint32_t kClockSourceMask = 0x00FF;
constexpr uint32_t kClockCapsRateMask = 0x7F;
constexpr uint32_t kClockCapsSourceShift = 16;
constexpr uint32_t kClockCapsSourceMask = 0x1FFF;
constexpr uint32_t kExtStatusLockMask = 0x3FF;  // AES 1-4, ADAT, TDIF, ARX 1-4
constexpr uint32_t kExtStatusSlipMask = 0xFFFF0000;

inline constexpr uint32_t clockWord(uint32_t rateIndex, uint32_t source) {
    return rateIndex << kClockRateShift | source;
}
inline constexpr uint32_t clockRateIndex(uint32_t word) { return (word & kClockRateMask) >> kClockRateShift; }
inline constexpr uint32_t clockSource(uint32_t word) { return word & kClockSourceMask; }

// The owner: the node and the address its notifications go to.
inline constexpr uint64_t ownerValue(uint16_t nodeId, uint16_t addressHigh, uint32_t addressLow) {
    return uint64_t(nodeId) << 48 | uint64_t(addressHigh) << 32 | addressLow;
}
inline constexpr uint16_t ownerNode(uint64_t owner) { return uint16_t(owner >> 48); }
inline constexpr uint16_t ownerAddressHigh(uint64_t owner) { return uint16_t(owner >> 32); }
inline constexpr uint32_t ownerAddressLow(uint64_t owner) { return uint32_t(owner); }

// Transmitter section (the device's transmitters; the host's inputs).
constexpr uint32_t TX_COUNT = 0x00;
constexpr uint32_t TX_ENTRY_SIZE = 0x04;
constexpr uint32_t TX_ENTRIES = 0x08;
constexpr uint32_t TX_ISOCH_CHANNEL = 0x00;
constexpr uint32_t TX_AUDIO_CHANNELS = 0x04;
constexpr uint32_t TX_MIDI_PORTS = 0x08;
constexpr uint32_t TX_SPEED = 0x0C;
constexpr uint32_t TX_CHANNEL_NAMES = 0x10;

// Receiver section (the device's receivers; the host's outputs).
constexpr uint32_t RX_COUNT = 0x00;
constexpr uint32_t RX_ENTRY_SIZE = 0x04;
constexpr uint32_t RX_ENTRIES = 0x08;
constexpr uint32_t RX_ISOCH_CHANNEL = 0x00;
constexpr uint32_t RX_SEQUENCE_START = 0x04;
constexpr uint32_t RX_AUDIO_CHANNELS = 0x08;
constexpr uint32_t RX_MIDI_PORTS = 0x0C;
constexpr uint32_t RX_CHANNEL_NAMES = 0x10;

// What a host keeps of the sections: the first kKeptTxEntries transmitter
// and kKeptRxEntries receiver entries, and the first kKeptEntryChannels
// channels of an entry. The driver's slot has room for these, and the
// library reads as many.
constexpr uint32_t kKeptTxEntries = 2;
constexpr uint32_t kKeptRxEntries = 4;
constexpr uint32_t kKeptEntryChannels = 16;

// Entry fields before the name list, in quadlets; an entry may be larger.
constexpr uint32_t kEntryFieldQuadlets = 4;
constexpr uint32_t kEntryMinQuadlets = kEntryFieldQuadlets + 64;
// The library reads at most an entry's first 70 quadlets (280 bytes).
constexpr uint32_t ENTRY_LIBRARY_READ_QUADLETS = 70;
constexpr uint32_t NAME_LIST_SIZE = 256;
constexpr char kNameSeparator = '\\';

// Byte offset of entry i of a transmitter or receiver section.
inline constexpr uint32_t entryOffset(uint32_t i, uint32_t entrySizeQuadlets) {
    return TX_ENTRIES + 4 * i * entrySizeQuadlets;
}

// Notification quadlet bits, host order.
constexpr uint32_t NOTIFY_RX_CONFIG_CHANGED = 0x00000001;
constexpr uint32_t NOTIFY_TX_CONFIG_CHANGED = 0x00000002;
constexpr uint32_t NOTIFY_LOCK_CHANGED = 0x00000010;
constexpr uint32_t NOTIFY_CLOCK_SELECT_ACCEPTED = 0x00000020;
constexpr uint32_t NOTIFY_CLOCK_GROUP = 0x00000070;
constexpr uint32_t NOTIFY_USER_BITS = 0xFFFF0000;

// Text areas: character i is byte (i mod 4) of quadlet i div 4, counted from
// the least significant end of the quadlet's host-order value. On a
// little-endian host the host-order bytes are therefore in reading order.
inline char textChar(const uint32_t* quadlets, size_t i) {
    return static_cast<char>((quadlets[i / 4] >> (8 * (i % 4))) & 0xFF);
}
inline void setTextChar(uint32_t* quadlets, size_t i, char c) {
    uint32_t shift = 8 * (i % 4);
    quadlets[i / 4] = (quadlets[i / 4] & ~(0xFFu << shift)) | (uint32_t(uint8_t(c)) << shift);
}

// One name of a list as NameListWalker::next() found it.
struct ListedName {
    size_t length;  // its characters up to the backslash, or to the field's end
    bool ended;     // by a backslash; false: the field ran out first
    bool holdsNul;  // a NUL among its characters
};

// Walks a name list (host-order quadlets, `bytes` long) name by name,
// without allocating. A device's list is outside input: nothing here reads
// past `bytes`, and a name is cut to fit where it is copied.
class NameListWalker {
public:
    NameListWalker(const uint32_t* quadlets, size_t bytes) : quadlets_(quadlets), bytes_(bytes) {}

    // Copies the next name's first size - 1 characters and a NUL to name
    // (nothing when size is 0). False once the field is used up.
    bool next(char* name, size_t size, ListedName* found) {
        if (at_ >= bytes_) return false;
        ListedName n = {0, false, false};
        for (; at_ < bytes_; ++at_) {
            const char c = textChar(quadlets_, at_);
            if (c == kNameSeparator) {
                n.ended = true;
                ++at_;
                break;
            }
            if (c == '\0') n.holdsNul = true;
            if (n.length + 1 < size) name[n.length] = c;
            ++n.length;
        }
        if (size) name[n.length < size ? n.length : size - 1] = '\0';
        *found = n;
        return true;
    }

private:
    const uint32_t* quadlets_;
    size_t bytes_;
    size_t at_ = 0;
};

// Writes names as a list, without allocating: the field cleared, each name
// followed by a backslash, then one more backslash. A name that would not
// fit ends the list.
class NameListWriter {
public:
    NameListWriter(uint32_t* quadlets, size_t bytes) : quadlets_(quadlets), bytes_(bytes) {
        for (size_t i = 0; i < bytes; ++i) setTextChar(quadlets, i, 0);
    }
    // False when the name did not fit; nothing is added after that.
    bool add(const char* name, size_t length) {
        if (full_ || at_ + length + 2 > bytes_) {
            full_ = true;
            return false;
        }
        for (size_t i = 0; i < length; ++i) setTextChar(quadlets_, at_++, name[i]);
        setTextChar(quadlets_, at_++, kNameSeparator);
        return true;
    }
    void finish() {
        if (at_ < bytes_) setTextChar(quadlets_, at_, kNameSeparator);
    }

private:
    uint32_t* quadlets_;
    size_t bytes_;
    size_t at_ = 0;
    bool full_ = false;
};

// The names of a list: at most maxNames, each cut to maxLength characters.
// It ends at the empty name, at a NUL, or at the end of the field; a name
// the field ends in is left out.
inline std::vector<std::string> readNameList(const uint32_t* quadlets, size_t bytes, size_t maxNames,
                                             size_t maxLength) {
    std::vector<std::string> names;
    std::string name(maxLength + 1, '\0');
    NameListWalker walker(quadlets, bytes);
    ListedName found;
    while (names.size() < maxNames && walker.next(&name[0], name.size(), &found)) {
        if (found.holdsNul || !found.ended || found.length == 0) break;
        names.emplace_back(name.c_str(), found.length < maxLength ? found.length : maxLength);
    }
    return names;
}

inline void writeNameList(uint32_t* quadlets, size_t bytes, const std::vector<std::string>& names) {
    NameListWriter writer(quadlets, bytes);
    for (const auto& name : names)
        if (!writer.add(name.data(), name.size())) break;
    writer.finish();
}

}  // namespace vesk
