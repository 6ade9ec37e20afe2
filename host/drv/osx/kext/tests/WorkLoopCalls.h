// Calls into a running driver from a test or benchmark thread: on the
// interface's work loop, or polled until a condition holds.
#pragma once

#include "VeskInterfaceDevice.h"

#include <IOKit/IOWorkLoop.h>

#include "Eventually.h"

namespace muvvesk_test {

using platform::testing::eventually;

// Runs f on the interface's work loop, so that its state is read whole.
template <class F>
auto inLoop(F f) -> decltype(f()) {
    using R = decltype(f());
    struct Call {
        F* f;
        R result;
    } call{&f, R{}};
    gpMUVVESK->getWorkLoop()->runAction(
        [](OSObject*, void* arg, void*, void*, void*) -> IOReturn {
            auto* c = static_cast<Call*>(arg);
            c->result = (*c->f)();
            return kIOReturnSuccess;
        },
        gpMUVVESK, &call);
    return call.result;
}

}  // namespace muvvesk_test
