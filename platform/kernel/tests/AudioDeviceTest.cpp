// The audio family's bases: the device's start, identity and work loop, and
// the engines it activates.
#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngine.h>
#include <platform/kernel/PropertyList.h>

#include "KernelTestSupport.h"

namespace {
// The tests drive a bus, a device and an engine through matching, start and termination, and check
// which driver callbacks ran and in what order. The overrides write to one shared journal before
// any call to their base class, so the journal's order is the order of entry. The fixture empties
// it and boots the kernel; a test then adds a personality to the catalogue, publishes a bus and
// waits until the service threads are quiet. Only after that wait are the bus's client and the
// journal settled enough to compare.
ktest::Journal gAudioJournal;
}

// Has no behaviour of its own. The personality names it as IOProviderClass, so publishing one is
// what brings a TestAudioDevice up.
class TestAudioBus : public IOService {
    OSDeclareDefaultStructors(TestAudioBus)
};
OSDefineMetaClassAndStructors(TestAudioBus, IOService)

class TestAudioDevice : public IOAudioDevice {
    OSDeclareDefaultStructors(TestAudioDevice)
public:
    bool initHardware(IOService* provider) override {
        gAudioJournal.add("initHardware");
        // The property comes from the personality that matched. Without the key getProperty()
        // gives null, which differs from kOSBooleanTrue, so the start goes on; comparing pointers
        // is enough because the booleans are singletons.
        return IOAudioDevice::initHardware(provider) && getProperty("InitFails") != kOSBooleanTrue;
    }
    void stop(IOService* provider) override {
        // Written before the base class runs, since its stop drops the engines: "engine free" has
        // to land after this entry.
        gAudioJournal.add("device stop");
        IOAudioDevice::stop(provider);
    }
protected:
    void free() override {
        gAudioJournal.add("device free");
        IOAudioDevice::free();
    }
};
OSDefineMetaClassAndStructors(TestAudioDevice, IOAudioDevice)

class TestEngine : public IOAudioEngine {
    OSDeclareDefaultStructors(TestEngine)
public:
    bool initHardware(IOService* provider) override {
        gAudioJournal.add("engine initHardware");
        return IOAudioEngine::initHardware(provider);
    }
    IOReturn performAudioEngineStart() override {
        gAudioJournal.add("performAudioEngineStart");
        // Succeeds without any hardware, so startAudioEngine() can go on to the running state.
        return kIOReturnSuccess;
    }
    IOReturn performAudioEngineStop() override {
        gAudioJournal.add("performAudioEngineStop");
        return kIOReturnSuccess;
    }
    void stop(IOService* provider) override {
        gAudioJournal.add("engine stop");
        IOAudioEngine::stop(provider);
    }
protected:
    void free() override {
        gAudioJournal.add("engine free");
        IOAudioEngine::free();
    }
};
OSDefineMetaClassAndStructors(TestEngine, IOAudioEngine)

namespace {

using platform::kernel::Catalogue;

class AudioDevice : public ktest::BootedKernel {
protected:
    void SetUp() override {
        // Shutting down the kernel after an earlier test can still add stops and frees, and some
        // tests compare the whole journal.
        gAudioJournal.clear();
        BootedKernel::SetUp();
    }

    // A bus with a TestAudioDevice matched on it (when its start succeeds).
    TestAudioBus* busWithDevice(bool initFails = false) {
        std::string xml = "<plist><dict><key>IOClass</key><string>TestAudioDevice</string>"
                          "<key>IOProviderClass</key><string>TestAudioBus</string>";
        if (initFails) xml += "<key>InitFails</key><true/>";
        xml += "</dict></plist>";
        OSObject* personality = platform::kernel::PropertyList::parseXML(xml);
        OSArray* list = OSArray::withCapacity(1);
        list->setObject(personality);
        // Must come before the bus is registered, so that the first matching already finds the
        // personality.
        Catalogue::addPersonalities(list);
        list->release();
        personality->release();

        TestAudioBus* bus = new TestAudioBus;
        bus->init();
        bus->attach(static_cast<IOService*>(IORegistryEntry::getRegistryRoot()));
        bus->registerService();
        // The registry holds the bus from attach() on. Callers get a borrowed pointer and must not
        // release it.
        bus->release();
        // Matching runs on a service thread; before this wait getClient() could still be null for
        // a device that is about to start.
        EXPECT_EQ(IOService::waitQuiet(), kIOReturnSuccess);
        return bus;
    }

    // The caller owns one reference and has to release it, also after an activation.
    TestEngine* newEngine() {
        TestEngine* engine = new TestEngine;
        EXPECT_TRUE(engine->init(nullptr));
        return engine;
    }
};

TEST_F(AudioDevice, StartRunsInitHardwareOnItsOwnWorkLoop) {
    TestAudioBus* bus = busWithDevice();
    auto* device = OSDynamicCast(TestAudioDevice, bus->getClient());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(gAudioJournal.has("initHardware"));
    IOWorkLoop* loop = device->getWorkLoop();
    ASSERT_NE(loop, nullptr);
    EXPECT_NE(loop, bus->getWorkLoop());  // not the shared one
}

TEST_F(AudioDevice, FailedInitHardwareFailsTheStart) {
    TestAudioBus* bus = busWithDevice(true);
    EXPECT_EQ(bus->getClient(), nullptr);
    // The whole list is compared, so it also shows that a failed start frees the device without
    // calling its stop().
    EXPECT_EQ(gAudioJournal.entries(), (std::vector<std::string>{"initHardware", "device free"}));
}

TEST_F(AudioDevice, IdentityIsKeptAsProperties) {
    auto* device = OSDynamicCast(TestAudioDevice, busWithDevice()->getClient());
    ASSERT_NE(device, nullptr);
    device->setDeviceName("Vesk II PLQ");
    device->setDeviceShortName("Vesk II");
    device->setManufacturerName("QV Technologies");
    device->setDeviceTransportType(kIOAudioDeviceTransportTypeFireWire);
    device->setConfigurationApplicationBundle("org.example.panel");
    EXPECT_STREQ(device->getDeviceName(), "Vesk II PLQ");
    EXPECT_STREQ(device->getDeviceShortName(), "Vesk II");
    EXPECT_STREQ(device->getManufacturerName(), "QV Technologies");
    // Compared with the number itself, so a changed constant fails here as well.
    EXPECT_EQ(device->getDeviceTransportType(), 0x31333934u);
    EXPECT_STREQ(device->getConfigurationApplicationBundle(), "org.example.panel");
    // The setter and the registry property share one value: a reader of the registry sees what
    // getDeviceName() returns.
    EXPECT_TRUE(OSDynamicCast(OSString, device->getProperty(kIOAudioDeviceNameKey))->isEqualTo("Vesk II PLQ"));
}

TEST_F(AudioDevice, ActivationKeepsTheEngineAndDeactivationEndsIt) {
    auto* device = OSDynamicCast(TestAudioDevice, busWithDevice()->getClient());
    ASSERT_NE(device, nullptr);
    TestEngine* engine = newEngine();
    ASSERT_EQ(device->activateAudioEngine(engine), kIOReturnSuccess);
    engine->release();  // the activation keeps it, as the driver relies on
    EXPECT_EQ(device->getAudioEngineCount(), 1u);
    EXPECT_EQ(engine->getProvider(), device);
    EXPECT_EQ(engine->getAudioDevice(), device);
    // The engine has no loop of its own and shares the device's, which serialises the two.
    EXPECT_EQ(engine->getWorkLoop(), device->getWorkLoop());
    EXPECT_TRUE(gAudioJournal.has("engine initHardware"));

    EXPECT_EQ(engine->startAudioEngine(), kIOReturnSuccess);
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);
    EXPECT_EQ(engine->pauseAudioEngine(), kIOReturnSuccess);
    EXPECT_EQ(engine->getState(), kIOAudioEnginePaused);
    EXPECT_EQ(engine->resumeAudioEngine(), kIOReturnSuccess);
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);

    ASSERT_EQ(IOService::waitQuiet(), kIOReturnSuccess);
    OSDictionary* m = IOService::serviceMatching("TestEngine");
    // The result comes with a reference. Were it kept, the engine could not be freed below and
    // "engine free" would be missing.
    IOService* found = IOService::copyMatchingService(m);
    EXPECT_EQ(found, engine);  // registered
    OSSafeReleaseNULL(found);

    gAudioJournal.clear();
    device->deactivateAllAudioEngines();
    EXPECT_EQ(device->getAudioEngineCount(), 0u);
    ASSERT_EQ(IOService::waitQuiet(), kIOReturnSuccess);
    // The engine was resumed and is running, so deactivation stops the audio first, then the
    // service, and the last release frees it.
    EXPECT_EQ(gAudioJournal.entries(), (std::vector<std::string>{
        "performAudioEngineStop", "engine stop", "engine free"}));
    EXPECT_EQ(IOService::copyMatchingService(m), nullptr);
    m->release();
}

TEST_F(AudioDevice, EngineNeedsAnAudioDevice) {
    TestAudioBus* bus = busWithDevice(true);  // no device on it
    TestEngine* engine = newEngine();
    IOAudioDevice* notStarted = new IOAudioDevice;
    notStarted->init();
    // A provider that is not an audio device refuses the engine's start.
    engine->attach(bus);
    EXPECT_FALSE(engine->start(bus));
    // The failed start does not undo the attach, so the test does.
    engine->detach(bus);
    // A null engine is refused by its argument alone, on a device that was initialised but never
    // started.
    EXPECT_EQ(notStarted->activateAudioEngine(nullptr), kIOReturnBadArgument);
    notStarted->release();
    engine->release();
}

TEST_F(AudioDevice, TerminatingTheProviderStopsEnginesBeforeTheDevice) {
    TestAudioBus* bus = busWithDevice();
    auto* device = OSDynamicCast(TestAudioDevice, bus->getClient());
    ASSERT_NE(device, nullptr);
    TestEngine* engine = newEngine();
    ASSERT_EQ(device->activateAudioEngine(engine), kIOReturnSuccess);
    engine->release();
    ASSERT_EQ(IOService::waitQuiet(), kIOReturnSuccess);
    gAudioJournal.clear();

    bus->terminate();
    ASSERT_EQ(IOService::waitQuiet(), kIOReturnSuccess);
    // The device's stop drops its reference, and that frees the engine.
    EXPECT_EQ(gAudioJournal.entries(), (std::vector<std::string>{
        "engine stop", "device stop", "engine free", "device free"}));
}

}  // namespace
