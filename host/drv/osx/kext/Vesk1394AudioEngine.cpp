/*
 * Builds, runs and tears down the audio service's view of the interface behind m_pInterface, which
 * supplies the rate, buffer parameters and stream records. CreateStreams refreshes the settings,
 * then makes the clock selector and the streams of both directions; RemoveStreams undoes this and
 * has to run before the next CreateStreams, since the pair also brackets one configuration change.
 * Buffers allocated here are published in stream records shared with the interface. While running,
 * getCurrentSampleFrame derives the position from receive stream 0, and start and stop clear
 * buffers and set a request flag kept by the interface. Rate and clock changes are passed on to
 * it.
 */
#include "Vesk1394AudioEngine.h"

#include "Vesk1394AudioClip.h"
#include "Vesk1394AudioEngineUserClient.h"
#include "VeskInterfaceDevice.h"
#include "VeskUtils.h"

#include <IOKit/IOLib.h>
#include <IOKit/audio/IOAudioSelectorControl.h>
#include <IOKit/audio/IOAudioStream.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <cstdio>
#include <cstring>

#define super IOAudioEngine
OSDefineMetaClassAndStructors(MUVVESKAudioEngine, IOAudioEngine)

namespace {

constexpr unsigned int kBufferAlignment = 32;
constexpr IOOptionBits kTerminateSynchronous = 1;

// Walks the whole table rather than a stream count, because skipped streams leave null gaps. The
// size must be the one given to IOMallocAligned. Cleared entries make a second call on the same
// table harmless.
void freeTable(UInt32* sizes, void** buffers) {
    for (unsigned int i = 0; i < kMaxStreamsPerDirection; ++i) {
        if (buffers[i]) IOFreeAligned(buffers[i], sizes[i]);
        buffers[i] = nullptr;
        sizes[i] = 0;
    }
}

// A name field of the device slot or the interface, which fills its
// field without a terminating NUL when it is that long, into text of at
// least size + 1 bytes.
void copyField(char* text, const char* field, size_t size) {
    // strnlen stops at size, so a field without a NUL is not read past its end: with size 16 and
    // 16 characters in use, length is 16 and the NUL lands in text[16], the extra byte the caller
    // provides.
    const size_t length = strnlen(field, size);
    std::memcpy(text, field, length);
    text[length] = '\0';
}

// The name of one channel as the device slot keeps it; channels past the
// names a slot keeps are named by their number.
OSString* channelName(const char (*names)[kChannelNameSize], UInt32 channel, const char* direction,
                      UInt32 number) {
    char text[kChannelNameSize + 1];
    if (channel < kMaxChannelNames)
        copyField(text, names[channel], kChannelNameSize);
    else
        std::snprintf(text, sizeof text, "%s %u", direction, (unsigned)number);
    // withCString copies the text, so the local array may go out of scope. The caller owns the
    // returned reference and has to expect null.
    return OSString::withCString(text);
}

}  // namespace

bool MUVVESKAudioEngine::init(MUVVESK* interface) {
    if (!interface || !super::init(nullptr)) return false;
    // The interface pointer is kept without a retain, and the other methods use it mostly
    // unchecked, so the interface has to outlive the engine's use of it.
    m_pInterface = interface;
    m_pClockSelector = nullptr;
    return true;
}

bool MUVVESKAudioEngine::initHardware(IOService* provider) {
    if (!super::initHardware(provider)) return false;
    m_InputStreamCount = m_OutputStreamCount = 0;
    m_PreviousInputCount = m_PreviousOutputCount = 0;
    m_Input = m_Output = m_PreviousInput = m_PreviousOutput = BufferTable{};
    // Reads the rate and buffer parameters through m_pInterface, so init must have succeeded
    // before. No streams exist yet; they come with CreateStreams.
    updateAudioEngineSettings();
    return true;
}

void MUVVESKAudioEngine::stop(IOService* provider) {
    // The engine may go while the interface still streams into its buffers:
    // the stream records let go of them, and no callback still holds one,
    // before the buffers can be freed.
    if (m_pInterface) m_pInterface->DetachEngineBuffers();
    super::stop(provider);
}

void MUVVESKAudioEngine::detachAudioStreams() { super::detachAudioStreams(); }

void MUVVESKAudioEngine::free() {
    FreeStreamBuffers();  // the previous generation; the current one becomes previous
    FreeStreamBuffers();  // and goes too
    OSSafeReleaseNULL(m_pClockSelector);
    super::free();
}

// ---------------------------------------------------------------------------
// Settings

void MUVVESKAudioEngine::updateAudioEngineSettings() {
    const MUVVESK& m = *m_pInterface;
    setDescription(m.productName());
    const IOAudioSampleRate rate = {m.currentRate(), 0};
    setSampleRate(&rate);

    // The count of sample frames one packet can hold at most at this rate. It is the unit for the
    // ring size, offsets and latencies below.
    const UInt32 s = SamplingRateToSamplesPerFrameMax(m.currentRate());
    const VESK_ISOCH_BUFFER_PARAMS& p = m.currentParams();
    m_SamplesPerFrameMax = s;
    // Ring length in sample frames: 8 packets per group, 16 groups and 8 frames per packet would
    // give 1024. createDirection sizes its buffers from this value, so it has to be current before
    // streams are made.
    m_FramesPerBuffer = p.sendPacketsPerGroup * p.sendGroupsPerRing * s;
    setNumSampleFramesPerBuffer(m_FramesPerBuffer);
    // The offsets arrive in packets and are scaled to sample frames; an offset of 6 at 8 frames
    // per packet becomes 48.
    m_InputSampleOffset = s * p.inputSampleOffset;
    m_OutputSampleOffset = s * p.outputSampleOffset;
    setInputSampleOffset(m_InputSampleOffset);
    setOutputSampleOffset(m_OutputSampleOffset);

    const UInt32 rateHz = m.currentRate();
    // Two packets plus a few frames. With 8 frames per packet at 48000 both directions report 20;
    // above 48000 the extra is 3 frames, but for output it returns to 4 from 176400 up.
    setInputSampleLatency(2 * s + (rateHz <= 48000 ? 4 : 3));
    setOutputSampleLatency(2 * s + (rateHz <= 48000 || rateHz >= 176400 ? 4 : 3));
}

// ---------------------------------------------------------------------------
// Streams

bool MUVVESKAudioEngine::CreateStreams() {
    MUVVESK& m = *m_pInterface;
    // Pauses only if the interface does not already count the engine as paused; the resume at the
    // end runs in either case.
    if (!m.enginePaused()) pauseAudioEngine();
    updateAudioEngineSettings();
    createClockSelector();

    m_InputStreamCount = m.receiveStreamCount();
    m_OutputStreamCount = m.sendStreamCount();
    // Forgets the current tables without freeing them. RemoveStreams must already have moved their
    // buffers to the previous generation, or they would leak.
    m_Input = m_Output = BufferTable{};

    bool created = false;
    if (OSDictionary* names = OSDictionary::withCapacity(1)) {
        // Input goes first, and a failure there skips output. Streams already made stay attached,
        // with their buffers in the tables, so a later RemoveStreams still cleans up.
        if (createDirection(kIOAudioStreamDirectionInput, names) &&
            createDirection(kIOAudioStreamDirectionOutput, names)) {
            setProperty("IOAudioEngineChannelNames", names);
            updateChannelNumbers();
            setRunEraseHead(true);
            created = true;
        }
        // setProperty holds its own reference to the dictionary, so this one is dropped on success
        // and failure alike.
        names->release();
    }
    // Runs on failure too: otherwise the engine would stay paused, and the configuration change
    // begun in RemoveStreams would stay open.
    resumeAudioEngine();
    completeConfigurationChange();
    return created;
}

void MUVVESKAudioEngine::createClockSelector() {
    const MUVVESK& m = *m_pInterface;
    const UInt32 caps = m.sourceCaps();
    const SInt32 current = AdjustedIndex(m.currentClockSource(), caps);
    // Created at the compact index, so that setting it below changes
    // nothing and asks the interface for no clock change mid-restart.
    m_pClockSelector = IOAudioSelectorControl::create(
        current, kIOAudioControlChannelIDAll, kIOAudioControlChannelNameAll, 0,
        kIOAudioSelectorControlSubTypeClockSource, kIOAudioControlUsageInput);
    // A missing selector does not fail CreateStreams. The pointer stays null, which RemoveStreams
    // checks for and users of clockSelector() have to expect.
    if (!m_pClockSelector) return;

    addDefaultAudioControl(m_pClockSelector);
    // The interface is passed as the target, which is what ClockSourceChangeHandler casts back to
    // MUVVESK.
    m_pClockSelector->setValueChangeHandler(ClockSourceChangeHandler, m_pInterface);
    for (unsigned int i = 0; i < ytar::vesk::kNumClockSources; ++i) {
        // Bit i of caps stands for source i: caps of 0xB offers sources 0, 1 and 3. The selection
        // value is the compact index, not i, so the handler has to map it back with RealIndex.
        if (!(caps & (1u << i))) continue;
        char name[ytar::vesk::kClockSourceNameSize + 1];
        copyField(name, m.clockSourceName(i), ytar::vesk::kClockSourceNameSize);
        m_pClockSelector->addAvailableSelection(AdjustedIndex(i, caps), name);
    }
    if (OSNumber* value = OSNumber::withNumber(UInt32(current), 32)) {
        m_pClockSelector->setValue(value);
        value->release();
    }
}

// One direction's streams, each with its buffer and channel names, numbered
// from channel 1. False at the first stream that could not be made.
bool MUVVESKAudioEngine::createDirection(IOAudioStreamDirection direction, OSDictionary* names) {
    MUVVESK& m = *m_pInterface;
    const bool input = direction == kIOAudioStreamDirectionInput;
    const UInt32 count = input ? m.receiveStreamCount() : m.sendStreamCount();
    BufferTable& table = input ? m_Input : m_Output;

    // Channel numbers run on across the streams of a direction. With streams of 8, 0 and 2 audio
    // channels, the first starts at 1, the second is skipped and the third starts at 9.
    UInt32 n = 1;
    for (UInt32 i = 0; i < count; ++i) {
        _VESK_STREAM_STRUCT& s = input ? m.receiveStream(i) : m.sendStream(i);
        // A stream of MIDI alone has nothing for the audio service.
        if (s.audioChannels == 0) continue;
        // Four bytes for each sample of each channel: 8 channels over 1024 frames take 32768
        // bytes.
        const UInt32 size = s.audioChannels * m_FramesPerBuffer * 4;
        void* buffer = IOMallocAligned(size, kBufferAlignment);
        if (!buffer) {
            IOLog(input ? "MUVVESKAudioEngine: In Stream %d Buffer Allocation failure.\n"
                        : "MUVVESKAudioEngine: Out Stream %d Buffer Allocation failure.\n",
                  (int)i);
            return false;
        }
        // Entered in the table before the stream is created, so that FreeStreamBuffers finds the
        // buffer even if creation fails.
        table.buffers[i] = buffer;
        table.sizes[i] = size;
        // The record must hold size and buffer before createNewAudioStream runs, which reads both
        // from it. From here the interface can reach the buffer, which is why stop detaches the
        // records first.
        AtomicStore(s.engineBufferSize, size);
        AtomicStore(s.engineBuffer, buffer);

        IOAudioStream* stream = createNewAudioStream(direction, &s, n);
        if (!stream) {
            IOLog(input ? "MUVVESKAudioEngine: In Stream %d Creation failure.\n"
                        : "MUVVESKAudioEngine: Out Stream %d Creation failure.\n",
                  (int)i);
            return false;
        }
        addAudioStream(stream);
        // addAudioStream keeps its own reference; this drops the one from creation.
        stream->release();

        const VESK_DEVICE_STRUCT& slot = m.slot(s.deviceSlot);
        // What the device transmits the host receives, so input streams take their names from the
        // tx entries and output streams from the rx entries.
        const char(*slotNames)[kChannelNameSize] =
            input ? slot.tx[s.deviceEntry].channelNames : slot.rx[s.deviceEntry].channelNames;
        for (UInt32 c = 0; c < s.audioChannels; ++c) {
            char key[32];
            // The key counts channels across the whole direction, while the name is looked up by
            // the channel's place in its own stream. For a stream starting at 9, c = 1 gives
            // InputChannel10 but slot name 1.
            std::snprintf(key, sizeof key, input ? "InputChannel%u" : "OutputChannel%u",
                          (unsigned)(n + c));
            // A name that cannot be allocated is left out; the stream remains usable.
            if (OSString* name = channelName(slotNames, c, input ? "Input" : "Output", n + c)) {
                names->setObject(key, name);
                name->release();
            }
        }
        n += s.audioChannels;
    }
    return true;
}

IOAudioStream* MUVVESKAudioEngine::createNewAudioStream(IOAudioStreamDirection direction,
                                                        _VESK_STREAM_STRUCT* s,
                                                        UInt32 firstChannel) {
    const bool input = direction == kIOAudioStreamDirectionInput;
    IOAudioStream* stream = new IOAudioStream;
    char name[32];
    std::snprintf(name, sizeof name, "%s Stream %d", input ? "Input" : "Output",
                  (int)s->streamNumber + 1);
    // On success the caller owns one reference to the stream; on failure it is released here and
    // null is returned.
    if (!stream->initWithAudioEngine(this, direction, firstChannel, name, nullptr)) {
        stream->release();
        return nullptr;
    }

    IOAudioStreamFormat format = {};
    format.fNumChannels = s->audioChannels;
    format.fSampleFormat = kIOAudioStreamSampleFormatLinearPCM;
    format.fNumericRepresentation = kIOAudioStreamNumericRepresentationSignedInt;
    format.fBitDepth = 24;
    format.fBitWidth = 24;
    format.fAlignment = 0;
    format.fByteOrder = 0;
    format.fIsMixable = kIOAudioStreamMixable;
    format.fDriverTag = s->streamNumber;

    if (input) {
        // Input uses the engine buffer directly as sample buffer, the one convertInputSamples
        // later receives.
        stream->setSampleBuffer(s->engineBuffer, s->engineBufferSize);
    } else {
        // The output clipping finds the stream's packet buffers through its
        // record; a size of 0 keeps the family from clearing the record.
        stream->setSampleBuffer(s, 0);
        // For output the engine buffer holds the mix instead: floats that clipOutputSamples turns
        // into packet data.
        stream->setMixBuffer(s->engineBuffer, s->engineBufferSize);
    }
    stream->setTerminalType(input ? INPUT_UNDEFINED : OUTPUT_UNDEFINED);

    const UInt32 rateCaps = m_pInterface->rateCaps();
    for (unsigned int index = 0; index < ytar::vesk::kNumRates; ++index) {
        // Each supported rate becomes a format of its own, with the same rate as lower and upper
        // limit, so no rates in between are offered. A rateCaps of 0x5 adds the rates of indexes 0
        // and 2.
        if (!(rateCaps & (1u << index))) continue;
        const IOAudioSampleRate rate = {SampleIndexToSampleRate(index), 0};
        stream->addAvailableFormat(&format, &rate, &rate);
    }
    // Has to follow the loop, because the stream checks a new format against its available ones.
    stream->setFormat(&format, true);
    return stream;
}

void MUVVESKAudioEngine::RemoveStreams() {
    setRunEraseHead(false);
    // Opens the configuration change that CreateStreams completes.
    beginConfigurationChange();
    MyDetachAudioStreams();
    // Detaching comes first because this call retires the buffers the streams were using and frees
    // those of the removal before.
    FreeStreamBuffers();
    if (m_pClockSelector) {
        removeDefaultAudioControl(m_pClockSelector);
        OSSafeReleaseNULL(m_pClockSelector);
    }
}

void MUVVESKAudioEngine::MyDetachAudioStreams() {
    for (OSSet* set : {outputStreams, inputStreams}) {
        if (!set || set->getCount() == 0) continue;
        for (unsigned int i = 0; i < set->getCount(); ++i) {
            auto* stream = static_cast<IOAudioStream*>(set->iteratorObjectAt(i));
            // This asks about the engine, not the stream. Once the engine itself is being
            // terminated, its streams are left alone and the sets are merely emptied.
            if (isInactive()) continue;
            // The stream lets go of its buffer, or for output of the stream record, before it is
            // terminated.
            stream->setSampleBuffer(nullptr, 0);
            if (!stream->terminate(kTerminateSynchronous))
                IOLog("MUVVESKAudioEngine: MyDetachStreams: terminate failed!\n");
        }
        // Emptying the set has to wait until the loop is done, as the loop indexes into it.
        auto io = lockIO();
        set->flushCollection();
    }
    detachAudioStreams();
}

void MUVVESKAudioEngine::FreeStreamBuffers() {
    // Frees the older generation, then shifts the current one into its place. If buffers A are in
    // use, the first removal keeps A as previous; after B is built, the second removal frees A and
    // keeps B.
    freeTable(m_PreviousInput.sizes, m_PreviousInput.buffers);
    freeTable(m_PreviousOutput.sizes, m_PreviousOutput.buffers);
    m_PreviousInputCount = m_InputStreamCount;
    m_PreviousOutputCount = m_OutputStreamCount;
    m_PreviousInput = m_Input;
    m_PreviousOutput = m_Output;
    // The tables were copied by value, so the current ones must be cleared, or the same pointers
    // would be freed twice.
    m_Input = m_Output = BufferTable{};
}

// ---------------------------------------------------------------------------
// Running

UInt32 MUVVESKAudioEngine::getCurrentSampleFrame() {
    const MUVVESK& m = *m_pInterface;
    if (m.receiveStreamCount() == 0) return 0;
    const _VESK_STREAM_STRUCT& reference = m.receiveStream(0);
    const UInt32 channels = reference.audioChannels;
    // Guards the division below; a first stream carrying MIDI alone has no audio channels, and the
    // position then stays 0.
    if (channels == 0) return 0;
    // The write position counts samples of all channels together, so dividing by the channels
    // gives frames: 2400 with 8 channels is frame 300.
    const UInt32 f = AtomicLoad(reference.engineWritePosition) / channels;
    // Steps back by the output offset and wraps at the ring's start. In a ring of 1024 with an
    // offset of 48, frame 300 gives 252 and frame 20 gives 1024 - 28 = 996.
    return f >= m_OutputSampleOffset ? f - m_OutputSampleOffset
                                     : m_FramesPerBuffer - (m_OutputSampleOffset - f);
}

// The audio quadlets of every send stream's data buffers; the MIDI quadlets
// keep what the transmit side put there.
void MUVVESKAudioEngine::zeroSendAudio() {
    const MUVVESK& m = *m_pInterface;
    for (UInt32 i = 0; i < m.sendStreamCount(); ++i) {
        const _VESK_STREAM_STRUCT& s = m.sendStream(i);
        if (!s.dataBufferAddresses) continue;
        // Clears each packet for the largest frame count it can hold, whatever number it carries
        // at the moment.
        for (UInt32 k = 0; k < s.packetCount; ++k)
            VeskZeroAudioQuadlets(s, s.dataBufferAddresses[k], m_SamplesPerFrameMax);
    }
}

IOReturn MUVVESKAudioEngine::performAudioEngineStart() {
    MUVVESK& m = *m_pInterface;
    setRunEraseHead(true);
    for (BufferTable* table : {&m_Input, &m_Output})
        for (unsigned int i = 0; i < kMaxStreamsPerDirection; ++i)
            if (table->buffers[i]) std::memset(table->buffers[i], 0, table->sizes[i]);
    // Positions are rewound and old audio is silenced before the start request is set, so a start
    // does not replay samples from the last run.
    m.RewindEngineStreams();
    zeroSendAudio();
    m.ForgetReferenceTime();
    if (m.engineStartRequested())
        IOLog("MUVVESKAudioEngine: *** m_CoreAudioEngineStartRequested is already true\n");
    // Set last, once buffers, positions and reference time are reset. A request that was already
    // set is logged and does not fail the start.
    m.SetEngineStartRequested(true);
    return kIOReturnSuccess;
}

IOReturn MUVVESKAudioEngine::performAudioEngineStop() {
    MUVVESK& m = *m_pInterface;
    // The reverse order of starting: the request is withdrawn first, then the packets still going
    // out are silenced.
    m.SetEngineStartRequested(false);
    m.ForgetReferenceTime();
    zeroSendAudio();
    return kIOReturnSuccess;
}

IOReturn MUVVESKAudioEngine::resumeAudioEngine() {
    if (m_pInterface->restartPending())
        IOLog("MUVVESKAudioEngine[%p]: resumeAudioEngine (restart in progress)\n", this);
    return super::resumeAudioEngine();
}

IOReturn MUVVESKAudioEngine::performFormatChange(IOAudioStream*, const IOAudioStreamFormat*,
                                                 const IOAudioSampleRate* newSampleRate) {
    MUVVESK& m = *m_pInterface;
    // The format itself is not examined. Without a new rate, or with the rate already running,
    // there is nothing to change, and the interface is not asked.
    if (!newSampleRate || newSampleRate->whole == m.currentRate()) return kIOReturnSuccess;
    // A rate the master cannot run is refused; restarting would only bring
    // back the old rate.
    if (m.SetNewSampleRate(newSampleRate->whole) != kIOReturnSuccess) {
        IOLog("MUVVESKAudioEngine: sample rate %u is not supported\n", (unsigned)newSampleRate->whole);
        return kIOReturnUnsupported;
    }
    return kIOReturnSuccess;
}

IOReturn MUVVESKAudioEngine::ClockSourceChangeHandler(OSObject* target, IOAudioControl*, SInt32,
                                                      SInt32 newValue) {
    MUVVESK* interface = OSDynamicCast(MUVVESK, target);
    if (!interface) return 0;
    // Turns the selector's compact index back into the interface's source number; a negative
    // result means the value matches no supported source.
    const int source = RealIndex(newValue, interface->sourceCaps());
    if (source < 0) return kIOReturnBadArgument;
    return interface->SetNewClockSource(unsigned(source));
}

// ---------------------------------------------------------------------------
// Sample conversion and erase

IOReturn MUVVESKAudioEngine::eraseOutputSamples(const void* mixBuf, void*, UInt32 firstSampleFrame,
                                                UInt32 numSampleFrames,
                                                const IOAudioStreamFormat* streamFormat,
                                                IOAudioStream*) {
    // The sample buffer of an output stream is its record: never touched.
    if (!mixBuf || !streamFormat) return 0;
    const UInt32 channels = streamFormat->fNumChannels;
    // The mix buffer is interleaved floats, so frame 128 with 8 channels starts at float 1024. The
    // range is cleared in one piece and therefore must not run past the buffer's end.
    float* first = const_cast<float*>(static_cast<const float*>(mixBuf)) +
                   size_t(firstSampleFrame) * channels;
    std::memset(first, 0, size_t(numSampleFrames) * channels * sizeof(float));
    return 0;
}

IOReturn MUVVESKAudioEngine::clipOutputSamples(const void* mixBuf, void* sampleBuf,
                                               UInt32 firstSampleFrame, UInt32 numSampleFrames,
                                               const IOAudioStreamFormat* streamFormat,
                                               IOAudioStream* audioStream) {
    // For output, sampleBuf is the stream record set in createNewAudioStream, not audio memory.
    // The ring and packet sizes go along because a frame's place depends on both.
    return VeskClipOutputSamples(mixBuf, sampleBuf, firstSampleFrame, numSampleFrames,
                                 streamFormat, audioStream, m_FramesPerBuffer,
                                 m_SamplesPerFrameMax);
}

IOReturn MUVVESKAudioEngine::convertInputSamples(const void* sampleBuf, void* destBuf,
                                                 UInt32 firstSampleFrame, UInt32 numSampleFrames,
                                                 const IOAudioStreamFormat* streamFormat,
                                                 IOAudioStream* audioStream) {
    // Here sampleBuf is the plain engine buffer, so no packet layout has to be passed.
    return VeskConvertInputSamples(sampleBuf, destBuf, firstSampleFrame, numSampleFrames,
                                   streamFormat, audioStream);
}

// ---------------------------------------------------------------------------
// User clients

IOReturn MUVVESKAudioEngine::createUserClient(task_t task, void* securityID, UInt32 type,
                                              IOAudioEngineUserClient** newUserClient,
                                              OSDictionary* properties) {
    IOAudioEngineUserClient* client =
        MUVVESKAudioEngineUserClient::withAudioEngine(this, task, securityID, type, properties);
    // On failure *newUserClient is left as it was; on success the reference from withAudioEngine
    // passes to the caller.
    if (!client) return kIOReturnNoMemory;
    *newUserClient = client;
    return kIOReturnSuccess;
}

IOReturn MUVVESKAudioEngine::createUserClient(task_t task, void* securityID, UInt32 type,
                                              IOAudioEngineUserClient** newUserClient) {
    // The same for callers that bring no properties.
    IOAudioEngineUserClient* client =
        MUVVESKAudioEngineUserClient::withAudioEngine(this, task, securityID, type);
    if (!client) return kIOReturnNoMemory;
    *newUserClient = client;
    return kIOReturnSuccess;
}
