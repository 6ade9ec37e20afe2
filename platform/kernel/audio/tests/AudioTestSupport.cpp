/*
 * Runs an IOAudioEngine on plain float vectors instead of hardware and logs each hook the tests
 * look at. activateEngine configures an engine and hands it to the device; initHardware then sizes
 * the buffers and makes one output and one input stream over them. The start, stop, clip, convert,
 * erase and format hooks add a Call under fCallsLock, which tests read back as a copy through
 * calls(). A test moves the play position itself with moveTo, and can hold a clip in progress with
 * a Latch.
 */
#include "AudioTestSupport.h"

#include <libkern/c++/OSSet.h>

#include <algorithm>
#include <ostream>

OSDefineMetaClassAndStructors(FakeEngine, IOAudioEngine)

namespace atest {

// Leaves out inGate, as operator== does, so two calls that compare equal also print the same.
std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.what << "(" << call.first << "," << call.frames << ")";
}

void Latch::open() {
    {
        // The inner scope frees the lock before notify_all, so a woken waiter doesn't at once
        // block on it again.
        std::lock_guard<std::mutex> guard(fLock);
        fOpen = true;
    }
    fOpened.notify_all();
}

void Latch::wait() {
    std::unique_lock<std::mutex> lock(fLock);
    // The predicate covers spurious wake-ups and a latch opened before the wait began. Nothing
    // closes a latch again, so later waits return at once.
    fOpened.wait(lock, [this] { return fOpen; });
}

bool Latch::isOpen() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fOpen;
}

IOAudioStreamFormat floatFormat(UInt32 channels, UInt32 driverTag) {
    IOAudioStreamFormat f{};
    f.fNumChannels = channels;
    f.fSampleFormat = kIOAudioStreamSampleFormatLinearPCM;
    f.fNumericRepresentation = kIOAudioStreamNumericRepresentationIEEE754Float;
    f.fBitDepth = 32;
    f.fBitWidth = 32;
    f.fAlignment = kIOAudioStreamAlignmentLowByte;
    f.fByteOrder = kIOAudioStreamByteOrderLittleEndian;
    f.fIsMixable = kIOAudioStreamMixable;
    f.fDriverTag = driverTag;
    return f;
}

}  // namespace atest

using atest::Call;
using atest::FakeEngineConfig;

namespace {

// Returns a stream the caller must release, or null when init fails. It offers one format at
// exactly 48000 and makes it current with false as the second argument, so performFormatChange
// isn't called and no "format" entry shows up before a test begins.
IOAudioStream* newStream(IOAudioEngine* engine, IOAudioStreamDirection direction, UInt32 channels) {
    auto* stream = new IOAudioStream;
    if (!stream->initWithAudioEngine(engine, direction, 1, "Fake")) {
        stream->release();
        return nullptr;
    }
    const IOAudioSampleRate rate{48000, 0};
    const IOAudioStreamFormat format = atest::floatFormat(channels);
    stream->addAvailableFormat(&format, &rate, &rate);
    stream->setFormat(&format, false);
    return stream;
}

UInt32 bytes(const std::vector<float>& buffer) {
    return static_cast<UInt32>(buffer.size() * sizeof(float));
}

}  // namespace

// The configuration must be in place before initHardware, which sizes every buffer from it.
bool FakeEngine::initWithConfig(const FakeEngineConfig& c) {
    if (!IOAudioEngine::init(nullptr)) return false;
    config = c;
    return true;
}

bool FakeEngine::initHardware(IOService* provider) {
    if (!IOAudioEngine::initHardware(provider)) return false;
    const UInt32 frames = config.framesPerBuffer;
    setNumSampleFramesPerBuffer(frames);
    setInputSampleOffset(config.inputOffset);
    setOutputSampleOffset(config.outputOffset);
    // The streams get raw pointers into these vectors below, so the vectors must have their final
    // size first and must not be resized while the streams live. With the defaults each holds 64 *
    // 2 = 128 floats, or 512 bytes.
    mixBuffer.assign(size_t(frames) * config.outputChannels, 0.0f);
    outputHardware.assign(mixBuffer.size(), 0.0f);
    inputHardware.assign(size_t(frames) * config.inputChannels, 0.0f);

    output = newStream(this, kIOAudioStreamDirectionOutput, config.outputChannels);
    input = newStream(this, kIOAudioStreamDirectionInput, config.inputChannels);
    if (!output || !input) return false;
    output->setMixBuffer(mixBuffer.data(), bytes(mixBuffer));
    output->setSampleBuffer(outputHardware.data(), bytes(outputHardware));
    input->setSampleBuffer(inputHardware.data(), bytes(inputHardware));
    addAudioStream(output);
    addAudioStream(input);
    output->release();  // the sets keep them
    input->release();
    return true;
}

bool FakeEngine::inGate() const {
    IOWorkLoop* loop = getWorkLoop();
    // An engine without a work loop counts as outside the gate.
    return loop && loop->inGate();
}

void FakeEngine::record(const char* what, UInt32 first, UInt32 frames) {
    // The gate is tested on the thread that runs the hook, before fCallsLock is taken, so that
    // lock isn't held while the work loop is queried.
    Call call{what, first, frames, inGate()};
    std::lock_guard<std::mutex> guard(fCallsLock);
    fCalls.push_back(call);
}

std::vector<Call> FakeEngine::calls() const {
    std::lock_guard<std::mutex> guard(fCallsLock);
    return fCalls;
}

void FakeEngine::clearCalls() {
    std::lock_guard<std::mutex> guard(fCallsLock);
    fCalls.clear();
}

void FakeEngine::moveTo(UInt32 frame) {
    // Frames past the end fold back: with 64 frames, 70 becomes 6. Moving to the frame already
    // current is not a wrap, because the comparison is strict.
    frame %= config.framesPerBuffer;
    const bool wrapped = frame < currentFrame.load();
    // The new position is stored before the time stamp, so code that asks for the current frame
    // during the stamp sees the one after the wrap.
    currentFrame = frame;
    if (wrapped) takeTimeStamp(true);
}

IOReturn FakeEngine::performAudioEngineStart() {
    record("start");
    setRunEraseHead(true);  // as a driver's start does, under the I/O lock
    return kIOReturnSuccess;
}

IOReturn FakeEngine::performAudioEngineStop() {
    record("stop");
    // Only noted, not refused: a test reads stopDuringClip afterwards to learn whether a stop
    // overlapped a clip.
    if (clipRunning) stopDuringClip = true;
    return kIOReturnSuccess;
}

IOReturn FakeEngine::clipOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 first,
                                       UInt32 frames, const IOAudioStreamFormat* format,
                                       IOAudioStream*) {
    clipRunning = true;
    record("clip", first, frames);
    // The exchange takes the latch out, so one clip alone is held and later ones run through.
    // clipEntered opens before the wait, which tells the test that the clip is inside the hook
    // with clipRunning set.
    if (atest::Latch* hold = holdClip.exchange(nullptr)) {
        clipEntered.open();
        hold->wait();
    }
    // Samples are interleaved, so frames are scaled by the channel count: first 10 and frames 4 in
    // stereo copy 8 floats from index 20. The same offset applies to both buffers.
    const size_t offset = size_t(first) * format->fNumChannels;
    const size_t count = size_t(frames) * format->fNumChannels;
    std::copy_n(static_cast<const float*>(mixBuf) + offset, count,
                static_cast<float*>(sampleBuf) + offset);
    clipRunning = false;
    return kIOReturnSuccess;
}

IOReturn FakeEngine::convertInputSamples(const void* sampleBuf, void* destBuf, UInt32 first,
                                         UInt32 frames, const IOAudioStreamFormat* format,
                                         IOAudioStream*) {
    record("convert", first, frames);
    const size_t offset = size_t(first) * format->fNumChannels;
    // Only the source is offset by first. The destination holds just the requested range, so it is
    // filled from its start.
    std::copy_n(static_cast<const float*>(sampleBuf) + offset,
                size_t(frames) * format->fNumChannels, static_cast<float*>(destBuf));
    return kIOReturnSuccess;
}

IOReturn FakeEngine::eraseOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 first,
                                        UInt32 frames, const IOAudioStreamFormat* format,
                                        IOAudioStream* stream) {
    record("erase", first, frames);
    // The hardware copy is the "played" output: only the mix is erased.
    return IOAudioEngine::eraseOutputSamples(mixBuf, nullptr, first, frames, format, stream);
}

IOReturn FakeEngine::performFormatChange(IOAudioStream*, const IOAudioStreamFormat* format,
                                         const IOAudioSampleRate* rate) {
    record("format");
    // Copied by value, so tests can inspect it after the caller's format has gone. lastRate keeps
    // its earlier value when no rate is given, so lastRateGiven must be checked first.
    lastFormat = *format;
    lastRateGiven = rate != nullptr;
    if (rate) lastRate = *rate;
    return formatChangeResult;
}

namespace atest {

void AudioFamilyTest::SetUp() {
    BootedKernel::SetUp();
    fDevice = new IOAudioDevice;
    ASSERT_TRUE(fDevice->init());
    auto* root = static_cast<IOService*>(IORegistryEntry::getRegistryRoot());
    ASSERT_TRUE(fDevice->attach(root));
    ASSERT_TRUE(fDevice->start(root));
}

void AudioFamilyTest::TearDown() {
    if (fDevice) {
        auto* root = static_cast<IOService*>(IORegistryEntry::getRegistryRoot());
        // The device is stopped and the registry left to settle before it is detached and
        // released, so work still under way doesn't meet a device that has gone.
        fDevice->stop(root);  // deactivates the engines
        EXPECT_EQ(IOService::waitQuiet(), kIOReturnSuccess);
        fDevice->detach(root);
        OSSafeReleaseNULL(fDevice);
    }
    BootedKernel::TearDown();
}

FakeEngine* AudioFamilyTest::activateEngine(const FakeEngineConfig& config) {
    auto* engine = new FakeEngine;
    EXPECT_TRUE(engine->initWithConfig(config));
    EXPECT_EQ(fDevice->activateAudioEngine(engine), kIOReturnSuccess);
    engine->release();  // the device keeps it
    return engine;
}

}  // namespace atest
