/*
 * Creates task handles and opens user clients on a service. Opening reads the client's class name
 * from the service's properties, makes an instance, then initialises, attaches and starts it; a
 * failing step undoes the earlier ones and leaves the caller's pointer null.
 */
#include "UserClients.h"

#include <IOKit/IOKitKeys.h>
#include <IOKit/IOLib.h>
#include <libkern/c++/OSString.h>

namespace platform {
namespace kernel {
namespace {

// Nothing is kept in it: a task is compared, never looked into.
struct UserTask {
    char unused;
};

OSObject* newInstanceOf(const OSString* className) {
    return className ? OSMetaClass::allocClassWithName(className->getCStringNoCopy()) : nullptr;
}

}  // namespace

// Each live task has its own address, which is all a comparison needs.
task_t createUserTask() { return reinterpret_cast<task_t>(new UserTask{}); }

void destroyUserTask(task_t task) { delete reinterpret_cast<UserTask*>(task); }

IOReturn openUserClient(IOService* service, task_t task, UInt32 type, IOUserClient** client) {
    *client = nullptr;
    if (!service || service->isInactive()) return kIOReturnNotAttached;
    OSObject* property = service->copyProperty(kIOUserClientClassKey);
    // A missing or non-string property gives a null name and so no object. The name is used before
    // the property is released.
    OSObject* object = newInstanceOf(OSDynamicCast(OSString, property));
    OSSafeReleaseNULL(property);
    if (!object) return kIOReturnUnsupported;
    IOUserClient* uc = OSDynamicCast(IOUserClient, object);
    if (!uc) {
        object->release();
        return kIOReturnUnsupported;
    }
    if (!uc->initWithTask(task, nullptr, type)) {
        uc->release();
        return kIOReturnError;
    }
    if (!uc->attach(service)) {
        uc->release();
        return kIOReturnError;
    }
    if (!uc->start(service)) {
        // Undoes the attach, so the service keeps no link to the failed client.
        uc->detach(service);
        uc->release();
        return kIOReturnError;
    }
    *client = uc;
    return kIOReturnSuccess;
}

}  // namespace kernel
}  // namespace platform
