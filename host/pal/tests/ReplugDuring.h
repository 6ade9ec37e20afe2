// An interface unplugged and its GUID plugged back in while an operation of
// the library is under way on it, between two of the operation's
// transactions. The test process's clock stands still from before the
// operation starts, so that no time-out of the library ends it first; the
// global lock keeps every transaction off the bus while the interface is
// away; once it is back, the clock moves on only while a thread sleeps on it.
#pragma once

#include "Eventually.h"
#include "SimClock.h"
#include "ytar_osx.h"
#include "ytar_vesk_pal.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

namespace ytar_vesk_test {

// Whether the FireWire device service of this GUID is there to be opened.
inline bool plugged(uint64_t guid) {
    try {
        ytar::osx::PlugInInterface plug_in(guid);
        return true;
    } catch (const ytar::exception::base&) {
        return false;
    }
}

// Runs op on a thread of its own; once inFlight() holds, calls replug()
// under the global lock and lets op go on. The type text of what op threw,
// or "returned".
template <class Op, class InFlight, class Replug>
std::string outcomeAcrossReplug(Op op, InFlight inFlight, Replug replug) {
    using platform::SimClock;
    using platform::testing::eventually;
    std::future<std::string> outcome;
    // Gone before the future: a broken build's operation ends by its
    // library time-out on the moving clock, and the test does not hang.
    struct still {
        still() { SimClock::useManual(SimClock::now()); }
        ~still() { SimClock::useMonotonic(); }
    } clock;
    outcome = std::async(std::launch::async, [op]() -> std::string {
        try {
            op();
            return "returned";
        } catch (const ytar::exception::base& e) {
            return e.m_type;
        }
    });
    if (!eventually(inFlight)) return "never in flight";
    {
        ytar::vesk::global_guard lock;
        replug();
    }
    constexpr uint64_t kStepNs = 10 * 1000 * 1000;
    if (!eventually([&] {
            if (SimClock::anyoneSleeping()) SimClock::advance(kStepNs);
            return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }))
        return "never ended";
    return outcome.get();
}

}  // namespace ytar_vesk_test
