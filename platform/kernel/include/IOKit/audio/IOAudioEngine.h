// Base of an audio engine, a client of its IOAudioDevice: the buffer as the
// operating system's audio service sees it (rate, frames, offsets,
// latencies), its streams, the run state, the time stamps of the buffer's
// loops, its default controls and the user clients the audio service
// opens on it. platform::kernel::AudioClient is that audio service.
//
// Threads:
// - Start, stop, pause and resume, user-client starts and stops, format
//   changes (IOAudioStream) and control value changes (IOAudioControl) run
//   under the device's work-loop gate; they take it when the caller does
//   not hold it.
// - The audio service's I/O passes hold the engine's I/O lock (lockIO) and
//   do I/O only while the engine runs. Run-state changes, the buffer
//   setters, stream changes and format changes take the lock too: pause
//   and stop return only after a running pass (and its clip, convert or
//   erase call) has ended, no pass does I/O again until the engine runs
//   again, and a pass never sees a change half made. The lock is
//   recursive, so the driver's start and stop hooks may call the setters;
//   a clip, convert or erase call must not wait for the gate.
// - takeTimeStamp may be called from any thread (the isochronous
//   callbacks); it takes only a short lock of its own.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <atomic>
#include <mutex>
#include <vector>

class IOAudioControl;
class IOAudioDevice;
class IOAudioEngineUserClient;
class IOAudioStream;
class OSSet;

class IOAudioEngine : public IOService {
    OSDeclareDefaultStructors(IOAudioEngine)

public:
    bool init(OSDictionary* properties) override;
    // The provider must be an IOAudioDevice; calls initHardware().
    bool start(IOService* provider) override;
    // Stops a running engine, detaches the streams, drops the controls
    // and forgets the device.
    void stop(IOService* provider) override;
    virtual bool initHardware(IOService* provider);

    // The device's work loop.
    IOWorkLoop* getWorkLoop() const override;
    // Null before start and after stop.
    IOAudioDevice* getAudioDevice() const { return fAudioDevice.load(); }

    // --- Run state
    // Start from stopped: the streams' mix and sample buffers are cleared
    // (as far as their sizes say), the time stamps reset, then
    // performAudioEngineStart(); running on success. A paused engine stays
    // paused (it runs again at its resume).
    virtual IOReturn startAudioEngine();
    // From running: performAudioEngineStop(), then stopped. From paused:
    // stopped (its stop hook already ran at the pause).
    virtual IOReturn stopAudioEngine();
    // From running: performAudioEngineStop(), then paused. Otherwise nothing.
    virtual IOReturn pauseAudioEngine();
    // From paused: as a start. Otherwise nothing.
    virtual IOReturn resumeAudioEngine();
    IOAudioEngineState getState() const { return fState.load(); }

    virtual IOReturn performAudioEngineStart();
    virtual IOReturn performAudioEngineStop();

    // Brackets a change of streams or format; nests. An unmatched
    // completion is ignored.
    virtual void beginConfigurationChange();
    virtual void completeConfigurationChange();
    bool isConfigurationChanging() const { return fConfigurationChanges.load() > 0; }

    // --- The buffer
    virtual void setDescription(const char* description);
    const char* getDescription() const;
    virtual void setSampleRate(const IOAudioSampleRate* rate);
    IOAudioSampleRate getSampleRate() const;
    virtual void setNumSampleFramesPerBuffer(UInt32 frames);
    UInt32 getNumSampleFramesPerBuffer() const { return fFramesPerBuffer.load(); }
    // Frames the audio service stays behind (input) or ahead of (output)
    // the current sample frame.
    virtual void setInputSampleOffset(UInt32 frames);
    virtual void setOutputSampleOffset(UInt32 frames);
    UInt32 getInputSampleOffset() const { return fInputOffset.load(); }
    UInt32 getOutputSampleOffset() const { return fOutputOffset.load(); }
    virtual void setInputSampleLatency(UInt32 frames);
    virtual void setOutputSampleLatency(UInt32 frames);
    UInt32 getInputSampleLatency() const { return fInputLatency.load(); }
    UInt32 getOutputSampleLatency() const { return fOutputLatency.load(); }

    // The frame of the buffer the hardware is at, 0 to frames per buffer - 1.
    virtual UInt32 getCurrentSampleFrame();

    // Marks the time the buffer passed frame 0: counts one loop when
    // incrementLoopCount is set; timestamp null means now.
    virtual void takeTimeStamp(bool incrementLoopCount = true, AbsoluteTime* timestamp = nullptr);
    // Loops and time of the last stamp since the engine last began to run;
    // false when there is none yet.
    bool getLoopCountAndTimeStamp(UInt32* loopCount, AbsoluteTime* timestamp) const;

    // The erase head clears the output streams' mix buffers behind the
    // current sample frame (eraseOutputSamples).
    virtual void setRunEraseHead(bool erase);
    bool getRunEraseHead() const { return fRunEraseHead.load(); }

    // --- Streams
    // stream must have been initialised with this engine. Attaches it
    // to the engine and adds it to its direction's set.
    virtual IOReturn addAudioStream(IOAudioStream* stream);
    // Terminates every stream (unless the engine is inactive) and empties
    // both sets.
    virtual void detachAudioStreams();
    // Numbers the channels of each direction from 1, streams in the order
    // of their starting channel IDs.
    virtual void updateChannelNumbers();
    // The direction's set, not retained: read it under lockIO, or on the
    // gate while the engine does not run.
    const OSSet* getAudioStreams(IOAudioStreamDirection direction) const;

    // --- Sample conversion, called by the audio service's I/O passes for
    // ranges that never cross the buffer's end. The base clip and convert
    // are unsupported; the base erase zeroes frames of the mix buffer and
    // of the sample buffer, as far as the stream's buffer sizes reach.
    virtual IOReturn clipOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                                       UInt32 numSampleFrames,
                                       const IOAudioStreamFormat* streamFormat,
                                       IOAudioStream* audioStream);
    virtual IOReturn convertInputSamples(const void* sampleBuf, void* destBuf,
                                         UInt32 firstSampleFrame, UInt32 numSampleFrames,
                                         const IOAudioStreamFormat* streamFormat,
                                         IOAudioStream* audioStream);
    virtual IOReturn eraseOutputSamples(const void* mixBuf, void* sampleBuf,
                                        UInt32 firstSampleFrame, UInt32 numSampleFrames,
                                        const IOAudioStreamFormat* streamFormat,
                                        IOAudioStream* audioStream);

    // A format (and, when not null, rate) the audio service asked a stream
    // for; on the gate. Success lets the stream take it. The base succeeds.
    virtual IOReturn performFormatChange(IOAudioStream* audioStream,
                                         const IOAudioStreamFormat* newFormat,
                                         const IOAudioSampleRate* newSampleRate);

    // --- Controls (retained while they are default controls)
    virtual IOReturn addDefaultAudioControl(IOAudioControl* control);
    // kIOReturnNotFound when control is not one of them.
    virtual IOReturn removeDefaultAudioControl(IOAudioControl* control);

    // --- User clients of the audio service
    // createUserClient (the form with properties when they are given),
    // then attach and start; *handler is retained for the caller.
    virtual IOReturn newUserClient(task_t task, void* securityID, UInt32 type,
                                   IOUserClient** handler);
    virtual IOReturn newUserClient(task_t task, void* securityID, UInt32 type,
                                   OSDictionary* properties, IOUserClient** handler);
    // kIOReturnNoMemory when the client cannot be made.
    virtual IOReturn createUserClient(task_t task, void* securityID, UInt32 type,
                                      IOAudioEngineUserClient** newUserClient);
    virtual IOReturn createUserClient(task_t task, void* securityID, UInt32 type,
                                      IOAudioEngineUserClient** newUserClient,
                                      OSDictionary* properties);
    // The engine runs while it has started clients: the first start
    // starts a stopped engine, the last stop stops it. Each client counts
    // once; stopping one that is not started does nothing.
    virtual IOReturn startClient(IOAudioEngineUserClient* client);
    virtual IOReturn stopClient(IOAudioEngineUserClient* client);
    unsigned int getNumActiveUserClients() const { return fActiveClients.load(); }

    // --- For the audio service's side (AudioClient)
    std::unique_lock<std::recursive_mutex> lockIO() const {
        return std::unique_lock<std::recursive_mutex>(fIOLock);
    }
    // Changes each time the engine begins to run (start or resume).
    UInt32 getRunGeneration() const { return fRunGeneration.load(); }

protected:
    void free() override;
    // Zeroes every stream's mix and sample buffer (their sizes' worth).
    virtual void clearAllSampleBuffers();

    OSSet* outputStreams = nullptr;
    OSSet* inputStreams = nullptr;

private:
    IOReturn beginRunning();
    void releaseDefaultAudioControls();

    std::atomic<IOAudioDevice*> fAudioDevice{nullptr};
    std::atomic<IOAudioEngineState> fState{kIOAudioEngineStopped};
    std::atomic<int> fConfigurationChanges{0};
    std::atomic<UInt32> fRunGeneration{0};
    mutable std::recursive_mutex fIOLock;

    std::atomic<UInt64> fSampleRate{0};  // whole << 32 | fraction, read in one piece
    std::atomic<UInt32> fFramesPerBuffer{0};
    std::atomic<UInt32> fInputOffset{0};
    std::atomic<UInt32> fOutputOffset{0};
    std::atomic<UInt32> fInputLatency{0};
    std::atomic<UInt32> fOutputLatency{0};
    std::atomic<bool> fRunEraseHead{false};

    mutable std::mutex fTimeLock;
    UInt32 fLoopCount = 0;
    AbsoluteTime fTimeStamp = 0;
    bool fHasTimeStamp = false;

    // Changed by the driver's work loop and by termination alike.
    std::mutex fControlsLock;
    std::vector<IOAudioControl*> fDefaultControls;
    std::vector<IOAudioEngineUserClient*> fStartedClients;  // on the gate
    std::atomic<unsigned int> fActiveClients{0};
};
