/*
 * Keeps an audio engine's run state, time stamps, streams, default controls and clients, and calls
 * the driver's overrides when these change. Run state changes take the work loop gate first and
 * the I/O lock second, so they wait for a running I/O pass to end. The first client to start
 * starts the engine, and the last to stop stops it. Loop count and time stamp sit behind
 * fTimeLock, and the control list behind fControlsLock, apart from the I/O lock.
 */
#include <IOKit/audio/IOAudioEngine.h>

#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioControl.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngineUserClient.h>
#include <IOKit/audio/IOAudioStream.h>
#include <kern/clock.h>
#include <libkern/c++/OSSet.h>
#include <libkern/c++/OSString.h>

#include "AudioInternal.h"

#include <algorithm>
#include <cstring>

using platform::kernel::audio::forEachStream;
using platform::kernel::audio::runGated;

OSDefineMetaClassAndStructors(IOAudioEngine, IOService)

namespace {

// Zeroes frames [first, first + count) of frameBytes each, within size bytes.
void zeroFrames(void* buffer, size_t size, UInt32 first, UInt32 count, size_t frameBytes) {
    // Offsets are in bytes, and a range that runs past the end is cut. With size 4096, first 500,
    // count 100 and 8 bytes a frame, begin is 4000 and only the last 96 bytes are cleared, not
    // 800.
    const size_t begin = size_t(first) * frameBytes;
    if (!buffer || begin >= size) return;
    std::memset(static_cast<char*>(buffer) + begin, 0,
                std::min(size_t(count) * frameBytes, size - begin));
}

}  // namespace

// --- Life cycle

bool IOAudioEngine::init(OSDictionary* properties) {
    if (!IOService::init(properties)) return false;
    // The capacity is only a starting size; the set grows as streams are added.
    outputStreams = OSSet::withCapacity(1);
    inputStreams = OSSet::withCapacity(1);
    return outputStreams && inputStreams;
}

bool IOAudioEngine::start(IOService* provider) {
    IOAudioDevice* device = OSDynamicCast(IOAudioDevice, provider);
    if (!device) return false;
    // Set before initHardware so that getWorkLoop() already returns the device's loop while the
    // driver sets itself up. It is cleared again if either step fails.
    fAudioDevice = device;
    if (IOService::start(provider) && initHardware(provider)) return true;
    fAudioDevice = nullptr;
    return false;
}

void IOAudioEngine::stop(IOService* provider) {
    // Termination stops engines the driver has stopped already: only a
    // running one waits for the gate here.
    if (getState() != kIOAudioEngineStopped) stopAudioEngine();
    detachAudioStreams();
    releaseDefaultAudioControls();
    IOService::stop(provider);
    // The device may go before the engine's last reference does.
    fAudioDevice = nullptr;
}

bool IOAudioEngine::initHardware(IOService*) { return true; }

void IOAudioEngine::free() {
    // Covers an engine freed without stop(). After stop() the list is normally empty and this does
    // nothing.
    releaseDefaultAudioControls();
    OSSafeReleaseNULL(outputStreams);
    OSSafeReleaseNULL(inputStreams);
    IOService::free();
}

IOWorkLoop* IOAudioEngine::getWorkLoop() const {
    // Read once into a local: stop() may clear fAudioDevice between the test and the call.
    IOAudioDevice* device = fAudioDevice.load();
    return device ? device->getWorkLoop() : IOService::getWorkLoop();
}

// --- Run state

IOReturn IOAudioEngine::beginRunning() {
    // Runs with the gate and the I/O lock held, for a start and a resume alike. Buffers and time
    // stamp are reset before the driver starts, so no pass plays samples or follows a stamp of the
    // previous run, and a first stamp taken inside performAudioEngineStart is kept.
    clearAllSampleBuffers();
    {
        // The scope ends before the driver is called, because the driver may call takeTimeStamp
        // there, which takes this same non-recursive lock.
        std::lock_guard<std::mutex> guard(fTimeLock);
        fLoopCount = 0;
        fTimeStamp = 0;
        fHasTimeStamp = false;
    }
    const IOReturn result = performAudioEngineStart();
    if (result != kIOReturnSuccess) return result;
    // Counts successful starts only. An I/O pass that compares it with the value it last saw
    // notices a restart even if no pass ran while the engine was stopped or paused.
    ++fRunGeneration;
    fState = kIOAudioEngineRunning;
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::startAudioEngine() {
    // Gate first, then I/O lock, as in the other run state changes; two threads taking them in
    // opposite orders could deadlock. The gate runs the action inline when the caller holds it
    // already, as startClient does.
    return runGated(getWorkLoop(), [this] {
        auto io = lockIO();
        // Only a stopped engine is started here. A paused one stays paused although success is
        // returned; resumeAudioEngine() is the way out of a pause.
        return fState == kIOAudioEngineStopped ? beginRunning() : kIOReturnSuccess;
    });
}

IOReturn IOAudioEngine::stopAudioEngine() {
    return runGated(getWorkLoop(), [this] {
        auto io = lockIO();
        const IOAudioEngineState state = fState;
        if (state == kIOAudioEngineStopped) return kIOReturnSuccess;
        // Pausing has already stopped the driver, so a paused engine only changes state. If the
        // driver refuses to stop, the state stays as it was and its error is returned.
        if (state != kIOAudioEnginePaused) {
            const IOReturn result = performAudioEngineStop();
            if (result != kIOReturnSuccess) return result;
        }
        fState = kIOAudioEngineStopped;
        return kIOReturnSuccess;
    });
}

IOReturn IOAudioEngine::pauseAudioEngine() {
    return runGated(getWorkLoop(), [this] {
        auto io = lockIO();
        const IOAudioEngineState state = fState;
        // A stopped engine can't become paused, and pausing twice calls the driver once; both
        // cases report success.
        if (state != kIOAudioEngineRunning && state != kIOAudioEngineResumed)
            return kIOReturnSuccess;
        const IOReturn result = performAudioEngineStop();
        if (result != kIOReturnSuccess) return result;
        fState = kIOAudioEnginePaused;
        return kIOReturnSuccess;
    });
}

IOReturn IOAudioEngine::resumeAudioEngine() {
    return runGated(getWorkLoop(), [this] {
        auto io = lockIO();
        // A resume is a fresh start: buffers are zeroed, the loop count goes back to 0, and the
        // state becomes running, not resumed.
        return fState == kIOAudioEnginePaused ? beginRunning() : kIOReturnSuccess;
    });
}

IOReturn IOAudioEngine::performAudioEngineStart() { return kIOReturnSuccess; }

IOReturn IOAudioEngine::performAudioEngineStop() { return kIOReturnSuccess; }

void IOAudioEngine::beginConfigurationChange() { ++fConfigurationChanges; }

void IOAudioEngine::completeConfigurationChange() {
    int depth = fConfigurationChanges.load();
    // A failed exchange reloads depth, so a begin or complete on another thread is counted. The
    // loop stops at zero: with depth 1 a first complete gives 0, and a second leaves it at 0
    // rather than -1.
    while (depth > 0 && !fConfigurationChanges.compare_exchange_weak(depth, depth - 1)) {
    }
}

// --- The buffer

void IOAudioEngine::setDescription(const char* description) {
    if (description) setProperty(kIOAudioEngineDescriptionKey, description);
}

const char* IOAudioEngine::getDescription() const {
    const OSString* s = OSDynamicCast(OSString, getProperty(kIOAudioEngineDescriptionKey));
    return s ? s->getCStringNoCopy() : nullptr;
}

void IOAudioEngine::setSampleRate(const IOAudioSampleRate* rate) {
    if (!rate) return;
    auto io = lockIO();
    // Both halves are packed into one 64-bit value, so getSampleRate() can read them without the
    // lock and never mix an old whole part with a new fraction. A rate of 44100 with fraction 0 is
    // stored as 44100 << 32.
    fSampleRate = UInt64(rate->whole) << 32 | rate->fraction;
}

IOAudioSampleRate IOAudioEngine::getSampleRate() const {
    const UInt64 rate = fSampleRate.load();
    return IOAudioSampleRate{static_cast<UInt32>(rate >> 32), static_cast<UInt32>(rate)};
}

void IOAudioEngine::setNumSampleFramesPerBuffer(UInt32 frames) {
    auto io = lockIO();
    // The I/O lock keeps the buffer length from changing in the middle of a pass. The sample
    // offsets below follow the same rule.
    fFramesPerBuffer = frames;
}

void IOAudioEngine::setInputSampleOffset(UInt32 frames) {
    auto io = lockIO();
    fInputOffset = frames;
}

void IOAudioEngine::setOutputSampleOffset(UInt32 frames) {
    auto io = lockIO();
    fOutputOffset = frames;
}

void IOAudioEngine::setInputSampleLatency(UInt32 frames) { fInputLatency = frames; }

void IOAudioEngine::setOutputSampleLatency(UInt32 frames) { fOutputLatency = frames; }

// The default position never moves; a driver overrides this to report where its hardware is in the
// buffer.
UInt32 IOAudioEngine::getCurrentSampleFrame() { return 0; }

void IOAudioEngine::takeTimeStamp(bool incrementLoopCount, AbsoluteTime* timestamp) {
    AbsoluteTime now;
    // The clock is read before the lock is taken, so waiting for the lock does not make the stamp
    // late.
    if (!timestamp) clock_get_uptime(&now);
    std::lock_guard<std::mutex> guard(fTimeLock);
    // Count and stamp change under one lock, so a reader gets a matching pair. Passing false
    // records a stamp without counting a loop, as for the stamp at the start of a run.
    if (incrementLoopCount) ++fLoopCount;
    fTimeStamp = timestamp ? *timestamp : now;
    fHasTimeStamp = true;
}

bool IOAudioEngine::getLoopCountAndTimeStamp(UInt32* loopCount, AbsoluteTime* timestamp) const {
    std::lock_guard<std::mutex> guard(fTimeLock);
    if (loopCount) *loopCount = fLoopCount;
    if (timestamp) *timestamp = fTimeStamp;
    // False until the first stamp after a start; the values handed out are then only the reset
    // zeros. Either pointer may be null.
    return fHasTimeStamp;
}

void IOAudioEngine::setRunEraseHead(bool erase) { fRunEraseHead = erase; }

// --- Streams

IOReturn IOAudioEngine::addAudioStream(IOAudioStream* stream) {
    // A stream belongs to the engine it was initialized with and can't be added to another.
    if (!stream || stream->getAudioEngine() != this) return kIOReturnBadArgument;
    if (!stream->attach(this)) return kIOReturnError;
    auto io = lockIO();
    OSSet* set =
        stream->getDirection() == kIOAudioStreamDirectionOutput ? outputStreams : inputStreams;
    // The set retains the stream and holds it once, so adding it again does not make a pass visit
    // it twice. The I/O lock keeps a pass from walking the set during the change.
    set->setObject(stream);
    return kIOReturnSuccess;
}

void IOAudioEngine::detachAudioStreams() {
    for (OSSet* set : {outputStreams, inputStreams}) {
        if (!set) continue;
        // The streams are attached to the engine as its clients, so when the engine itself is
        // being terminated they go down with it and are not terminated again here.
        if (!isInactive()) forEachStream(set, [](IOAudioStream* stream) { stream->terminate(); });
        // Taken for the flush only: terminate() above runs without the I/O lock, while a pass
        // still can't walk a set that is being emptied.
        auto io = lockIO();
        set->flushCollection();
    }
}

void IOAudioEngine::updateChannelNumbers() {
    auto io = lockIO();
    for (const OSSet* set : {outputStreams, inputStreams}) {
        std::vector<IOAudioStream*> streams;
        forEachStream(set, [&](IOAudioStream* stream) { streams.push_back(stream); });
        // Channel numbers follow the starting IDs, not the order of adding; the stable sort keeps
        // that order for equal IDs.
        std::stable_sort(streams.begin(), streams.end(), [](IOAudioStream* a, IOAudioStream* b) {
            return a->getStartingChannelID() < b->getStartingChannelID();
        });
        // Numbering starts at 1 for each direction. Two output streams with IDs 10 and 5 and at
        // most 2 channels each get numbers 3 and 1.
        UInt32 next = 1;
        for (IOAudioStream* stream : streams) {
            stream->setStartingChannelNumber(next);
            // The largest channel count of the available formats is used, so a change between
            // those formats does not shift the streams that follow.
            next += stream->getMaxNumChannels();
        }
    }
}

const OSSet* IOAudioEngine::getAudioStreams(IOAudioStreamDirection direction) const {
    return direction == kIOAudioStreamDirectionOutput ? outputStreams : inputStreams;
}

void IOAudioEngine::clearAllSampleBuffers() {
    for (const OSSet* set : {outputStreams, inputStreams}) {
        forEachStream(set, [](IOAudioStream* stream) {
            // With a frame size of 1 the count is in bytes, and UINT32_MAX is cut to the buffer's
            // size, so the whole buffer is cleared. A null buffer is skipped.
            zeroFrames(stream->getMixBuffer(), stream->getMixBufferSize(), 0, UINT32_MAX, 1);
            zeroFrames(stream->getSampleBuffer(), stream->getSampleBufferSize(), 0, UINT32_MAX, 1);
        });
    }
}

// --- Sample conversion

IOReturn IOAudioEngine::clipOutputSamples(const void*, void*, UInt32, UInt32,
                                          const IOAudioStreamFormat*, IOAudioStream*) {
    return kIOReturnUnsupported;
}

IOReturn IOAudioEngine::convertInputSamples(const void*, void*, UInt32, UInt32,
                                            const IOAudioStreamFormat*, IOAudioStream*) {
    return kIOReturnUnsupported;
}

IOReturn IOAudioEngine::eraseOutputSamples(const void* mixBuf, void* sampleBuf,
                                           UInt32 firstSampleFrame, UInt32 numSampleFrames,
                                           const IOAudioStreamFormat* streamFormat,
                                           IOAudioStream* audioStream) {
    if (!streamFormat || !audioStream) return kIOReturnBadArgument;
    const size_t channels = streamFormat->fNumChannels;
    // Bits are rounded up to whole bytes: 16 gives 2, and 20 gives 3.
    const size_t sampleBytes = (streamFormat->fBitWidth + 7u) / 8u;
    // The mix buffer belongs to the audio service; its floats are writable.
    zeroFrames(const_cast<void*>(mixBuf), audioStream->getMixBufferSize(), firstSampleFrame,
               numSampleFrames, channels * sizeof(float));
    // The same frames lie at different byte offsets in the two buffers. For 16-bit stereo a mix
    // frame takes 8 bytes and a sample frame 4.
    zeroFrames(sampleBuf, audioStream->getSampleBufferSize(), firstSampleFrame, numSampleFrames,
               channels * sampleBytes);
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::performFormatChange(IOAudioStream*, const IOAudioStreamFormat*,
                                            const IOAudioSampleRate*) {
    return kIOReturnSuccess;
}

// --- Controls

IOReturn IOAudioEngine::addDefaultAudioControl(IOAudioControl* control) {
    if (!control) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> guard(fControlsLock);
    auto& controls = fDefaultControls;
    if (std::find(controls.begin(), controls.end(), control) == controls.end()) {
        // The list owns one reference per control, given back on removal. Adding a control twice
        // takes no second reference and still succeeds.
        control->retain();
        controls.push_back(control);
        control->setAudioEngine(this);
    }
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::removeDefaultAudioControl(IOAudioControl* control) {
    {
        std::lock_guard<std::mutex> guard(fControlsLock);
        auto& controls = fDefaultControls;
        auto it = std::find(controls.begin(), controls.end(), control);
        if (!control || it == controls.end()) return kIOReturnNotFound;
        controls.erase(it);
        // Someone else may keep the control, so it must not go on pointing at this engine.
        control->setAudioEngine(nullptr);
    }
    control->release();  // outside the lock: it may be the last reference
    return kIOReturnSuccess;
}

void IOAudioEngine::releaseDefaultAudioControls() {
    std::vector<IOAudioControl*> controls;
    {
        std::lock_guard<std::mutex> guard(fControlsLock);
        // The list is emptied under the lock but released after it, since a release may free a
        // control and run its code.
        controls.swap(fDefaultControls);
        for (IOAudioControl* control : controls) control->setAudioEngine(nullptr);
    }
    for (IOAudioControl* control : controls) control->release();
}

// --- User clients

IOReturn IOAudioEngine::newUserClient(task_t task, void* securityID, UInt32 type,
                                      IOUserClient** handler) {
    return newUserClient(task, securityID, type, nullptr, handler);
}

IOReturn IOAudioEngine::newUserClient(task_t task, void* securityID, UInt32 type,
                                      OSDictionary* properties, IOUserClient** handler) {
    if (!handler) return kIOReturnBadArgument;
    *handler = nullptr;
    IOAudioEngineUserClient* client = nullptr;
    // The two forms are separate virtual steps: without properties the shorter one is called, so a
    // driver that overrides only that one is still used.
    const IOReturn result = properties
                                ? createUserClient(task, securityID, type, &client, properties)
                                : createUserClient(task, securityID, type, &client);
    if (result != kIOReturnSuccess) return result;
    if (!client) return kIOReturnNoMemory;
    // From here the client's creation reference is this method's to pass on. Success hands it to
    // the caller through handler; a failed attach or start releases it, after undoing the attach,
    // and leaves handler null.
    if (!client->attach(this)) {
        client->release();
        return kIOReturnError;
    }
    if (!client->start(this)) {
        client->detach(this);
        client->release();
        return kIOReturnError;
    }
    *handler = client;
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::createUserClient(task_t task, void* securityID, UInt32 type,
                                         IOAudioEngineUserClient** newUserClient) {
    *newUserClient = IOAudioEngineUserClient::withAudioEngine(this, task, securityID, type);
    return *newUserClient ? kIOReturnSuccess : kIOReturnNoMemory;
}

IOReturn IOAudioEngine::createUserClient(task_t task, void* securityID, UInt32 type,
                                         IOAudioEngineUserClient** newUserClient,
                                         OSDictionary* properties) {
    *newUserClient =
        IOAudioEngineUserClient::withAudioEngine(this, task, securityID, type, properties);
    return *newUserClient ? kIOReturnSuccess : kIOReturnNoMemory;
}

IOReturn IOAudioEngine::startClient(IOAudioEngineUserClient* client) {
    if (!client) return kIOReturnBadArgument;
    return runGated(getWorkLoop(), [&] {
        auto& started = fStartedClients;
        // A client counts once however often it starts, so one stop is enough to undo it.
        if (std::find(started.begin(), started.end(), client) != started.end())
            return kIOReturnSuccess;
        if (isInactive()) return kIOReturnNotAttached;
        // The list does not retain the client, which must be taken off before it is freed; its
        // free() does that. It is counted before the driver's start runs and taken back if that
        // fails.
        started.push_back(client);
        ++fActiveClients;
        // Later clients join without touching the run state, so an engine that was paused stays
        // paused.
        if (started.size() > 1) return kIOReturnSuccess;
        const IOReturn result = startAudioEngine();
        if (result != kIOReturnSuccess) {
            started.pop_back();
            --fActiveClients;
        }
        return result;
    });
}

IOReturn IOAudioEngine::stopClient(IOAudioEngineUserClient* client) {
    return runGated(getWorkLoop(), [&] {
        auto& started = fStartedClients;
        auto it = std::find(started.begin(), started.end(), client);
        // A client that never started, or has stopped already, is no error, so closing and freeing
        // may both call this.
        if (it == started.end()) return kIOReturnSuccess;
        started.erase(it);
        --fActiveClients;
        // The client is off the list whatever the engine answers. With two started clients the
        // first stop leaves the engine running, and the second returns the result of
        // stopAudioEngine().
        return started.empty() ? stopAudioEngine() : kIOReturnSuccess;
    });
}
