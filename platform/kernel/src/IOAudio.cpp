// The audio family's device base, IOAudioDevice. The engine, its streams
// and controls are in platform/kernel/audio.
#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngine.h>

#include "Runtime.h"

using platform::kernel::detail::ServiceAccess;

// --- IOAudioDevice

OSDefineMetaClassAndStructors(IOAudioDevice, IOService)

bool IOAudioDevice::start(IOService* provider) {
    if (!IOService::start(provider)) return false;
    // A work loop that is already set is kept. Failing to create one fails the start before the
    // hardware is touched.
    if (!fWorkLoop && !(fWorkLoop = IOWorkLoop::workLoop())) return false;
    return initHardware(provider);
}

void IOAudioDevice::stop(IOService* provider) {
    // Engines go first, while the device is still a started service.
    deactivateAllAudioEngines();
    IOService::stop(provider);
}

// The default for subclasses that have nothing to set up; returning false from an override makes
// start() fail.
bool IOAudioDevice::initHardware(IOService*) { return true; }

IOWorkLoop* IOAudioDevice::getWorkLoop() const {
    // Before start() has made a loop, the provider chain's loop is used.
    return fWorkLoop ? fWorkLoop : IOService::getWorkLoop();
}

void IOAudioDevice::free() {
    // Covers a device freed without stop(). After a stop() the list is already empty and this does
    // nothing.
    deactivateAllAudioEngines();
    OSSafeReleaseNULL(fWorkLoop);
    IOService::free();
}

const char* IOAudioDevice::stringProperty(const char* key) const {
    const OSString* s = OSDynamicCast(OSString, getProperty(key));
    // The pointer belongs to the property's string, so it lasts only as long as that object. A
    // missing property or one of another type gives null.
    return s ? s->getCStringNoCopy() : nullptr;
}

void IOAudioDevice::setDeviceName(const char* name) { setProperty(kIOAudioDeviceNameKey, name); }

void IOAudioDevice::setDeviceShortName(const char* shortName) {
    setProperty(kIOAudioDeviceShortNameKey, shortName);
}

void IOAudioDevice::setManufacturerName(const char* name) {
    setProperty(kIOAudioDeviceManufacturerNameKey, name);
}

void IOAudioDevice::setDeviceTransportType(UInt32 transportType) {
    setProperty(kIOAudioDeviceTransportTypeKey, transportType, 32);
}

void IOAudioDevice::setConfigurationApplicationBundle(const char* bundleID) {
    setProperty(kIOAudioDeviceConfigurationAppKey, bundleID);
}

const char* IOAudioDevice::getDeviceName() const { return stringProperty(kIOAudioDeviceNameKey); }

const char* IOAudioDevice::getDeviceShortName() const {
    return stringProperty(kIOAudioDeviceShortNameKey);
}

const char* IOAudioDevice::getManufacturerName() const {
    return stringProperty(kIOAudioDeviceManufacturerNameKey);
}

UInt32 IOAudioDevice::getDeviceTransportType() const {
    const OSNumber* n = OSDynamicCast(OSNumber, getProperty(kIOAudioDeviceTransportTypeKey));
    // 0 stands for a missing or non-numeric property.
    return n ? n->unsigned32BitValue() : 0;
}

const char* IOAudioDevice::getConfigurationApplicationBundle() const {
    return stringProperty(kIOAudioDeviceConfigurationAppKey);
}

IOReturn IOAudioDevice::activateAudioEngine(IOAudioEngine* engine, bool shouldStartAudioEngine) {
    if (!engine) return kIOReturnBadArgument;
    if (!engine->attach(this)) return kIOReturnError;
    // A failed start undoes the attach, leaving the engine neither listed nor registered. Without
    // the start flag the engine is still attached, listed and registered.
    if (shouldStartAudioEngine && !ServiceAccess::startClient(engine, this, std::string())) {
        engine->detach(this);
        return kIOReturnError;
    }
    // The list holds its own reference, which deactivateAllAudioEngines gives back. Registration
    // comes last, so matching sees an engine the device already tracks.
    engine->retain();
    fEngines.push_back(engine);
    engine->registerService();
    return kIOReturnSuccess;
}

void IOAudioDevice::deactivateAllAudioEngines() {
    std::vector<IOAudioEngine*> engines;
    // The member list is emptied before any engine is called, so a nested or later call finds
    // nothing and no engine is released twice.
    engines.swap(fEngines);
    for (IOAudioEngine* engine : engines) {
        // The engine is stopped before it is terminated. The list's reference is dropped last
        // because both calls need the object.
        engine->stopAudioEngine();
        engine->terminate();
        engine->release();
    }
}
