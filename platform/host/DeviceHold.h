// muvx-simctl's "hold": opens an interface's FireWire device interface as a
// program of the machine does, and holds it until the process is stopped
// (SIGINT, SIGTERM) or killed, so that other programs meet the device held.
#pragma once

#include <cstdint>
#include <ostream>

#include <IOKit/firewire/IOFireWireLib.h>

namespace platform::host {

// The device interface of the interface with that GUID, found as the
// library finds it (closed, released by the caller), or null.
IOFireWireLibDeviceRef deviceInterface(uint64_t guid);

// The exit status: 0 after a hold that ended with a stop signal, 1 when
// the device could not be found or opened (the reason on err).
int holdDevice(uint64_t guid, std::ostream& out, std::ostream& err);

}  // namespace platform::host
