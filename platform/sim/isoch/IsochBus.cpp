/*
 * Runs the cycles of one bus. runCycle holds the mutex through the transmit and receive phases,
 * then releases it around each callback. Nodes put packets into the IsochCycle and queue callbacks
 * through it, and current_ tells post whose queue to use. Because the mutex is not recursive, a
 * node must not call the bus's locking methods from transmit or receive, while a callback may.
 */
#include "IsochBus.h"

#include <algorithm>

#include "SimClock.h"

namespace platform::sim {

IsochCycle::IsochCycle(IsochBus& bus, uint64_t number)
    : bus_(bus), number_(number), cycleTimer_(SimClock::cycleTimer(cycleStartNs(number))) {}

bool IsochCycle::send(uint32_t channel, uint32_t tag, uint32_t sy, const uint8_t* payload,
                      uint32_t length) {
    // A null payload is accepted for an empty packet.
    if (channel >= kIsochChannels || length > kMaxIsochPayload || (length && !payload)) {
        return false;
    }
    uint64_t bit = 1ull << channel;
    // The first packet on a channel stays; a later one in the same cycle is counted and refused.
    // carried_ has one bit per channel and also tells packetOn which slots are filled.
    if (carried_ & bit) {
        ++bus_.counters_.collisions;
        return false;
    }
    carried_ |= bit;
    packets_[channel] = IsochPacket{isochHeader(length, tag, channel, sy), payload};
    ++bus_.counters_.packets;
    return true;
}

const IsochPacket* IsochCycle::packetOn(uint32_t channel) const {
    if (channel >= kIsochChannels || !(carried_ & (1ull << channel))) return nullptr;
    return &packets_[channel];
}

void IsochCycle::post(IsochCallback callback) { bus_.post(number_, callback); }

IsochBus::IsochBus(IsochExecutor& executor) : executor_(executor) { executor_.attach(this); }

// Detaches before the members are destroyed, so the executor no longer has this bus when they go.
IsochBus::~IsochBus() { executor_.detach(this); }

IsochBus::Entry* IsochBus::find(IsochNode* node) {
    for (Entry& entry : entries_) {
        if (entry.node == node) return &entry;
    }
    return nullptr;
}

// Adding a node again just sets its active state and keeps its queued callbacks.
void IsochBus::add(IsochNode* node, bool active) {
    if (!node) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* entry = find(node)) {
        entry->active = active;
        return;
    }
    entries_.push_back(Entry{node, active, {}});
}

void IsochBus::remove(IsochNode* node) {
    std::unique_lock<std::mutex> lock(mutex_);
    Entry* entry = find(node);
    if (!entry) return;
    // The entry is emptied but stays in place, because runCallbacks may be walking the entries by
    // index; compact erases it at the start of the next cycle.
    entry->node = nullptr;
    entry->pending.clear();
    removed_ = true;
    // On the isochronous thread the running callback may be the caller itself, and waiting for it
    // would never end.
    if (executor_.onThread()) return;
    idle_.wait(lock, [&] { return calling_ != node; });
}

void IsochBus::setActive(IsochNode* node, bool active) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = find(node);
    if (!entry) return;
    entry->active = active;
    // Callbacks delayed to later cycles go too, so a node made active again starts with an empty
    // queue.
    if (!active) entry->pending.clear();
}

void IsochBus::betweenCycles(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn();
}

void IsochBus::addCallbackFault(const CallbackFault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

void IsochBus::clearCallbackFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

IsochBusCounters IsochBus::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

void IsochBus::compact() {
    if (!removed_) return;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const Entry& e) { return e.node == nullptr; }),
                   entries_.end());
    removed_ = false;
}

// Spends the first matching fault that has count left, so one callback meets at most one fault.
// Returns false for a drop. A delay of 3 in cycle 100 sets due to 103. Used-up faults stay in the
// list and are skipped.
bool IsochBus::applyFault(const IsochNode& node, uint64_t cycle, uint64_t& due) {
    for (CallbackFault& fault : faults_) {
        if (!fault.count || (fault.channel >= 0 && fault.channel != node.faultChannel())) continue;
        --fault.count;
        if (fault.drop) {
            ++counters_.callbacksDropped;
            return false;
        }
        ++counters_.callbacksDelayed;
        due = cycle + fault.delayCycles;
        return true;
    }
    return true;
}

// Valid only during a phase, when current_ names the calling node's entry. A callback without a
// function is ignored before it can use up a fault.
void IsochBus::post(uint64_t cycle, IsochCallback callback) {
    Entry& entry = entries_[current_];
    if (!callback.fn || !entry.node) return;
    uint64_t due = cycle;
    if (!applyFault(*entry.node, cycle, due)) return;
    entry.pending.push_back(Pending{callback, due});
}

void IsochBus::runCycle(uint64_t cycle) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Done first, while no index into entries_ is in use; the phases below can then rely on every
    // node being non-null.
    compact();
    ++counters_.cycles;
    IsochCycle carried(*this, cycle);
    for (current_ = 0; current_ < entries_.size(); ++current_) {
        if (entries_[current_].active) entries_[current_].node->transmit(carried);
    }
    for (current_ = 0; current_ < entries_.size(); ++current_) {
        if (entries_[current_].active) entries_[current_].node->receive(carried);
    }
    runCallbacks(lock, cycle);
}

void IsochBus::runCallbacks(std::unique_lock<std::mutex>& lock, uint64_t cycle) {
    // Indexes stay valid: entries are erased only between cycles, and the
    // entry is looked up again after each callback, which may add nodes.
    for (size_t i = 0; i < entries_.size(); ++i) {
        for (;;) {
            Entry& entry = entries_[i];
            // Only the front is tested, which keeps the queue in order: behind a callback due in
            // cycle 103, one due in 101 also waits until 103.
            if (!entry.node || !entry.active || entry.pending.empty() ||
                entry.pending.front().due > cycle) {
                break;
            }
            // Copied and removed from the queue before unlocking, since the callback may add a
            // node and so move the entries, or remove its own.
            IsochCallback callback = entry.pending.front().callback;
            entry.pending.pop_front();
            // Set while the lock is still held, so that a remove on another thread sees the
            // callback as running and waits for it.
            calling_ = entry.node;
            ++counters_.callbacksRun;
            lock.unlock();
            callback.fn(callback.arg);
            lock.lock();
            calling_ = nullptr;
            idle_.notifyAll();
        }
    }
}

}  // namespace platform::sim
