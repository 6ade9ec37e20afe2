/*
 * Builds the default configuration of a simulated Vesk interface and checks configurations, so
 * that a device is not made from one its register block, loader flash or streams could not hold.
 * The default builders fill plain structs from the constants and small helpers at the top and do
 * not validate the result themselves. The validate overloads pass each part to its own check, and
 * each check reports through fail, which throws std::invalid_argument with the path of the
 * offending field. The first problem found therefore ends the whole check. Nothing is kept between
 * calls; the only shared data is constant.
 */
#include "VeskDeviceConfig.h"

#include <cmath>
#include <iterator>
#include <stdexcept>

#include "VeskClock.h"
#include "VeskEapBlock.h"

namespace platform::sim {
namespace {

// Both limits are computed in the header from bus and protocol constants. A change there stops the
// build here, so that the documented numbers cannot silently go stale.
static_assert(kMaxBlockQuadlets == 127 && kMaxMidiPorts == 8, "the counts the device file's key list gives");
// The largest register block the limits allow ends below the loader's window,
// the first of the spaces beside it.
static_assert(vesk::SECTION_OFFSETS_SIZE + 4 * kMaxGlobalQuadlets +
                      2 * (8 + kMaxEntries * 4 * kMaxEntryQuadlets) <= vesk::FL_WINDOW,
              "register block within its space");

// Sources 0-5 and 7-12: no TDIF; ARX 1-4 so that the device can follow a
// master's stream.
constexpr uint32_t kDefaultSources = 0x1FBF;
constexpr uint32_t kDefaultRates = vesk::kClockCapsRateMask;
constexpr uint32_t kDefaultWord = vesk::clockWord(ytar::vesk::CLOCK_48000, ytar::vesk::SYNC_INTERNAL);

// Each default configuration gets its own copy of this list, so a caller may edit its names
// freely.
const std::vector<std::string> kSyncNames(std::begin(ytar::vesk::kClockSourceNames),
                                          std::end(ytar::vesk::kClockSourceNames));

// Numbers from 1, as on a front panel: prefix "Analog In" and count 8 give "Analog In 1" to
// "Analog In 8". A count of 0 gives an empty list.
std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back(prefix + " " + std::to_string(i));
    return names;
}

// The channel count is taken from names before the list is moved out, so the two lines must keep
// this order.
VeskEntry entry(uint32_t midiPorts, std::vector<std::string> names) {
    VeskEntry e;
    e.audioChannels = uint32_t(names.size());
    e.midiPorts = midiPorts;
    e.names = std::move(names);
    return e;
}

// An image of the flash the boot loader keeps for itself: no load address,
// no application in it.
VeskLoaderImage systemImage(const std::string& name, uint32_t flashAddress, uint32_t length) {
    // The fields not set here keep the zeros and empty strings of VeskLoaderImage.
    VeskLoaderImage i;
    i.name = name;
    i.flashAddress = flashAddress;
    i.length = length;
    return i;
}

// The application's image as the panel creates it: at the application
// addresses, with the version and text of the application info it holds.
VeskLoaderImage applicationImage(const std::string& name, uint32_t flashAddress, uint32_t length,
                                 const VeskLoaderConfig& running) {
    // Copies the version and text out of running, so the caller must have filled appVersion and
    // appText1 before the call.
    VeskLoaderImage i = systemImage(name, flashAddress, length);
    i.memoryAddress = 0x30000;
    i.entryPoint = 0x30040;
    i.versionMajor = vesk::versionMajor(running.appVersion);
    i.versionMinor = vesk::versionMinor(running.appVersion);
    i.text1 = running.appText1;
    return i;
}

// Never returns normally. Callers rely on that: they go on to index or multiply with the value
// just tested, without an else branch.
void fail(const std::string& field, const std::string& problem) {
    throw std::invalid_argument(field + ": " + problem);
}

// A name list must fit its field, and no name may end it early.
void checkNames(const std::vector<std::string>& names, const std::string& field) {
    // Each name costs its length and one separator, and the list one more byte to close it: "A"
    // and "BC" need 1 + 2 + 3 = 6 bytes. An empty list still needs 1.
    size_t bytes = 1;  // the closing backslash
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        std::string where = field + "[" + std::to_string(i) + "]";
        // Two separators in a row close the list, so an empty name would hide the names after it.
        if (name.empty()) fail(where, "empty name");
        // A separator inside a name would split it in two and shift the index of each later name.
        if (name.find(vesk::kNameSeparator) != std::string::npos) fail(where, "contains a backslash");
        if (name.find('\0') != std::string::npos) fail(where, "contains a NUL");
        bytes += name.size() + 1;
    }
    if (bytes > vesk::NAME_LIST_SIZE) {
        fail(field, "needs " + std::to_string(bytes) + " bytes, the list holds " +
                        std::to_string(vesk::NAME_LIST_SIZE));
    }
}

// An entry streams no more than a stream carries.
void checkEntry(const VeskEntry& e, const std::string& where) {
    checkNames(e.names, where + ".names");
    if (e.midiPorts > kMaxMidiPorts) {
        fail(where + ".midiPorts", std::to_string(e.midiPorts) + " is more than the " +
                                       std::to_string(kMaxMidiPorts) + " ports a stream carries");
    }
    // MIDI takes one quadlet of the data block however many ports it has, so the limit is 127
    // channels without MIDI and 126 with it.
    const uint32_t most = kMaxBlockQuadlets - (e.midiPorts ? 1 : 0);
    if (e.audioChannels > most) {
        fail(where + ".audioChannels", std::to_string(e.audioChannels) + " is more than the " +
                                           std::to_string(most) + " channels a stream carries" +
                                           (e.midiPorts ? " beside its MIDI" : ""));
    }
}

// The two size limits here are the ones the register block assertion counts on. At their largest,
// 16 entries of 1024 quadlets, a section takes 8 + 16 * 4096 = 65544 bytes.
void checkSection(const VeskSection& section, const std::string& field) {
    if (section.entryQuadlets < vesk::kEntryMinQuadlets || section.entryQuadlets > kMaxEntryQuadlets) {
        fail(field + ".entryQuadlets", "must be " + std::to_string(vesk::kEntryMinQuadlets) + " to " +
                                           std::to_string(kMaxEntryQuadlets));
    }
    if (section.entries.size() > kMaxEntries) {
        fail(field + ".entries", "more than " + std::to_string(kMaxEntries) + " entries");
    }
    for (size_t i = 0; i < section.entries.size(); ++i) {
        checkEntry(section.entries[i], field + ".entries[" + std::to_string(i) + "]");
    }
}

// Reports match entries by position and may stop early; the entries left over have no report. The
// reported counts are not limited, since a lying device may claim more than a stream carries.
void checkEntryReports(const std::vector<VeskEntryReport>& reports, const VeskSection& section,
                       const std::string& field) {
    if (reports.size() > section.entries.size()) {
        fail(field, std::to_string(reports.size()) + " entries, the device has " +
                        std::to_string(section.entries.size()));
    }
}

void checkFailures(const std::vector<VeskFailure>& failures) {
    for (size_t i = 0; i < failures.size(); ++i) {
        const VeskFailure& f = failures[i];
        std::string where = "faults.failures[" + std::to_string(i) + "]";
        // An empty range touches no request, so the rule could never apply.
        if (f.length == 0) fail(where + ".length", "must not be 0");
        // Added in 64 bits, as a 32-bit sum would wrap: offset 0xFFFFFFFC with length 8 would end
        // at 4 and pass. The end itself must fit 32 bits, so length 3 is the most at that offset.
        if (uint64_t(f.offset) + f.length > UINT32_MAX) fail(where, "range past 4 GiB");
        if (f.response == FwResponse::Complete) fail(where + ".response", "a failure cannot complete");
    }
}

// Takes the entry counts, not the entries. With no receivers or no transmitters, every loopback is
// refused, as even index 0 is out of range.
void checkLoopback(const VeskLoopback& loop, const std::string& where, size_t transmitters,
                   size_t receivers) {
    if (loop.receiver >= receivers) fail(where + ".receiver", "no such receiver entry");
    if (loop.transmitter >= transmitters) fail(where + ".transmitter", "no such transmitter entry");
    if (loop.delayFrames > kMaxLoopbackDelayFrames) {
        fail(where + ".delayFrames", "more than " + std::to_string(kMaxLoopbackDelayFrames));
    }
}

// Counts bytes and lets a text of exactly max through, with no room set aside for a closing NUL.
void checkLength(const std::string& text, size_t max, const std::string& field) {
    if (text.size() > max) fail(field, "longer than " + std::to_string(max) + " characters");
}

void checkLoader(const VeskLoaderConfig& loader) {
    if (loader.images.size() > kMaxLoaderImages) {
        fail("loader.images", "more than " + std::to_string(kMaxLoaderImages) + " images");
    }
    for (size_t i = 0; i < loader.images.size(); ++i) {
        const VeskLoaderImage& image = loader.images[i];
        std::string where = "loader.images[" + std::to_string(i) + "]";
        if (image.name.empty()) fail(where + ".name", "empty name");
        checkLength(image.name, vesk::FL_IMAGE_NAME_SIZE, where + ".name");
        checkLength(image.text1, vesk::FL_TEXT_SIZE, where + ".text1");
        checkLength(image.text2, vesk::FL_TEXT_SIZE, where + ".text2");
        // The 64-bit sum keeps a high address from wrapping back into the flash. An image may end
        // exactly at the flash's end, as the default configuration's last one does: 0x1FF000 +
        // 0x1000 = 0x200000.
        if (uint64_t(image.flashAddress) + image.length > loader.flash.size) fail(where, "lies past the flash");
    }
    // The lower bound is what refuses size 0, which the remainder test alone would take as whole
    // sectors.
    if (loader.flash.size < kFlashSector || loader.flash.size > kMaxFlashSize ||
        loader.flash.size % kFlashSector != 0) {
        fail("loader.flash.size", "must be whole sectors of " + std::to_string(kFlashSector) + " bytes, at most " +
                                      std::to_string(kMaxFlashSize));
    }
    checkLength(loader.runImage, vesk::FL_IMAGE_NAME_SIZE, "loader.runImage");
    checkLength(loader.appText1, vesk::FL_TEXT_SIZE, "loader.appText1");
    checkLength(loader.appText2, vesk::FL_TEXT_SIZE, "loader.appText2");
    checkLength(loader.runningVendorHex, 8, "loader.runningVendorHex");
    for (size_t i = 0; i < loader.scripts.size(); ++i) {
        std::string where = "loader.scripts[" + std::to_string(i) + "]";
        if (loader.scripts[i].first > vesk::FL_OP_CODE_MASK) fail(where + ".op", "more than 31 bits");
        if (loader.scripts[i].second.progress.size() > kMaxProgressSteps) {
            fail(where + ".progress", "more than " + std::to_string(kMaxProgressSteps) + " steps");
        }
    }
}

// The value is 64 bits wide so that sizes, sums and products arrive without being cut. A value
// equal to max passes.
void checkAtMost(uint64_t value, uint64_t max, const std::string& field) {
    if (value > max) fail(field, "more than " + std::to_string(max));
}

// The lists may be shorter than the maxima, but not longer, because the block's layout is sized
// from the maxima and not from the lists.
void checkEapRange(const VeskEapRange& range, const VeskEapConfig& eap, const std::string& where) {
    checkAtMost(range.routes.size(), eap.maxRoutes, where + ".routes");
    checkAtMost(range.txStreams.size(), eap.maxTxStreams, where + ".txStreams");
    checkAtMost(range.rxStreams.size(), eap.maxRxStreams, where + ".rxStreams");
    for (const auto* list : {&range.txStreams, &range.rxStreams}) {
        // The address tells which of the two lists this pass is on, so that the error names the
        // right field.
        std::string field = where + (list == &range.txStreams ? ".txStreams" : ".rxStreams");
        for (size_t i = 0; i < list->size(); ++i) {
            checkAtMost((*list)[i].size(), vesk::EAP_STREAM_DESC_QUADLETS, field + "[" + std::to_string(i) + "]");
        }
    }
}

// The order matters: first the declared sizes are limited, then the contents are held against
// those sizes, and only then is the layout computed from them.
void checkEap(const VeskEapConfig& eap) {
    checkAtMost(eap.capabilityQuadlets, kMaxEapCapabilityQuadlets, "eap.capabilityQuadlets");
    checkAtMost(eap.maxRoutes, kMaxEapRoutes, "eap.maxRoutes");
    checkAtMost(eap.mixerInputs, 0xFF, "eap.mixerInputs");
    checkAtMost(eap.mixerOutputs, 0xFF, "eap.mixerOutputs");
    checkAtMost(eap.maxTxStreams, 0xF, "eap.maxTxStreams");
    checkAtMost(eap.maxRxStreams, 0xF, "eap.maxRxStreams");
    // Transmit and receive descriptions share one range's stream area, so 15 of each can pass the
    // two tests above and still be too many together.
    checkAtMost(uint64_t(eap.maxTxStreams) + eap.maxRxStreams, kMaxEapStreams, "eap streams in all");
    checkAtMost(eap.standAloneQuadlets, kMaxEapStandAloneQuadlets, "eap.standAloneQuadlets");
    checkAtMost(eap.appSpaceQuadlets, kMaxEapAppSpaceQuadlets, "eap.appSpaceQuadlets");
    // One coefficient for each input and output pair: the default 18 inputs and 16 outputs allow
    // 18 * 16 = 288. A shorter list is fine, the rest being 0.
    checkAtMost(eap.mixer.size(), uint64_t(eap.mixerInputs) * eap.mixerOutputs, "eap.mixer");
    checkAtMost(eap.peaks.size(), eap.maxRoutes, "eap.peaks");
    for (size_t i = 0; i < eap.peaks.size(); ++i) checkAtMost(eap.peaks[i], 0xFFF, "eap.peaks[" + std::to_string(i) + "]");
    checkAtMost(eap.standAlone.size(), eap.standAloneQuadlets, "eap.standAlone");
    checkAtMost(eap.appSpace.size(), eap.appSpaceQuadlets, "eap.appSpace");
    checkAtMost(eap.ranges.size(), vesk::EAP_RANGES, "eap.ranges");
    for (size_t r = 0; r < eap.ranges.size(); ++r) checkEapRange(eap.ranges[r], eap, "eap.ranges[" + std::to_string(r) + "]");
    // The layout counts quadlets and lies use byte offsets, hence the factor 4. The last offset a
    // lie may have is bytes - 4.
    uint64_t bytes = 4 * uint64_t(VeskEapLayout::of(eap).quadlets);
    for (size_t i = 0; i < eap.lies.size(); ++i) {
        std::string where = "eap.lies[" + std::to_string(i) + "].offset";
        if (eap.lies[i].offset % 4 != 0) fail(where, "not a quadlet's");
        if (eap.lies[i].offset >= bytes) fail(where, "past the block's " + std::to_string(bytes) + " bytes");
    }
}

}  // namespace

// Refuses numbers too wide for their GUID field, which could otherwise spill into the neighbouring
// one. The same vendor and serial always give the same GUID, so devices meant to be distinct need
// distinct serials.
uint64_t veskGuid(uint32_t vendorId, uint32_t serial) {
    if (vendorId > vesk::kGuidVendorMask) throw std::invalid_argument("vendor ID has more than 24 bits");
    if (serial > kMaxSerial) throw std::invalid_argument("serial has more than 22 bits");
    return vesk::makeGuid(vendorId, vesk::kGuidFamilyVesk, vesk::kGuidProductMuvX16, serial);
}

// Later lines read fields set earlier: the product ID comes from the model ID, and the application
// image from the loader's version and text. Keep those assignments first when reordering.
VeskDeviceConfig defaultVeskConfig(uint32_t serial) {
    VeskDeviceConfig c;
    c.unit.guid = veskGuid(kDefaultVendorId, serial);
    c.unit.vendorId = kDefaultVendorId;
    c.unit.modelId = 0x000010;
    c.unit.unitSpecId = kDefaultVendorId;
    c.unit.unitSwVersion = 0x000001;
    c.unit.vendorName = "Orvel and Tamsk Ltd.";
    c.unit.modelName = "MUV X 16";
    c.nickname = "MUV X 16";
    // The shift binds tighter than the OR, so the source bits land above the rate bits. These caps
    // also decide which clock selections the device accepts, so the default word must stay within
    // them.
    c.clock.caps = kDefaultSources << vesk::kClockCapsSourceShift | kDefaultRates;
    c.clock.syncNames = kSyncNames;
    c.clock.word = kDefaultWord;
    c.clock.locked = true;
    c.clock.acceptDelayNs = 1000000;   // 1 ms
    c.clock.lockDelayNs = 100000000;   // 100 ms
    // Directions are the device's: it transmits its inputs and receives its outputs. The first
    // entry of each section takes 8 audio quadlets and 1 for MIDI in a data block, 9 in all; the
    // second takes 8.
    c.transmitters.entries = {entry(1, numbered("Analog In", 8)), entry(0, numbered("ADAT In", 8))};
    c.receivers.entries = {entry(1, numbered("Analog Out", 8)), entry(0, numbered("ADAT Out", 8))};
    c.loader.sdkVersion = 0x03040000;
    c.loader.appVersion = 0x01020003;  // 1.0.2.3: major, minor, sub, build
    c.loader.vendorId = kDefaultVendorId;
    c.loader.productId = c.unit.modelId;
    c.loader.appText1 = "MUV X 16";
    // This is kDefaultVendorId, 0x0A11CE, written as eight hex digits; change the two together.
    c.loader.runningVendorHex = "000A11CE";
    // As a shipped interface's flash: the boot loader, the application it
    // runs in "vesk" (the sector the panel updates), and the boot loader's
    // image directory and configuration in the last sectors.
    const uint32_t end = c.loader.flash.size;
    // With the default flash of 0x200000 bytes and sectors of 0x1000, the directory lies at
    // 0x1FE000 and the configuration at 0x1FF000. The application fills 0x40000 up to 0x80000.
    c.loader.images = {systemImage("redboot", 0x0, 0x40000),
                       applicationImage("vesk", 0x40000, 0x40000, c.loader),
                       systemImage("fis directory", end - 2 * kFlashSector, kFlashSector),
                       systemImage("redboot config", end - kFlashSector, kFlashSector)};
    // Must equal the name of the application image above, since a reset looks the image up by this
    // name.
    c.loader.runImage = "vesk";
    return c;
}

// A first serial of 5 and a count of 3 give serials 5, 6 and 7. Ranges that overlap between calls
// repeat GUIDs, and a serial beyond kMaxSerial makes veskGuid throw.
std::vector<VeskDeviceConfig> defaultVeskConfigs(size_t count, uint32_t firstSerial) {
    std::vector<VeskDeviceConfig> configs;
    for (size_t i = 0; i < count; ++i) configs.push_back(defaultVeskConfig(firstSerial + uint32_t(i)));
    return configs;
}

// The paths in the messages are the device file's keys and can differ from the member names:
// unitSpecId is reported as unitDirectory.specId. Keep them in step with the file, not with the
// struct.
void validate(const VeskDeviceConfig& c) {
    if (c.unit.vendorId > 0xFFFFFF) fail("unitDirectory.vendorId", "more than 24 bits");
    if (c.unit.modelId > 0xFFFFFF) fail("unitDirectory.modelId", "more than 24 bits");
    if (c.unit.unitSpecId > 0xFFFFFF) fail("unitDirectory.specId", "more than 24 bits");
    if (c.unit.unitSwVersion > 0xFFFFFF) fail("unitDirectory.swVersion", "more than 24 bits");
    if (c.nickname.size() > vesk::GLOBAL_NICKNAME_SIZE) fail("nickname", "longer than 64 characters");
    // The nickname sits in a fixed-size field where a NUL ends the text, so the part after it
    // would be lost to a reader.
    if (c.nickname.find('\0') != std::string::npos) fail("nickname", "contains a NUL");
    if (c.globalQuadlets < kMinGlobalQuadlets || c.globalQuadlets > kMaxGlobalQuadlets) {
        fail("globalQuadlets", "must be " + std::to_string(kMinGlobalQuadlets) + " to " +
                                   std::to_string(kMaxGlobalQuadlets));
    }
    checkNames(c.clock.syncNames, "clock.syncNames");
    checkSection(c.transmitters, "transmitters");
    checkSection(c.receivers, "receivers");
    checkEntryReports(c.faults.report.txEntries, c.transmitters, "faults.report.txEntries");
    checkEntryReports(c.faults.report.rxEntries, c.receivers, "faults.report.rxEntries");
    checkFailures(c.faults.failures);
    checkLoader(c.loader);
    if (c.eap) checkEap(*c.eap);
    validate(c.stream, c.transmitters.entries.size(), c.receivers.entries.size());
}

// Lets a loader configuration be checked by itself, with the same tests and messages as within a
// whole device.
void validate(const VeskLoaderConfig& loader) { checkLoader(loader); }

void validate(const VeskStreamConfig& stream, size_t transmitters, size_t receivers) {
    // NaN needs its own test: every comparison with it is false, so the range test alone would let
    // it through.
    if (!std::isfinite(stream.ppm) || std::fabs(stream.ppm) > kMaxClockOffsetPpm) {
        fail("stream.ppm", "must lie within +-" + std::to_string(int(kMaxClockOffsetPpm)));
    }
    if (stream.sytJitterNs > kMaxSytJitterNs) {
        fail("stream.sytJitterNs", "more than " + std::to_string(kMaxSytJitterNs));
    }
    // One flag per transmitter. A receiver may feed several transmitters, but a transmitter plays
    // one loopback: 0 to 0 and 0 to 1 pass, while a second one into transmitter 0 is refused.
    std::vector<bool> looped(transmitters, false);
    for (size_t i = 0; i < stream.loopbacks.size(); ++i) {
        const VeskLoopback& loop = stream.loopbacks[i];
        std::string where = "stream.loopbacks[" + std::to_string(i) + "]";
        // Must run before the flags are indexed, as it throws for a transmitter number beyond the
        // vector.
        checkLoopback(loop, where, transmitters, receivers);
        if (looped[loop.transmitter]) fail(where + ".transmitter", "already plays a loopback");
        looped[loop.transmitter] = true;
    }
}

uint32_t veskRateHz(uint32_t rateIndex) { return ytar::vesk::rateOfIndex(rateIndex); }

}  // namespace platform::sim
