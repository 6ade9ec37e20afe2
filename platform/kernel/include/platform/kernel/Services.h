// Services that the kernel layer makes itself: the registry's root and
// IOResources, and each bus's controller, local node, devices and units.
#pragma once

#include <IOKit/IOService.h>

namespace platform {
namespace kernel {

// A new service of class T, initialised and named, with one reference for
// the caller; null when its init fails.
template <class T>
T* makeService(const char* name) {
    T* service = new T;
    if (!service->init()) {
        service->release();
        return nullptr;
    }
    service->setName(name);
    return service;
}

}  // namespace kernel
}  // namespace platform
