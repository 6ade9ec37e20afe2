/*
 * Describes one stream of an audio engine: its buffers, its channels, the formats it offers and
 * the one in use. The public format calls end in changeFormat, which looks up an offered format,
 * asks the driver if wanted, and then stores the format. Buffers and the current format change
 * under the engine's I/O lock, so a running pass does not see them half changed.
 */
#include <IOKit/audio/IOAudioStream.h>

#include <IOKit/audio/IOAudioEngine.h>

#include "AudioInternal.h"

#include <algorithm>

using platform::kernel::audio::runGated;

OSDefineMetaClassAndStructors(IOAudioStream, IOService)

namespace {

// Equal in everything but the driver's tag.
bool sameLayout(const IOAudioStreamFormat& a, const IOAudioStreamFormat& b) {
    // A caller can ask for a format without knowing the tag; changeFormat then stores the offered
    // entry, tag included.
    return a.fNumChannels == b.fNumChannels && a.fSampleFormat == b.fSampleFormat &&
           a.fNumericRepresentation == b.fNumericRepresentation && a.fBitDepth == b.fBitDepth &&
           a.fBitWidth == b.fBitWidth && a.fAlignment == b.fAlignment &&
           a.fByteOrder == b.fByteOrder && a.fIsMixable == b.fIsMixable;
}

// With the whole part in the upper 32 bits, a plain integer comparison orders rates by whole part
// first: 44100 with fraction 1 falls between 44100 and 44101.
UInt64 rateValue(const IOAudioSampleRate& rate) { return UInt64(rate.whole) << 32 | rate.fraction; }

}  // namespace

bool IOAudioStream::initWithAudioEngine(IOAudioEngine* engine, IOAudioStreamDirection direction,
                                        UInt32 startChannelID, const char* streamDescription,
                                        OSDictionary* properties) {
    if (!engine || !IOService::init(properties)) return false;
    // The pointer is kept without a retain. Later calls use it unchecked, so init must have
    // succeeded before a buffer or format is set.
    fEngine = engine;
    fDirection = direction;
    fStartingChannelID = startChannelID;
    // A first value only; the engine's updateChannelNumbers() replaces it.
    fStartingChannelNumber = startChannelID;
    if (streamDescription) setProperty(kIOAudioStreamDescriptionKey, streamDescription);
    return true;
}

UInt32 IOAudioStream::getMaxNumChannels() const {
    // The result stays 0 until a format has been added.
    UInt32 channels = 0;
    for (const AvailableFormat& f : fAvailableFormats)
        channels = std::max(channels, f.format.fNumChannels);
    return channels;
}

void IOAudioStream::setTerminalType(UInt32 terminalType) { fTerminalType = terminalType; }

void IOAudioStream::setSampleBuffer(void* buffer, UInt32 size) {
    // Pointer and size must change together, or a pass could use the new buffer with the old
    // length.
    auto io = fEngine->lockIO();
    fSampleBuffer = buffer;
    fSampleBufferSize = size;
}

void IOAudioStream::setMixBuffer(void* buffer, UInt32 size) {
    auto io = fEngine->lockIO();
    fMixBuffer = buffer;
    fMixBufferSize = size;
}

// --- Formats

void IOAudioStream::addAvailableFormat(const IOAudioStreamFormat* format,
                                       const IOAudioSampleRate* minRate,
                                       const IOAudioSampleRate* maxRate) {
    addAvailableFormat(format, nullptr, minRate, maxRate);
}

void IOAudioStream::addAvailableFormat(const IOAudioStreamFormat* format,
                                       const IOAudioStreamFormatExtension* extension,
                                       const IOAudioSampleRate* minRate,
                                       const IOAudioSampleRate* maxRate) {
    if (!format || !minRate || !maxRate) return;
    // Everything is copied, so the caller's structures may go away. Without an extension the
    // entry's one is zeroed.
    AvailableFormat entry{*format, {}, *minRate, *maxRate};
    if (extension) entry.extension = *extension;
    fAvailableFormats.push_back(entry);
}

unsigned int IOAudioStream::getNumAvailableFormats() const {
    return static_cast<unsigned int>(fAvailableFormats.size());
}

const IOAudioStream::AvailableFormat* IOAudioStream::findAvailableFormat(
    const IOAudioStreamFormat& format, const IOAudioSampleRate* rate) const {
    for (const AvailableFormat& f : fAvailableFormats) {
        if (!sameLayout(f.format, format)) continue;
        // Both ends of the range count: 44100 to 96000 accepts 96000. Outside it the search goes
        // on, as another entry may offer the same layout at other rates. A null rate accepts any
        // range, and the first match wins.
        if (rate &&
            (rateValue(*rate) < rateValue(f.minRate) || rateValue(*rate) > rateValue(f.maxRate)))
            continue;
        return &f;
    }
    return nullptr;
}

IOReturn IOAudioStream::setFormat(const IOAudioStreamFormat* format, bool callDriver) {
    return changeFormat(format, nullptr, nullptr, callDriver);
}

IOReturn IOAudioStream::setFormat(const IOAudioStreamFormat* format,
                                  const IOAudioStreamFormatExtension* extension, bool callDriver) {
    return changeFormat(format, extension, nullptr, callDriver);
}

IOReturn IOAudioStream::requestFormatChange(const IOAudioStreamFormat* format,
                                            const IOAudioSampleRate* rate) {
    return changeFormat(format, nullptr, rate, true);
}

IOReturn IOAudioStream::changeFormat(const IOAudioStreamFormat* format,
                                     const IOAudioStreamFormatExtension* extension,
                                     const IOAudioSampleRate* rate, bool callDriver) {
    if (!format) return kIOReturnBadArgument;
    return runGated(fEngine->getWorkLoop(), [&] {
        const AvailableFormat* offered = findAvailableFormat(*format, rate);
        if (!offered) return kIOReturnBadArgument;
        const AvailableFormat chosen = *offered;  // the driver may add formats
        // The driver is asked without holding the I/O lock: it may pause.
        if (callDriver) {
            // A refusal returns here, before anything is stored, so the old format and rate stay
            // in force.
            const IOReturn result = fEngine->performFormatChange(this, &chosen.format, rate);
            if (result != kIOReturnSuccess) return result;
        }
        auto io = fEngine->lockIO();
        fFormat = chosen.format;
        // An extension given by the caller wins over the one the format was offered with.
        fFormatExtension = extension ? *extension : chosen.extension;
        fHasFormat = true;
        // Set under the same hold of the I/O lock as the format, so no pass runs with one new and
        // the other old. setSampleRate() takes that lock again, so lockIO() must allow nesting on
        // one thread.
        if (rate) fEngine->setSampleRate(rate);
        return kIOReturnSuccess;
    });
}
