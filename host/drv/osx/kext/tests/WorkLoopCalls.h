// Calls into a running driver from a test or benchmark thread: on the
// interface's work loop, or polled until a condition holds.
#pragma once

#include "VeskInterfaceDevice.h"

#include <IOKit/IOWorkLoop.h>

#include <chrono>
#include <thread>

namespace muvvesk_test {

// Polls pred until it holds; false after `seconds` of real time.
template <class Pred>
bool eventually(Pred pred, double seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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
