// One stream of an audio engine: its direction and first channel, the
// formats it offers and the one it has, and its buffers. The sample buffer
// is the driver's (the engine's convert and clip read and write it; the
// family only clears it, as far as its size says); the mix buffer holds
// the audio service's mixed float frames of an output stream.
//
// A stream does not retain its engine; once added, the engine's registry
// link to it keeps the engine alive. Changes of buffers and format take
// the engine's I/O lock, so that an I/O pass sees them whole.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <atomic>
#include <vector>

class IOAudioEngine;

class IOAudioStream : public IOService {
    OSDeclareDefaultStructors(IOAudioStream)

public:
    // False without an engine. description becomes the stream's
    // kIOAudioStreamDescriptionKey.
    virtual bool initWithAudioEngine(IOAudioEngine* engine, IOAudioStreamDirection direction,
                                     UInt32 startChannelID, const char* streamDescription = nullptr,
                                     OSDictionary* properties = nullptr);

    IOAudioEngine* getAudioEngine() const { return fEngine; }
    IOAudioStreamDirection getDirection() const { return fDirection; }
    UInt32 getStartingChannelID() const { return fStartingChannelID; }
    // The operating system's number of the first channel (updateChannelNumbers).
    UInt32 getStartingChannelNumber() const { return fStartingChannelNumber.load(); }
    void setStartingChannelNumber(UInt32 number) { fStartingChannelNumber = number; }
    // The most channels of any available format.
    UInt32 getMaxNumChannels() const;

    virtual void setTerminalType(UInt32 terminalType);
    UInt32 getTerminalType() const { return fTerminalType.load(); }

    // Buffer and size in bytes; (null, 0) for none. A size of 0 keeps the
    // family from ever clearing the buffer.
    virtual void setSampleBuffer(void* buffer, UInt32 size);
    void* getSampleBuffer() const { return fSampleBuffer.load(); }
    UInt32 getSampleBufferSize() const { return fSampleBufferSize.load(); }
    virtual void setMixBuffer(void* buffer, UInt32 size);
    void* getMixBuffer() const { return fMixBuffer.load(); }
    UInt32 getMixBufferSize() const { return fMixBufferSize.load(); }

    // --- Formats
    virtual void addAvailableFormat(const IOAudioStreamFormat* format,
                                    const IOAudioSampleRate* minRate,
                                    const IOAudioSampleRate* maxRate);
    virtual void addAvailableFormat(const IOAudioStreamFormat* format,
                                    const IOAudioStreamFormatExtension* extension,
                                    const IOAudioSampleRate* minRate,
                                    const IOAudioSampleRate* maxRate);
    unsigned int getNumAvailableFormats() const;

    // The driver sets the format. It must be an available one (compared
    // without its driver tag): else kIOReturnBadArgument. With callDriver
    // the engine's performFormatChange (without a rate) must succeed first.
    // On the gate.
    virtual IOReturn setFormat(const IOAudioStreamFormat* format, bool callDriver = true);
    virtual IOReturn setFormat(const IOAudioStreamFormat* format,
                               const IOAudioStreamFormatExtension* extension,
                               bool callDriver = true);
    // The audio service asks for a format and, when rate is not null, a
    // sample rate within the format's range. The engine's
    // performFormatChange gets the available entry (with its driver tag);
    // on its success the stream takes the format and the engine the rate.
    // On the gate. kIOReturnBadArgument for a format or rate not offered.
    IOReturn requestFormatChange(const IOAudioStreamFormat* format, const IOAudioSampleRate* rate);

    // The current format; null before one is set. Read it under the
    // engine's I/O lock or on the gate.
    const IOAudioStreamFormat* getFormat() const { return fHasFormat ? &fFormat : nullptr; }
    const IOAudioStreamFormatExtension* getFormatExtension() const {
        return fHasFormat ? &fFormatExtension : nullptr;
    }

private:
    struct AvailableFormat {
        IOAudioStreamFormat format;
        IOAudioStreamFormatExtension extension;
        IOAudioSampleRate minRate;
        IOAudioSampleRate maxRate;
    };
    const AvailableFormat* findAvailableFormat(const IOAudioStreamFormat& format,
                                               const IOAudioSampleRate* rate) const;
    IOReturn changeFormat(const IOAudioStreamFormat* format,
                          const IOAudioStreamFormatExtension* extension,
                          const IOAudioSampleRate* rate, bool callDriver);

    IOAudioEngine* fEngine = nullptr;
    IOAudioStreamDirection fDirection = kIOAudioStreamDirectionOutput;
    UInt32 fStartingChannelID = 0;
    std::atomic<UInt32> fStartingChannelNumber{0};
    std::atomic<UInt32> fTerminalType{0};
    std::atomic<void*> fSampleBuffer{nullptr};
    std::atomic<UInt32> fSampleBufferSize{0};
    std::atomic<void*> fMixBuffer{nullptr};
    std::atomic<UInt32> fMixBufferSize{0};

    std::vector<AvailableFormat> fAvailableFormats;  // on the gate
    IOAudioStreamFormat fFormat{};
    IOAudioStreamFormatExtension fFormatExtension{};
    bool fHasFormat = false;
};
