/*
 * Boots the process's one simulated machine with the driver loaded, and lets a target wait for
 * that driver or still its streams. Both driverReady and quietStreams use gpMUVVESK, which the
 * boot checks for null, so machine() comes first.
 */
#include "FuzzMachine.h"

#include "VeskInterfaceDevice.h"
#include "tests/WorkLoopCalls.h"

#include <IOKit/IOService.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace muvx_fuzz {

// Only the first call's count matters: machine(1) after machine(0) returns the same machine and
// plugs nothing in.
platform::host::SimMachine& machine(unsigned int interfaces) {
    // Shut down, never destroyed, at exit: the kernel layer's own statics go
    // first then.
    static platform::host::SimMachine* booted = [interfaces] {
        platform::host::MachineOptions options;
        options.echoLog = std::getenv("MUVX_FUZZ_ECHO_LOG") != nullptr;
        auto* m = new platform::host::SimMachine(options);
        if (!m->boot()) fail("the simulated machine did not boot");
        OSDictionary* matching = IOService::serviceMatching("MUVVESK");
        IOService* service = IOService::waitForMatchingService(matching, 30ull * 1000 * 1000 * 1000);
        matching->release();
        if (!service || !gpMUVVESK) fail("the driver did not start");
        // The wait returned the service retained; gpMUVVESK is what the code uses from here on.
        service->release();
        for (unsigned int i = 0; i < interfaces; ++i) m->addDefaultInterface();
        // With zero interfaces this wait is skipped, so the driver may not be ready yet.
        if (interfaces && !driverReady(interfaces, 60)) fail("the driver did not take %u interfaces", interfaces);
        return m;
    }();
    static const bool shutDownAtExit = std::atexit([] { booted->shutdown(); }) == 0;
    (void)shutDownAtExit;
    return *booted;
}

void quietStreams() {
    muvvesk_test::inLoop([] {
        for (UInt32 i = 0; i < gpMUVVESK->sendStreamCount(); ++i) gpMUVVESK->sendStream(i).channel->stop();
        for (UInt32 i = 0; i < gpMUVVESK->receiveStreamCount(); ++i) gpMUVVESK->receiveStream(i).channel->stop();
        return 0;
    });
    // A callback taken off the bus just before the stop still counts itself in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!eventually([] { return AtomicLoad(gCACMUVVESK) == 0; }, 10)) fail("callbacks never finished");
}

bool driverReady(unsigned int devices, double seconds) {
    return eventually(
        [devices] {
            // Count and flag are read in one work loop call. The count must match exactly:
            // driverReady(1, 60) stays false while two interfaces are held.
            return muvvesk_test::inLoop([devices] {
                return gpMUVVESK->deviceCount() == devices && gpMUVVESK->readyFlag() == 1;
            });
        },
        seconds);
}

}  // namespace muvx_fuzz
