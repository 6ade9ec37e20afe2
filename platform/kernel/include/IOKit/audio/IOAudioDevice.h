// Base of an audio device service: its own work loop, its identity as the
// operating system shows it, and the audio engines it has activated.
// start() creates the work loop and calls initHardware(); stop()
// deactivates the engines.
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <vector>

class IOAudioEngine;

class IOAudioDevice : public IOService {
    OSDeclareDefaultStructors(IOAudioDevice)

public:
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    // The device's hardware start; false fails start(). The base succeeds.
    virtual bool initHardware(IOService* provider);

    IOWorkLoop* getWorkLoop() const override;

    // Identity; each is also a registry property (IOAudioTypes.h).
    void setDeviceName(const char* name);
    void setDeviceShortName(const char* shortName);
    void setManufacturerName(const char* name);
    void setDeviceTransportType(UInt32 transportType);
    void setConfigurationApplicationBundle(const char* bundleID);
    const char* getDeviceName() const;
    const char* getDeviceShortName() const;
    const char* getManufacturerName() const;
    UInt32 getDeviceTransportType() const;
    const char* getConfigurationApplicationBundle() const;

    // Attaches the engine to this device, starts it (when asked), registers
    // it and keeps a reference on it. Call on the device's work loop.
    virtual IOReturn activateAudioEngine(IOAudioEngine* engine, bool shouldStartAudioEngine = true);
    // Stops and terminates every active engine and drops the references.
    virtual void deactivateAllAudioEngines();
    unsigned int getAudioEngineCount() const { return static_cast<unsigned int>(fEngines.size()); }

protected:
    void free() override;

private:
    const char* stringProperty(const char* key) const;

    IOWorkLoop* fWorkLoop = nullptr;
    std::vector<IOAudioEngine*> fEngines;
};
