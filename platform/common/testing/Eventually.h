// Waiting in a test for what other threads make true. One helper for every
// test: it waits on the clock the machine runs on, so that on simulated
// time the machine moves on while the test waits, and the bound is bus time.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "SimClock.h"

namespace platform::testing {

// One step between two looks: a sleep on the machine's clock, or in real
// time on a manual clock, which only the test itself moves.
struct Pause {
    std::chrono::nanoseconds step = std::chrono::milliseconds(1);
    void operator()() const {
        if (SimClock::isManual())
            std::this_thread::sleep_for(step);
        else
            SimClock::sleepFor(uint64_t(step.count()));
    }
};

// Looks at pred until it holds, calling between() from one look to the next
// (a Pause, or a run of the caller's run loop); false once `bound` has gone
// by on the clock (in real time on a manual clock). The bound only keeps a
// broken build from hanging; it asserts nothing about speed.
template <class Pred, class Between = Pause>
bool eventually(Pred pred, std::chrono::nanoseconds bound = std::chrono::seconds(30),
                Between between = Between()) {
    const bool manual = SimClock::isManual();
    const auto realEnd = std::chrono::steady_clock::now() + bound;
    const uint64_t clockEnd = SimClock::now() + uint64_t(bound.count());
    while (!pred()) {
        if (manual ? std::chrono::steady_clock::now() > realEnd : SimClock::now() > clockEnd)
            return false;
        between();
    }
    return true;
}

}  // namespace platform::testing
