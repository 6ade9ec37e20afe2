// One simulated FireWire bus: the host's local node, device nodes numbered
// per generation, bus resets, async transactions, and the pseudo address
// spaces that devices write into.
//
// Threads:
//  - Transactions block their caller (any thread). The target device answers
//    on the caller's thread under the bus lock, so every request falls wholly
//    before or wholly after a reset.
//  - Handler thread: device writes and reads into the host's pseudo address
//    spaces, and their completions back to the device. One per bus.
//  - Device thread: the devices' own timed behaviour (BusPort::schedule).
//  - Event thread: observer callbacks, in topology order.
// Observers and address-space handlers are never called with a bus lock
// held. Lock order: bus, device, port, queue; nothing calls the bus while
// holding a device's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FwBusObserver.h"
#include "FwDevice.h"
#include "FwTypes.h"
#include "HostAddressMap.h"
#include "SerialQueue.h"
#include "SimCondition.h"

namespace platform::sim {

class FwBusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FwBusConfig {
    uint64_t localGuid = 0;
    uint16_t hostAddressHigh = 0x0001;  // where pseudo address spaces go
    std::string name = "fw";            // prefix of the bus's thread names
};

// Where a transaction goes: a node ID as numbered in a generation.
struct FwTarget {
    uint16_t nodeId = 0;
    uint32_t generation = kCurrentGeneration;
};

struct FwOptions {
    uint64_t timeoutNs = kDefaultTimeoutNs;  // bounds the whole transaction, retries included
    bool failOnReset = false;                // else a reset sends the request again
};

struct ResetOptions {
    bool reorder = false;  // rotate the devices so that their node IDs change
};

// Handlers of a pseudo address space, run on the handler thread. They get the
// writer's (reader's) node ID, the address within the space and the bytes;
// their response code is what the device sees.
using WriteHandler =
    std::function<FwResponse(uint16_t sourceNodeId, FwAddress address, const uint8_t* data,
                             uint32_t length)>;
using ReadHandler = std::function<FwResponse(uint16_t sourceNodeId, FwAddress address,
                                             uint8_t* data, uint32_t length)>;

struct PseudoAddressSpace {
    uint64_t id = 0;
    FwAddress address;
    uint32_t length = 0;
};

class FwBus {
public:
    explicit FwBus(FwBusConfig config);
    // Detaches every device; transactions still blocked in it return NoNode.
    ~FwBus();

    FwBus(const FwBus&) = delete;
    FwBus& operator=(const FwBus&) = delete;

    // Topology.
    uint64_t localGuid() const { return config_.localGuid; }
    uint16_t localNodeId() const;
    uint32_t generation() const;
    std::vector<NodeInfo> nodes() const;
    std::optional<NodeInfo> findNode(uint64_t guid) const;

    // Each causes a bus reset. addDevice throws FwBusError for a GUID already
    // on the bus, a device attached elsewhere, or a full bus.
    void addDevice(std::shared_ptr<FwDevice> device);
    bool removeDevice(uint64_t guid);
    void reset(ResetOptions options = {});

    // An observer added late first hears deviceAdded for every device present.
    // After removeObserver returns no call to it runs (unless called from
    // within one of its own callbacks).
    void addObserver(FwBusObserver* observer);
    void removeObserver(FwBusObserver* observer);

    // Async transactions from the host's node; they block the caller. A read
    // or compare-swap fills the caller's buffer only when it completes.
    // Compare-swap values are size (4 or 8) bytes in bus order.
    FwStatus read(FwTarget target, FwAddress address, void* data, uint32_t length,
                  FwOptions options = {});
    FwStatus write(FwTarget target, FwAddress address, const void* data, uint32_t length,
                   FwOptions options = {});
    FwStatus compareSwap(FwTarget target, FwAddress address, const void* compare,
                         const void* swap, void* oldValue, uint32_t size, FwOptions options = {});

    // Pseudo address spaces in the host's node, at addresses the bus picks.
    // After release returns no handler of the space runs (unless called from
    // the handler thread).
    std::optional<PseudoAddressSpace> allocateAddressSpace(uint32_t length, ReadHandler read,
                                                           WriteHandler write);
    void releaseAddressSpace(uint64_t id);

    bool onHandlerThread() const { return handlerQueue_.onQueueThread(); }
    bool onEventThread() const { return eventQueue_.onQueueThread(); }
    bool onDeviceThread() const { return deviceQueue_.onQueueThread(); }

    // For tests: transactions waiting on the bus (in flight or swallowed).
    size_t pendingTransactions() const;
    // For tests: returns once the device, handler and event threads (in that
    // order, since each feeds the next) have run all that is due by now.
    void settle();

private:
    class Port;
    struct Node;
    struct Space;
    // Who had which node ID in a generation; a device that left is gone.
    struct Numbering {
        uint32_t generation;
        std::vector<std::weak_ptr<Node>> byPhysical;
    };
    struct Event;
    struct ObserverEntry {
        FwBusObserver* observer;
        uint64_t since;  // hears only events queued after this
    };
    using Deliver = std::function<FwResponse(FwDevice&, uint16_t sourceNodeId)>;

    static constexpr size_t kHistory = 8;  // generations a stale target may name

    FwStatus transact(FwTarget target, const FwOptions& options, const Deliver& deliver);
    FwStatus resolve(FwTarget target, bool failOnReset, std::shared_ptr<Node>& node) const;
    bool waitUnchanged(std::unique_lock<std::mutex>& lock, const Node& node, uint32_t generation,
                       uint64_t untilNs);

    void resetLocked(std::vector<UnitInfo> left, std::vector<std::shared_ptr<Node>> joined,
                     bool reorder);
    NodeInfo infoLocked(size_t physicalId) const;
    uint16_t localNodeIdLocked() const;
    void detachLocked(Node& node);

    void queueEventsLocked(std::vector<Event> events, FwBusObserver* only = nullptr);
    void deliverEvents(uint64_t seq, const std::vector<Event>& events, FwBusObserver* only);
    bool beginCall(FwBusObserver* observer);
    void endCall();

    // Device-initiated traffic to the host's node, on the handler thread.
    FwStatus routeToHost(uint32_t generation, uint16_t destNodeId, FwAddress address,
                         uint32_t length, std::shared_ptr<Space>& space);
    FwStatus intoHost(uint32_t generation, uint16_t destNodeId, FwAddress address,
                      uint32_t length, const std::function<FwStatus(Space&)>& call);
    void postDeviceWrite(std::shared_ptr<Port> port, uint16_t destNodeId, FwAddress address,
                         std::vector<uint8_t> data, BusPort::WriteDone done);
    void postDeviceRead(std::shared_ptr<Port> port, uint16_t destNodeId, FwAddress address,
                        uint32_t length, BusPort::ReadDone done);
    void postRestart(std::weak_ptr<FwDevice> device, uint64_t awayNs);

    const FwBusConfig config_;

    mutable std::mutex mutex_;
    SimCondition cv_;  // generation steps, removals, deliveries end, pending drops
    std::vector<std::shared_ptr<Node>> devices_;  // topology order; index = physical ID
    std::deque<Numbering> history_;               // newest last
    uint32_t generation_ = 0;
    size_t pending_ = 0;
    bool shutting_ = false;
    HostAddressMap addressMap_;
    std::map<uint64_t, std::shared_ptr<Space>> spaces_;
    uint64_t nextSpaceId_ = 1;
    uint64_t delivering_ = 0;  // space whose handler runs now
    uint64_t eventSeq_ = 0;

    std::mutex observerMutex_;
    SimCondition observerCv_;
    std::vector<ObserverEntry> observers_;
    FwBusObserver* calling_ = nullptr;

    // Declared last: stopped first, while the state above is still whole.
    SerialQueue eventQueue_;
    SerialQueue handlerQueue_;
    SerialQueue deviceQueue_;
};

}  // namespace platform::sim
