// The audio family's base classes: IOAudioDevice and IOAudioEngine.
#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngine.h>

#include "Runtime.h"

using platform::kernel::detail::ServiceAccess;

// --- IOAudioDevice

OSDefineMetaClassAndStructors(IOAudioDevice, IOService)

bool IOAudioDevice::start(IOService* provider) {
    if (!IOService::start(provider)) return false;
    if (!fWorkLoop && !(fWorkLoop = IOWorkLoop::workLoop())) return false;
    return initHardware(provider);
}

void IOAudioDevice::stop(IOService* provider) {
    deactivateAllAudioEngines();
    IOService::stop(provider);
}

bool IOAudioDevice::initHardware(IOService*) { return true; }

IOWorkLoop* IOAudioDevice::getWorkLoop() const {
    return fWorkLoop ? fWorkLoop : IOService::getWorkLoop();
}

void IOAudioDevice::free() {
    deactivateAllAudioEngines();
    OSSafeReleaseNULL(fWorkLoop);
    IOService::free();
}

const char* IOAudioDevice::stringProperty(const char* key) const {
    const OSString* s = OSDynamicCast(OSString, getProperty(key));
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
    return n ? n->unsigned32BitValue() : 0;
}

const char* IOAudioDevice::getConfigurationApplicationBundle() const {
    return stringProperty(kIOAudioDeviceConfigurationAppKey);
}

IOReturn IOAudioDevice::activateAudioEngine(IOAudioEngine* engine, bool shouldStartAudioEngine) {
    if (!engine) return kIOReturnBadArgument;
    if (!engine->attach(this)) return kIOReturnError;
    if (shouldStartAudioEngine && !ServiceAccess::startClient(engine, this, std::string())) {
        engine->detach(this);
        return kIOReturnError;
    }
    engine->retain();
    fEngines.push_back(engine);
    engine->registerService();
    return kIOReturnSuccess;
}

void IOAudioDevice::deactivateAllAudioEngines() {
    std::vector<IOAudioEngine*> engines;
    engines.swap(fEngines);
    for (IOAudioEngine* engine : engines) {
        engine->stopAudioEngine();
        engine->terminate();
        engine->release();
    }
}

// --- IOAudioEngine

OSDefineMetaClassAndStructors(IOAudioEngine, IOService)

bool IOAudioEngine::init(OSDictionary* properties) { return IOService::init(properties); }

bool IOAudioEngine::start(IOService* provider) {
    fAudioDevice = OSDynamicCast(IOAudioDevice, provider);
    if (!fAudioDevice || !IOService::start(provider)) return false;
    return initHardware(provider);
}

void IOAudioEngine::stop(IOService* provider) {
    stopAudioEngine();
    IOService::stop(provider);
}

bool IOAudioEngine::initHardware(IOService*) { return true; }

IOWorkLoop* IOAudioEngine::getWorkLoop() const {
    return fAudioDevice ? fAudioDevice->getWorkLoop() : IOService::getWorkLoop();
}

IOReturn IOAudioEngine::startAudioEngine() {
    if (fState == kIOAudioEngineRunning) return kIOReturnSuccess;
    IOReturn result = performAudioEngineStart();
    if (result == kIOReturnSuccess) fState = kIOAudioEngineRunning;
    return result;
}

IOReturn IOAudioEngine::stopAudioEngine() {
    if (fState == kIOAudioEngineStopped) return kIOReturnSuccess;
    IOReturn result = performAudioEngineStop();
    if (result == kIOReturnSuccess) fState = kIOAudioEngineStopped;
    return result;
}

IOReturn IOAudioEngine::pauseAudioEngine() {
    if (fState == kIOAudioEngineRunning || fState == kIOAudioEngineResumed) {
        IOReturn result = performAudioEngineStop();
        if (result != kIOReturnSuccess) return result;
        fState = kIOAudioEnginePaused;
    }
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::resumeAudioEngine() {
    if (fState != kIOAudioEnginePaused) return kIOReturnSuccess;
    IOReturn result = performAudioEngineStart();
    if (result == kIOReturnSuccess) fState = kIOAudioEngineRunning;
    return result;
}

IOReturn IOAudioEngine::performAudioEngineStart() { return kIOReturnSuccess; }

IOReturn IOAudioEngine::performAudioEngineStop() { return kIOReturnSuccess; }

void IOAudioEngine::beginConfigurationChange() { ++fConfigurationChanges; }

void IOAudioEngine::completeConfigurationChange() {
    if (fConfigurationChanges > 0) --fConfigurationChanges;
}
