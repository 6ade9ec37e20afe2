#include "VeskRegisterImage.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {
namespace {

using namespace vesk;

// Zeroes the rest of the field after a short text. A text of `bytes` characters or more is cut and
// leaves no NUL, which is why VeskRegisterImage::text also stops at the field's length.
void putText(uint32_t* quadlets, size_t bytes, const std::string& text) {
    for (size_t i = 0; i < bytes; ++i) setTextChar(quadlets, i, i < text.size() ? text[i] : '\0');
}

std::vector<uint32_t> nameList(const std::vector<std::string>& names) {
    std::vector<uint32_t> quadlets(NAME_LIST_SIZE / 4);
    writeNameList(quadlets.data(), NAME_LIST_SIZE, names);
    return quadlets;
}

uint32_t sectionBytes(const VeskSection& section) {
    return TX_ENTRIES + uint32_t(section.entries.size()) * 4 * section.entryQuadlets;
}

}  // namespace

// Each base is the end of the section before it, so the order of these assignments matters. The
// configuration counts in quadlets, the layout in bytes.
VeskLayout VeskLayout::of(const VeskDeviceConfig& c) {
    VeskLayout l;
    l.globalBase = SECTION_OFFSETS_SIZE;
    l.globalBytes = 4 * c.globalQuadlets;
    l.txBase = l.globalBase + l.globalBytes;
    l.txEntryBytes = 4 * c.transmitters.entryQuadlets;
    l.txCount = uint32_t(c.transmitters.entries.size());
    l.rxBase = l.txBase + sectionBytes(c.transmitters);
    l.rxEntryBytes = 4 * c.receivers.entryQuadlets;
    l.rxCount = uint32_t(c.receivers.entries.size());
    l.totalBytes = l.rxBase + sectionBytes(c.receivers);
    return l;
}

VeskRegisterImage::VeskRegisterImage(const VeskDeviceConfig& config)
    : layout_(VeskLayout::of(config)), bytes_(layout_.totalBytes, 0) {
    buildTable(config);
    buildGlobal(config);
    buildSection(config, true);
    buildSection(config, false);
}

// Offsets and sizes are given to the host in quadlets, hence the divisions by 4; a section of 568
// bytes is reported as 142. The last two offset and size pairs are zero.
void VeskRegisterImage::buildTable(const VeskDeviceConfig& config) {
    const VeskReportOverrides& report = config.faults.report;
    std::vector<uint32_t> table = {
        layout_.globalBase / 4,
        report.globalQuadlets.value_or(config.globalQuadlets),
        layout_.txBase / 4,
        sectionBytes(config.transmitters) / 4,
        layout_.rxBase / 4,
        sectionBytes(config.receivers) / 4,
        0, 0, 0, 0,
    };
    // This override replaces the whole table, including an overridden global size. The sections
    // themselves stay where layout_ puts them.
    if (report.sectionTable) table.assign(report.sectionTable->begin(), report.sectionTable->end());
    putQuadlets(SECTION_OFFSETS, table);
}

// The full 90-quadlet layout is built first; a shorter section keeps only its
// head, as a device with a smaller section would have it.
void VeskRegisterImage::buildGlobal(const VeskDeviceConfig& config) {
    std::vector<uint32_t> g(std::max(config.globalQuadlets, GLOBAL_SECTION_QUADLETS), 0);
    uint64_t owner = config.faults.foreignOwner.value_or(kOwnerNone);
    g[GLOBAL_OWNER / 4] = uint32_t(owner >> 32);
    g[GLOBAL_OWNER / 4 + 1] = uint32_t(owner);
    putText(&g[GLOBAL_NICKNAME / 4], GLOBAL_NICKNAME_SIZE, config.nickname);
    const VeskClockConfig& clock = config.clock;
    g[GLOBAL_CLOCK_SOURCE_AND_RATE / 4] = clock.word;
    g[GLOBAL_STATUS / 4] = clock.locked ? GLOBAL_STATUS_LOCKED : 0;
    g[GLOBAL_EXTENDED_STATUS / 4] = config.extendedStatus;
    g[GLOBAL_SAMPLERATE / 4] = clock.locked ? veskRateHz(clockRateIndex(clock.word)) : 0;
    g[GLOBAL_CLOCK_CAPS / 4] = clock.caps;
    std::vector<uint32_t> names = nameList(clock.syncNames);
    std::copy(names.begin(), names.end(), g.begin() + GLOBAL_SYNC_NAMES / 4);
    g.resize(config.globalQuadlets);
    putQuadlets(layout_.globalBase, g);
}

// The section's head and entries, with what a lying device reports in place
// of its true counts.
void VeskRegisterImage::buildSection(const VeskDeviceConfig& config, bool transmitter) {
    const VeskSection& section = transmitter ? config.transmitters : config.receivers;
    const VeskReportOverrides& report = config.faults.report;
    const uint32_t base = transmitter ? layout_.txBase : layout_.rxBase;
    const auto& count = transmitter ? report.txCount : report.rxCount;
    const auto& entryQuadlets = transmitter ? report.txEntryQuadlets : report.rxEntryQuadlets;
    const auto& lies = transmitter ? report.txEntries : report.rxEntries;
    putQuadlets(base, {count.value_or(uint32_t(section.entries.size())),
                       entryQuadlets.value_or(section.entryQuadlets)});
    for (uint32_t i = 0; i < section.entries.size(); ++i) {
        VeskEntry e = section.entries[i];
        if (i < lies.size()) {
            e.audioChannels = lies[i].audioChannels.value_or(e.audioChannels);
            e.midiPorts = lies[i].midiPorts.value_or(e.midiPorts);
        }
        putEntry(base + entryOffset(i, section.entryQuadlets), e, 4 * section.entryQuadlets, transmitter);
    }
}

void VeskRegisterImage::putEntry(uint32_t at, const VeskEntry& e, uint32_t entryBytes, bool transmitter) {
    if (transmitter) {
        putQuadlets(at, {e.isochChannel, e.audioChannels, e.midiPorts, e.speed});
    } else {
        putQuadlets(at, {e.isochChannel, e.sequenceStart, e.audioChannels, e.midiPorts});
    }
    uint32_t names = at + 4 * kEntryFieldQuadlets;
    putQuadlets(names, nameList(e.names));
    uint32_t padding = (entryBytes - 4 * kEntryMinQuadlets) / 4;
    putQuadlets(names + NAME_LIST_SIZE, std::vector<uint32_t>(padding, kPadding));
}

void VeskRegisterImage::putQuadlets(uint32_t offset, const std::vector<uint32_t>& quadlets) {
    for (size_t i = 0; i < quadlets.size(); ++i) setQuadlet(offset + 4 * uint32_t(i), quadlets[i]);
}

void VeskRegisterImage::read(uint32_t offset, uint8_t* out, uint32_t length) const {
    std::memcpy(out, bytes_.data() + offset, length);
}

// Copies without asking hostWritable, so the permission check is a separate step for the caller.
void VeskRegisterImage::write(uint32_t offset, const uint8_t* in, uint32_t length) {
    std::memcpy(bytes_.data() + offset, in, length);
}

uint32_t VeskRegisterImage::quadlet(uint32_t offset) const { return loadBE32(&bytes_[offset]); }

void VeskRegisterImage::setQuadlet(uint32_t offset, uint32_t value) {
    storeBE32(&bytes_[offset], value);
}

// The whole field must fit: in a 360-byte section a quadlet at 356 exists and one at 360 does not.
bool VeskRegisterImage::hasGlobal(uint32_t field, uint32_t width) const {
    return field + width <= layout_.globalBytes;
}

uint32_t VeskRegisterImage::global(uint32_t field) const {
    return hasGlobal(field) ? quadlet(layout_.globalBase + field) : 0;
}

void VeskRegisterImage::setGlobal(uint32_t field, uint32_t value) {
    if (hasGlobal(field)) setQuadlet(layout_.globalBase + field, value);
}

// Reads eight bytes without a hasGlobal check, so the global section has to be long enough to hold
// the owner.
uint64_t VeskRegisterImage::owner() const { return loadBE64(&bytes_[ownerOffset()]); }

void VeskRegisterImage::setOwner(uint64_t value) { storeBE64(&bytes_[ownerOffset()], value); }

// `bytes` must be a multiple of 4, since whole quadlets are loaded and then taken apart character
// by character.
std::string VeskRegisterImage::text(uint32_t offset, uint32_t bytes) const {
    std::vector<uint32_t> quadlets(bytes / 4);
    for (size_t i = 0; i < quadlets.size(); ++i) quadlets[i] = quadlet(offset + 4 * uint32_t(i));
    std::string s;
    for (size_t i = 0; i < bytes; ++i) {
        char c = textChar(quadlets.data(), i);
        if (c == '\0') break;
        s += c;
    }
    return s;
}

// Takes the offset of a quadlet's first byte: apart from the nickname range, fields are matched by
// exact offset. An offset in the global section is decided there and never reaches the entry
// checks.
bool VeskRegisterImage::hostWritable(uint32_t offset) const {
    if (offset >= layout_.globalBase && offset < layout_.globalBase + layout_.globalBytes) {
        uint32_t f = offset - layout_.globalBase;
        bool nickname = f >= GLOBAL_NICKNAME && f < GLOBAL_NICKNAME + GLOBAL_NICKNAME_SIZE;
        return nickname || f == GLOBAL_CLOCK_SOURCE_AND_RATE || f == GLOBAL_ENABLE;
    }
    return entryFieldWritable(offset, layout_.txBase, layout_.txEntryBytes, layout_.txCount,
                              TX_ISOCH_CHANNEL, TX_SPEED) ||
           entryFieldWritable(offset, layout_.rxBase, layout_.rxEntryBytes, layout_.rxCount,
                              RX_ISOCH_CHANNEL, RX_SEQUENCE_START);
}

// Splits the offset into entry index and field. With 280-byte entries, 284 bytes past the first
// entry's start is field 4 of entry 1. The offset just past the last entry gives index `count` and
// is refused.
bool VeskRegisterImage::entryFieldWritable(uint32_t offset, uint32_t base, uint32_t entryBytes,
                                           uint32_t count, uint32_t fieldA,
                                           uint32_t fieldB) const {
    // Tested before the subtraction, which would wrap for a smaller offset.
    if (offset < base + TX_ENTRIES) return false;
    uint32_t rel = offset - base - TX_ENTRIES;
    if (rel / entryBytes >= count) return false;
    uint32_t field = rel % entryBytes;
    return field == fieldA || field == fieldB;
}

}  // namespace platform::sim
