// Plug-ins of services: the FireWire library is the one type there is.
#include <IOKit/firewire/IOFireWireLib.h>

#include "FireWireLib.h"

extern "C" {

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface,
                                                SInt32* theScore) {
    if (!theInterface || service == IO_OBJECT_NULL) return kIOReturnBadArgument;
    if (!CFEqual(pluginType, kIOFireWireLibTypeID) || !CFEqual(interfaceType, kIOCFPlugInInterfaceID))
        return kIOReturnUnsupported;
    // The plug-in's own right, so that it outlives the caller's.
    if (kern_return_t r = IOObjectRetain(service)) return r;
    *theInterface = platform::user::createFireWireLib(service);
    if (theScore) *theScore = 0;
    return KERN_SUCCESS;
}

kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface** interface) {
    if (!interface) return kIOReturnBadArgument;
    (*interface)->Release(interface);
    return KERN_SUCCESS;
}

}  // extern "C"
