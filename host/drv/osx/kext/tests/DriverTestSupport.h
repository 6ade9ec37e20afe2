// A simulated machine with the driver loaded, run inside the test process,
// and a control client that records the events it is sent.
#pragma once

#include "SimMachine.h"
#include "Vesk1394AudioDevice.h"
#include "Vesk1394AudioUserClient.h"
#include "VeskInterfaceDevice.h"
#include "WorkLoopCalls.h"

#include <IOKit/IOWorkLoop.h>
#include <platform/kernel/KernelLog.h>

#include "SimClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class RecordingClient : public MUVVESKClient {
    OSDeclareDefaultStructors(RecordingClient)

public:
    void SendEventNotification(ytar::vesk::BUS_NOTIFICATION event) override {
        std::lock_guard<std::mutex> lock(m_EventLock);
        m_Events.push_back(event);
    }
    std::vector<int> events() {
        std::lock_guard<std::mutex> lock(m_EventLock);
        return m_Events;
    }
    void clearEvents() {
        std::lock_guard<std::mutex> lock(m_EventLock);
        m_Events.clear();
    }

private:
    std::mutex m_EventLock;
    std::vector<int> m_Events;
};

// The machine runs on simulated time: its bus, devices, timers and audio
// clients, and the test's own thread, which takes part in it.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SimClock::useSimulated();
        boot(machineOptions());
    }
    void TearDown() override {
        shutdown();
        platform::SimClock::useMonotonic();
    }

    // One machine per test process: the driver runs its interface once per load.
    virtual platform::host::MachineOptions machineOptions() const { return {}; }

    void boot(platform::host::MachineOptions options) {
        platform::KernelLog::clear();
        // MUVX_TEST_ECHO_LOG=1 shows the kernel log while a test runs.
        options.echoLog = options.echoLog || std::getenv("MUVX_TEST_ECHO_LOG");
        machine = std::make_unique<platform::host::SimMachine>(options);
        ASSERT_TRUE(machine->boot());
        // Published once its start is complete; the pointer alone is set earlier.
        OSDictionary* matching = IOService::serviceMatching("MUVVESK");
        IOService* service = IOService::waitForMatchingService(matching, 30ull * 1000 * 1000 * 1000);
        matching->release();
        ASSERT_NE(service, nullptr);
        service->release();
        ASSERT_NE(gpMUVVESK, nullptr);
    }

    void shutdown() {
        if (client) {
            if (gpMUVVESK) gpMUVVESK->RemoveUserClient(client);
            client->release();
            client = nullptr;
        }
        machine.reset();
    }

    template <class Pred>
    static bool eventually(Pred pred, std::chrono::nanoseconds bound = std::chrono::seconds(30)) {
        return muvvesk_test::eventually(pred, bound);
    }
    template <class F>
    static auto inLoop(F f) -> decltype(f()) {
        return muvvesk_test::inLoop(f);
    }

    static bool restartDone(unsigned int devices) {
        return gpMUVVESK && inLoop([devices] {
                   return gpMUVVESK->deviceCount() == devices && gpMUVVESK->readyFlag() == 1;
               });
    }
    static bool waitReady(unsigned int devices) {
        return eventually([devices] { return restartDone(devices); });
    }

    static UInt32 stateOf(unsigned int slot) {
        return inLoop([slot] { return gpMUVVESK->slot(slot).state; });
    }
    static UInt64 guidIn(unsigned int slot) {
        return inLoop([slot] { return gpMUVVESK->slot(slot).guid; });
    }
    static int slotOf(UInt64 guid) {
        return inLoop([guid] {
            for (unsigned int i = 0; i < kMaxDeviceSlots; ++i)
                if (gpMUVVESK->slot(i).nub && gpMUVVESK->slot(i).guid == guid) return int(i);
            return -1;
        });
    }

    RecordingClient* attachClient() {
        client = new RecordingClient;
        client->init();
        gpMUVVESK->AddUserClient(client);
        return client;
    }

    // The nub of the device in slot, retained by the registry while present.
    static MUVVESKAudio* nubIn(unsigned int slot) {
        return inLoop([slot] { return gpMUVVESK->slot(slot).nub; });
    }

    std::unique_ptr<platform::host::SimMachine> machine;
    RecordingClient* client = nullptr;
};
