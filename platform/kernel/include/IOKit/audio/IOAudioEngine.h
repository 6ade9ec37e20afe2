// Base of an audio engine, a client of its IOAudioDevice. Only the life
// cycle and the run state for now: the streams, buffers, controls and time
// stamps come with the engine itself.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/audio/IOAudioTypes.h>

class IOAudioDevice;

class IOAudioEngine : public IOService {
    OSDeclareDefaultStructors(IOAudioEngine)

public:
    bool init(OSDictionary* properties) override;
    // The provider must be an IOAudioDevice; calls initHardware().
    bool start(IOService* provider) override;
    // Stops a running engine first.
    void stop(IOService* provider) override;
    virtual bool initHardware(IOService* provider);

    // The device's work loop.
    IOWorkLoop* getWorkLoop() const override;
    IOAudioDevice* getAudioDevice() const { return fAudioDevice; }

    // Run state; start and stop call the hardware hooks below.
    virtual IOReturn startAudioEngine();
    virtual IOReturn stopAudioEngine();
    virtual IOReturn pauseAudioEngine();
    virtual IOReturn resumeAudioEngine();
    IOAudioEngineState getState() const { return fState; }

    virtual IOReturn performAudioEngineStart();
    virtual IOReturn performAudioEngineStop();

    // Brackets a change of streams or format; nests.
    virtual void beginConfigurationChange();
    virtual void completeConfigurationChange();
    bool isConfigurationChanging() const { return fConfigurationChanges > 0; }

private:
    IOAudioDevice* fAudioDevice = nullptr;
    IOAudioEngineState fState = kIOAudioEngineStopped;
    int fConfigurationChanges = 0;
};
