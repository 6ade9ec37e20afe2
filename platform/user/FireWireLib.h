// The FireWire library's plug-in object, for IOCreatePlugInInterfaceForService.
// Not for product code.
#pragma once

#include <IOKit/IOCFPlugIn.h>

namespace platform::user {

// A new plug-in for the service, which takes over one right on its name.
IOCFPlugInInterface** createFireWireLib(io_service_t service);

}  // namespace platform::user
