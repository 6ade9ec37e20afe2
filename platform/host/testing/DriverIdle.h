// For tests that reach the driver through user-space IOKit (they link
// platform_user): waits until the driver's service lists the interfaces
// asked for and reports ready, so that a test starts on a quiet bus.
#pragma once

#include "SimHostProcess.h"
#include "VeskControl.h"

#include <IOKit/IOKitLib.h>

namespace platform::host::testing {

inline bool waitDriverIdle(uint32_t interfaces) {
    return eventually([&] {
        io_iterator_t services = 0;
        if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("MUVVESK"), &services))
            return false;
        const io_service_t service = IOIteratorNext(services);
        IOObjectRelease(services);
        io_connect_t c = 0;
        const bool open = service && IOServiceOpen(service, mach_task_self(), 0, &c) == KERN_SUCCESS;
        if (service) IOObjectRelease(service);
        if (!open) return false;
        ytar::vesk::ioctl::BUS_CONFIG config{};
        size_t size = sizeof config;
        mach_vm_address_t ready = 0;
        mach_vm_size_t length = 0;
        const kern_return_t read =
            IOConnectCallStructMethod(c, ytar::vesk::kSelectorGetConfigInfo, nullptr, 0, &config, &size);
        bool idle = read == KERN_SUCCESS && config.deviceCount == interfaces;
        // With no interface ever plugged in the flag stays 0: nothing to restart.
        if (idle && interfaces > 0) {
            idle = IOConnectMapMemory(c, ytar::vesk::kMemoryTypeReadyFlag, mach_task_self(), &ready, &length,
                                      kIOMapAnywhere) == KERN_SUCCESS &&
                   *reinterpret_cast<const volatile uint32_t*>(ready) == 1;
            if (ready) IOConnectUnmapMemory(c, ytar::vesk::kMemoryTypeReadyFlag, mach_task_self(), ready);
        }
        IOServiceClose(c);
        return idle;
    });
}

}  // namespace platform::host::testing
