// The isochronous side of one FireWire bus: its resource manager and the
// nodes that stream on it. The machine's executor runs its cycles.
//
// Guarantees:
//  - In a cycle, every active node transmits before any receives, so a
//    packet reaches its listeners in the cycle it went out.
//  - A node's callbacks run on the isochronous thread, one at a time, in the
//    order the node queued them, after the cycle's two phases.
//  - After setActive(node, false) or remove(node) returns, none of the
//    node's phases or callbacks starts and its queued callbacks are gone; a
//    callback already running may finish (remove waits for it, unless it is
//    called from that callback).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "IsochExecutor.h"
#include "IsochNode.h"
#include "IsochResourceManager.h"
#include "SimCondition.h"

namespace platform::sim {

// Makes the next `count` callbacks queued by nodes on `channel` (-1: any
// node) late by delayCycles, or drops them. Later callbacks of the same node
// wait behind a late one, as they would behind a late interrupt.
struct CallbackFault {
    int channel = -1;
    uint32_t count = 1;
    uint64_t delayCycles = 0;
    bool drop = false;
};

struct IsochBusCounters {
    uint64_t cycles = 0;
    uint64_t packets = 0;
    uint64_t collisions = 0;  // a second packet on a channel in one cycle
    uint64_t callbacksRun = 0;
    uint64_t callbacksDelayed = 0;
    uint64_t callbacksDropped = 0;
};

class IsochBus {
public:
    explicit IsochBus(IsochExecutor& executor = IsochExecutor::machine());
    // Leaves the executor; must not run on the isochronous thread.
    ~IsochBus();

    IsochBus(const IsochBus&) = delete;
    IsochBus& operator=(const IsochBus&) = delete;

    IsochResourceManager& resources() { return resources_; }
    IsochExecutor& executor() { return executor_; }

    void add(IsochNode* node, bool active = true);
    void remove(IsochNode* node);
    void setActive(IsochNode* node, bool active);

    // Runs fn while no phase of a cycle runs, to change what nodes read
    // there. Not from within a node's transmit or receive.
    void betweenCycles(const std::function<void()>& fn);

    void addCallbackFault(const CallbackFault& fault);
    void clearCallbackFaults();
    IsochBusCounters counters() const;

    // Called by the executor, once per cycle, in cycle order.
    void runCycle(uint64_t cycle);

private:
    friend class IsochCycle;
    struct Pending {
        IsochCallback callback;
        uint64_t due;
    };
    struct Entry {
        IsochNode* node;  // null once removed; erased between cycles
        bool active;
        std::deque<Pending> pending;
    };

    Entry* find(IsochNode* node);
    void compact();
    void post(uint64_t cycle, IsochCallback callback);
    bool applyFault(const IsochNode& node, uint64_t cycle, uint64_t& due);
    void runCallbacks(std::unique_lock<std::mutex>& lock, uint64_t cycle);

    IsochExecutor& executor_;
    IsochResourceManager resources_;

    mutable std::mutex mutex_;
    SimCondition idle_;  // a callback ended
    std::vector<Entry> entries_;
    bool removed_ = false;
    size_t current_ = 0;                  // entry whose phase runs
    const IsochNode* calling_ = nullptr;  // node whose callback runs
    std::vector<CallbackFault> faults_;
    IsochBusCounters counters_;
};

}  // namespace platform::sim
