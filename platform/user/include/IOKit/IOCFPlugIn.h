// Plug-in interfaces of services: a user-space library, chosen by the
// service and the plug-in's type, that gives its interfaces by UUID through
// QueryInterface. The FireWire library (IOFireWireLib.h) is the one plug-in
// here.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

// The interface that IOCreatePlugInInterfaceForService gives.
#define kIOCFPlugInInterfaceID                                                                   \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xE4, 0x20, 0xA9, 0x19, 0xDE, 0xD5, 0x4B, 0x88, 0xB9, \
                                   0xB6, 0x88, 0x58, 0xC4, 0xA5, 0xDE, 0x63)

struct IOCFPlugInInterface {
    IUNKNOWN_C_GUTS;
    UInt16 version;
    UInt16 revision;
};

extern "C" {

// The service's plug-in of pluginType, as its interfaceType
// (kIOCFPlugInInterfaceID), released with IODestroyPlugInInterface. The
// plug-in holds a right of its own on the service's name, so the caller
// may release its name at once. kIOReturnUnsupported when the service has
// no plug-in of that type; *theScore is 0.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface,
                                                SInt32* theScore);
// Releases the plug-in; interfaces it gave stay until they are released.
kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface** interface);

}  // extern "C"
