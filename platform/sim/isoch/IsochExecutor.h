// The machine's isochronous thread: runs the cycles of every attached bus,
// one cycle after the other, on SimClock time. Cycle n is due once the
// clock reaches n * 125 us. A thread that wakes late catches up, running
// each missed cycle in order, with its own cycle timer; on the manual
// clock it runs exactly the cycles that the clock's advances cover, and on
// simulated time each cycle at its own start.
// A clock that moves back (a test starting a fresh manual clock) restarts
// the count where it stands when the executor next looks: at once on
// attach() and settle(), else within a poll of the thread. The first bus to
// attach to an idle executor restarts it too.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "SimCondition.h"
#include "SimThread.h"

namespace platform::sim {

class IsochBus;

class IsochExecutor {
public:
    // The one executor of the machine, started on first use.
    static IsochExecutor& machine();

    IsochExecutor();
    ~IsochExecutor();

    IsochExecutor(const IsochExecutor&) = delete;
    IsochExecutor& operator=(const IsochExecutor&) = delete;

    // After detach returns the executor no longer touches the bus. Neither
    // may be called on the isochronous thread.
    void attach(IsochBus* bus);
    void detach(IsochBus* bus);

    // Returns once every cycle that has begun by now has run, with the
    // callbacks due in it. At once on the isochronous thread.
    void settle();

    bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // The last cycle run.
    uint64_t lastCycle() const;

private:
    // On the monotonic clock the thread looks at the clock once a millisecond.
    static constexpr uint64_t kBatchCycles = 8;

    void restartIfClockWentBack();
    void loop();
    void runOne(std::unique_lock<std::mutex>& lock, uint64_t cycle);
    uint64_t nextWakeNs() const;

    mutable std::mutex mutex_;
    SimCondition wake_;  // work, settle requests, stop
    SimCondition done_;  // a cycle ended
    std::vector<IsochBus*> buses_;
    std::vector<IsochBus*> running_;  // the buses of the cycle in progress
    bool inCycle_ = false;
    bool poked_ = false;
    bool stop_ = false;
    uint64_t lastCycle_ = 0;
    SimThread thread_;  // last: starts once the state above exists
};

}  // namespace platform::sim
