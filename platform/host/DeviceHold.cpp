/*
 * Finds a FireWire device by GUID through the IOKit client calls, opens it, and keeps it open
 * until a stop signal arrives. The signals are blocked first, then the device is looked up and
 * opened, and the wait ends in close and release.
 */
#include "DeviceHold.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace platform::host {

namespace {

// digits is a minimum width: hex(0x1f, 8) gives 0x0000001f.
std::string hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, (unsigned long long)value);
    return text;
}

}  // namespace

IOFireWireLibDeviceRef deviceInterface(uint64_t guid) {
    CFMutableDictionaryRef matching = IOServiceMatching("IOFireWireDevice");
    // CFNumber has no unsigned 64-bit type, so the GUID's bits travel as a signed value; one with
    // the top bit set becomes negative.
    const SInt64 value = static_cast<SInt64>(guid);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    CFDictionarySetValue(matching, CFSTR("GUID"), number);
    // The dictionary retains the number, so this gives up only the local reference.
    CFRelease(number);
    // The lookup consumes the reference to matching, even when nothing is found, so it must not be
    // released here.
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
    if (!service) return nullptr;
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = 0;
    kern_return_t r = IOCreatePlugInInterfaceForService(service, kIOFireWireLibTypeID,
                                                        kIOCFPlugInInterfaceID, &plugIn, &score);
    // Released before the result is tested, so both outcomes let the service go.
    IOObjectRelease(service);
    if (r != KERN_SUCCESS) return nullptr;
    IOFireWireLibDeviceRef device = nullptr;
    (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOFireWireDeviceInterfaceID_v8),
                              reinterpret_cast<LPVOID*>(&device));
    // The queried device interface has its own reference and outlives the plug-in.
    IODestroyPlugInInterface(plugIn);
    return device;
}

int holdDevice(uint64_t guid, std::ostream& out, std::ostream& err) {
    // Blocked before the link's threads start, so that only sigwait takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    IOFireWireLibDeviceRef device = deviceInterface(guid);
    if (!device) {
        err << "muvx-simctl: no FireWire device " << hex(guid, 16) << "\n";
        return 1;
    }
    if (IOReturn r = (*device)->Open(device)) {
        err << "muvx-simctl: cannot open " << hex(guid, 16) << ": error " << hex(uint32_t(r), 8)
            << (r == kIOReturnExclusiveAccess ? " (another program holds it)" : "") << "\n";
        (*device)->Release(device);
        return 1;
    }
    // endl flushes, so a reader on a pipe sees the line before the wait begins.
    out << "holding " << hex(guid, 16) << std::endl;
    int signal = 0;
    // A stop signal sent during the lookup or the open is still pending and ends the wait at once.
    sigwait(&stopSignals, &signal);
    (*device)->Close(device);
    (*device)->Release(device);
    return 0;
}

}  // namespace platform::host
