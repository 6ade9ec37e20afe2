// A booted kernel with an audio device of its own, and a fake engine that
// records what the family and the audio service ask of it.
#pragma once

#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngine.h>
#include <IOKit/audio/IOAudioStream.h>

#include "KernelTestSupport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace atest {

// One thing the engine was asked to do.
struct Call {
    std::string what;  // "start", "stop", "clip", "convert", "erase", "format"
    UInt32 first = 0;  // frames of the range (clip, convert, erase)
    UInt32 frames = 0;
    bool inGate = false;  // on the device's work-loop gate
    bool operator==(const Call& o) const {
        return what == o.what && first == o.first && frames == o.frames;
    }
};
std::ostream& operator<<(std::ostream& out, const Call& call);

// Opens when told to; waiters block until then.
class Latch {
public:
    void open();
    void wait();
    bool isOpen() const;

private:
    mutable std::mutex fLock;
    std::condition_variable fOpened;
    bool fOpen = false;
};

struct FakeEngineConfig {
    UInt32 framesPerBuffer = 64;
    UInt32 outputChannels = 2;
    UInt32 inputChannels = 2;
    UInt32 inputOffset = 4;
    UInt32 outputOffset = 8;
};

IOAudioStreamFormat floatFormat(UInt32 channels, UInt32 driverTag = 0);

}  // namespace atest

// Float "hardware" of one output and one input stream: clip copies the mix
// buffer into the output hardware, convert copies the input hardware out.
// Streams are made by initHardware; the start hook enables the erase head
// as a driver's does (under the I/O lock, which is recursive).
class FakeEngine : public IOAudioEngine {
    OSDeclareDefaultStructors(FakeEngine)

public:
    virtual bool initWithConfig(const atest::FakeEngineConfig& config);
    bool initHardware(IOService* provider) override;

    UInt32 getCurrentSampleFrame() override { return currentFrame.load(); }
    IOReturn performAudioEngineStart() override;
    IOReturn performAudioEngineStop() override;
    IOReturn clipOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 first, UInt32 frames,
                               const IOAudioStreamFormat* format, IOAudioStream* stream) override;
    IOReturn convertInputSamples(const void* sampleBuf, void* destBuf, UInt32 first, UInt32 frames,
                                 const IOAudioStreamFormat* format, IOAudioStream* stream) override;
    IOReturn eraseOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 first, UInt32 frames,
                                const IOAudioStreamFormat* format, IOAudioStream* stream) override;
    IOReturn performFormatChange(IOAudioStream* stream, const IOAudioStreamFormat* format,
                                 const IOAudioSampleRate* rate) override;

    std::vector<atest::Call> calls() const;
    void clearCalls();
    // Moves the hardware to frame; a move backwards is a wrap of the
    // buffer and stamps a loop, as a driver does.
    void moveTo(UInt32 frame);

    atest::FakeEngineConfig config;
    IOAudioStream* output = nullptr;  // held by the engine's sets
    IOAudioStream* input = nullptr;
    std::vector<float> mixBuffer, outputHardware, inputHardware;
    std::atomic<UInt32> currentFrame{0};

    // Test hooks.
    std::atomic<atest::Latch*> holdClip{nullptr};  // the next clip waits on it
    atest::Latch clipEntered;                      // opened when that clip has begun
    std::atomic<bool> clipRunning{false};
    std::atomic<bool> stopDuringClip{false};  // a stop hook ran while a clip did
    IOReturn formatChangeResult = kIOReturnSuccess;
    IOAudioStreamFormat lastFormat{};
    IOAudioSampleRate lastRate{};
    bool lastRateGiven = false;

private:
    void record(const char* what, UInt32 first = 0, UInt32 frames = 0);
    bool inGate() const;

    mutable std::mutex fCallsLock;
    std::vector<atest::Call> fCalls;
};

namespace atest {

// A booted kernel and an IOAudioDevice started on the registry root.
class AudioFamilyTest : public ktest::BootedKernel {
protected:
    void SetUp() override;
    void TearDown() override;

    // An initialised fake engine, activated on the device (the device keeps
    // it; the returned pointer stays valid until TearDown).
    FakeEngine* activateEngine(const FakeEngineConfig& config = {});
    IOWorkLoop* workLoop() const { return fDevice->getWorkLoop(); }

    IOAudioDevice* fDevice = nullptr;
};

}  // namespace atest
