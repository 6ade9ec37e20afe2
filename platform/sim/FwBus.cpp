/*
 * Simulates a bus whose device list is also its numbering: a device's index is its physical ID and
 * the host comes right after the last one. Adding, removing and resetting end in resetLocked,
 * which starts a new generation, renumbers the ports, wakes waiting requests and queues events for
 * observers. Host requests run in transact on the calling thread, while device requests go through
 * a Port to the handler queue and into address spaces. The bus mutex guards topology, history and
 * spaces; it is taken before a port's mutex or the observer mutex, never after.
 */
#include "FwBus.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "SimClock.h"

namespace platform::sim {
namespace {

// Keeps a huge delay or timeout from wrapping into the past: UINT64_MAX - 5 plus 10 gives
// UINT64_MAX, not 4.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool validPayload(const void* data, uint32_t length) {
    return data != nullptr && length > 0 && length <= kMaxPayload;
}

}  // namespace

// A device's handle on this bus. It outlives its attachment: after detach it
// drops whatever the device asks of it.
class FwBus::Port : public BusPort, public std::enable_shared_from_this<FwBus::Port> {
public:
    // Holds the device weakly, since the device is handed this port and a strong reference back
    // could keep both alive for good.
    Port(FwBus* bus, std::weak_ptr<FwDevice> device) : bus_(bus), device_(std::move(device)) {}

    void write(uint16_t destNodeId, FwAddress address, std::vector<uint8_t> data,
               WriteDone done) override {
        // Held across the post, so detach cannot clear the bus pointer halfway. Because detach
        // runs under the bus mutex, the functions called from here must not take that mutex. On a
        // detached port the request is dropped and done is not called.
        std::lock_guard<std::mutex> lock(mutex_);
        if (bus_) bus_->postDeviceWrite(shared_from_this(), destNodeId, address, std::move(data),
                                        std::move(done));
    }

    void read(uint16_t destNodeId, FwAddress address, uint32_t length, ReadDone done) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bus_) bus_->postDeviceRead(shared_from_this(), destNodeId, address, length,
                                       std::move(done));
    }

    void schedule(uint64_t dueNs, std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!bus_) return;
        // The queued function holds the port weakly and checks again when it runs, so work
        // scheduled before a detach does not run after it.
        std::weak_ptr<Port> self = shared_from_this();
        bus_->deviceQueue_.postAt(dueNs, [self, fn = std::move(fn)] {
            if (auto port = self.lock()) port->runForDevice(fn);
        });
    }

    void restart(uint64_t awayNs) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only posts: removing the device here would take the bus mutex while this port's mutex is
        // held, against the lock order.
        if (bus_) bus_->postRestart(device_, awayNs);
    }

    bool attached() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return bus_ != nullptr;
    }
    uint16_t nodeId() const override { return uint16_t(numbering_.load()); }
    uint32_t generation() const override { return uint32_t(numbering_.load() >> 16); }
    // Node ID and generation, read together.
    std::pair<uint16_t, uint32_t> numbering() const {
        uint64_t n = numbering_.load();
        return {uint16_t(n), uint32_t(n >> 16)};
    }

    void renumber(uint16_t nodeId, uint32_t generation) {
        // Both values go into one word so that they change together: generation 3 and node ID
        // 0xffc1 become 0x3ffc1.
        numbering_.store(uint64_t(generation) << 16 | nodeId);
    }
    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        bus_ = nullptr;
    }

    // Runs fn while the device is attached and alive, keeping it alive.
    template <class Fn>
    void runForDevice(const Fn& fn) {
        // The port's mutex is released again before fn runs, so fn may use the port itself. A
        // detach can still happen while fn is running.
        if (!attached()) return;
        if (auto device = device_.lock()) fn();
    }
    // Completions run as long as the device is alive, attached or not.
    template <class Fn>
    void complete(const Fn& fn) {
        // A request that was accepted before a detach still gets its answer; only a destroyed
        // device misses it.
        if (auto device = device_.lock()) fn();
    }

private:
    mutable std::mutex mutex_;
    FwBus* bus_;
    std::weak_ptr<FwDevice> device_;
    std::atomic<uint64_t> numbering_{0};  // generation << 16 | node ID
};

// The device list owns the nodes and the history refers to them weakly. A running transaction also
// holds its node, so a node can outlive its removal; attached then tells the transaction to give
// up.
struct FwBus::Node {
    std::shared_ptr<FwDevice> device;
    std::shared_ptr<Port> port;
    UnitInfo unit;
    bool attached = true;
};

// Either handler may be empty; a device request of that kind then ends with TypeError.
struct FwBus::Space {
    PseudoAddressSpace info;
    ReadHandler read;
    WriteHandler write;
};

// Kind tells which one of the payload fields is filled; the others stay empty.
struct FwBus::Event {
    enum class Kind { Added, Removed, Reset } kind;
    NodeInfo node;        // Added
    UnitInfo unit;        // Removed
    BusResetInfo reset;   // Reset
};

FwBus::FwBus(FwBusConfig config)
    : config_(std::move(config)),
      addressMap_(config_.hostAddressHigh),
      eventQueue_(config_.name + "-events"),
      handlerQueue_(config_.name + "-handler"),
      deviceQueue_(config_.name + "-devices") {
    // The first generation has no devices but needs an entry, because resolve takes a generation
    // missing from the history for one that is too old.
    history_.push_back(Numbering{generation_, {}});
}

FwBus::~FwBus() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        shutting_ = true;
        // Ports are cut off first, so devices can post nothing new. Transactions still waiting are
        // then woken and see shutting_, and the members must stay until the last of them has left.
        for (auto& node : devices_) detachLocked(*node);
        devices_.clear();
        history_.clear();
        cv_.notifyAll();
        cv_.wait(lock, [this] { return pending_ == 0; });
    }
    // Queued work uses this bus, so the queues are stopped while its members still exist.
    deviceQueue_.stop();
    handlerQueue_.stop();
    eventQueue_.stop();
}

// ---- topology ----

uint16_t FwBus::localNodeIdLocked() const { return nodeIdOf(uint8_t(devices_.size())); }

uint16_t FwBus::localNodeId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localNodeIdLocked();
}

uint32_t FwBus::generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

// The caller holds the bus mutex and passes an index below the device count; the node ID is valid
// only together with the generation stored beside it.
NodeInfo FwBus::infoLocked(size_t physicalId) const {
    return NodeInfo{devices_[physicalId]->unit, nodeIdOf(uint8_t(physicalId)), generation_};
}

std::vector<NodeInfo> FwBus::nodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<NodeInfo> result;
    for (size_t i = 0; i < devices_.size(); ++i) result.push_back(infoLocked(i));
    return result;
}

std::optional<NodeInfo> FwBus::findNode(uint64_t guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i]->unit.guid == guid) return infoLocked(i);
    }
    return std::nullopt;
}

void FwBus::addDevice(std::shared_ptr<FwDevice> device) {
    if (!device) throw FwBusError("addDevice: no device");
    // Asked before the lock is taken, so this call into the device runs without the bus mutex.
    UnitInfo unit = device->unitInfo();
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutting_) throw FwBusError("addDevice: the bus is shutting down");
    for (const auto& node : devices_) {
        // GUIDs must be unique, since findNode and removeDevice go by them and stop at the first
        // match.
        if (node->unit.guid == unit.guid) throw FwBusError("addDevice: GUID already on the bus");
        if (node->device == device) throw FwBusError("addDevice: device already on the bus");
    }
    // The host's node takes a physical ID too.
    if (devices_.size() >= kMaxPhysicalId) throw FwBusError("addDevice: the bus is full");
    auto node = std::make_shared<Node>();
    node->device = device;
    node->unit = unit;
    node->port = std::make_shared<Port>(this, device);
    try {
        // Called under the bus mutex, so the device may use its port here but not bus methods that
        // lock. The port has no node ID until the reset below. If the device throws, it has not
        // been listed yet and nothing needs undoing.
        device->attached(node->port);
    } catch (const std::exception& e) {
        throw FwBusError(std::string("addDevice: ") + e.what());
    }
    devices_.push_back(node);
    resetLocked({}, {node}, false);
}

bool FwBus::removeDevice(uint64_t guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [guid](const auto& node) { return node->unit.guid == guid; });
    if (it == devices_.end()) return false;
    // Keeps the node alive past the erase, for the detach and for the unit information in the
    // event.
    std::shared_ptr<Node> node = *it;
    devices_.erase(it);
    detachLocked(*node);
    // Closes the gap in the numbering: with devices 0, 1 and 2, removing 1 turns 2 into 1 and the
    // host from 3 into 2.
    resetLocked({node->unit}, {}, false);
    return true;
}

// Runs on the device thread, outside the bus lock that the device's request
// handlers hold. A device that is gone, or whose GUID another device took
// while it was away, does not come back.
void FwBus::postRestart(std::weak_ptr<FwDevice> device, uint64_t awayNs) {
    deviceQueue_.postAt(SimClock::now(), [this, device, awayNs] {
        auto d = device.lock();
        // A device that is already off the bus ends here, so it is not brought back by a restart
        // it asked for earlier.
        if (!d || !removeDevice(d->unitInfo().guid)) return;
        deviceQueue_.postAt(saturatingAdd(SimClock::now(), awayNs), [this, device] {
            auto back = device.lock();
            if (!back) return;
            try {
                // This fails if the bus is shutting down, for instance. The exception stops here
                // because no caller on the device thread could receive it.
                addDevice(back);
            } catch (const FwBusError&) {
            }
        });
    });
}

void FwBus::reset(ResetOptions options) {
    std::lock_guard<std::mutex> lock(mutex_);
    resetLocked({}, {}, options.reorder);
}

// Needs the bus mutex. The port is cut before the device is told, so requests made from detached()
// are dropped. Waiting transactions are not woken here; the callers do that afterwards.
void FwBus::detachLocked(Node& node) {
    node.attached = false;
    node.port->detach();
    node.device->detached();
}

void FwBus::resetLocked(std::vector<UnitInfo> left, std::vector<std::shared_ptr<Node>> joined,
                        bool reorder) {
    if (reorder && devices_.size() > 1) {
        // Moves the first device to the end: A, B, C becomes B, C, A, so each device gets a new
        // physical ID while the host keeps its own.
        std::rotate(devices_.begin(), devices_.begin() + 1, devices_.end());
    }
    ++generation_;
    // Ports are renumbered before the devices hear of the reset, so a request sent from busReset
    // already carries the new generation.
    for (size_t i = 0; i < devices_.size(); ++i) {
        devices_[i]->port->renumber(nodeIdOf(uint8_t(i)), generation_);
    }
    history_.push_back(Numbering{generation_, {devices_.begin(), devices_.end()}});
    // Drops the oldest numbering; requests that name its generation then end in BusReset.
    if (history_.size() > kHistory) history_.pop_front();
    for (auto& node : devices_) node->device->busReset(generation_);
    cv_.notifyAll();

    std::vector<Event> events;
    // One batch tells observers of removals first, then the reset, then arrivals. The node data is
    // read after the renumbering, so its IDs fit the new generation.
    for (auto& unit : left) events.push_back(Event{Event::Kind::Removed, {}, unit, {}});
    BusResetInfo info{generation_, localNodeIdLocked(), {}};
    for (size_t i = 0; i < devices_.size(); ++i) info.nodes.push_back(infoLocked(i));
    events.push_back(Event{Event::Kind::Reset, {}, {}, info});
    for (auto& node : joined) {
        auto pos = std::find(devices_.begin(), devices_.end(), node) - devices_.begin();
        events.push_back(Event{Event::Kind::Added, infoLocked(size_t(pos)), {}, {}});
    }
    queueEventsLocked(std::move(events));
}

// ---- observers ----

void FwBus::addObserver(FwBusObserver* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> present;
    for (size_t i = 0; i < devices_.size(); ++i) {
        present.push_back(Event{Event::Kind::Added, infoLocked(i), {}, {}});
    }
    {
        std::lock_guard<std::mutex> observerLock(observerMutex_);
        // Batches queued earlier describe a state that the new observer gets in its own batch. If
        // the last number was 7, since is 8 and batches up to 7 skip it. Holding the bus mutex
        // keeps a reset from slipping in between.
        observers_.push_back(ObserverEntry{observer, eventSeq_ + 1});
    }
    queueEventsLocked(std::move(present), observer);
}

void FwBus::removeObserver(FwBusObserver* observer) {
    std::unique_lock<std::mutex> lock(observerMutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [observer](const auto& e) { return e.observer == observer; }),
                     observers_.end());
    // After the return no call to this observer is running, so the caller may destroy it. On the
    // event thread the wait is skipped, because an observer that removes itself would wait for its
    // own call to end.
    if (!onEventThread()) {
        observerCv_.wait(lock, [&] { return calling_ != observer; });
    }
}

void FwBus::queueEventsLocked(std::vector<Event> events, FwBusObserver* only) {
    if (events.empty()) return;
    // Numbers are given under the bus mutex, in the order in which the batches are posted, so they
    // can be compared with an observer's since.
    uint64_t seq = ++eventSeq_;
    eventQueue_.post([this, seq, only, events = std::move(events)] {
        deliverEvents(seq, events, only);
    });
}

void FwBus::deliverEvents(uint64_t seq, const std::vector<Event>& events, FwBusObserver* only) {
    // Targets are copied so that no lock is held during the calls; observers may then call the bus
    // or remove themselves.
    std::vector<FwBusObserver*> targets;
    {
        std::lock_guard<std::mutex> lock(observerMutex_);
        for (const auto& entry : observers_) {
            if (only ? entry.observer == only : entry.since <= seq) {
                targets.push_back(entry.observer);
            }
        }
    }
    for (const Event& event : events) {
        for (FwBusObserver* observer : targets) {
            // Registration is checked again before each call, since an observer may have been
            // removed after the copy was made, even by an earlier event of this batch.
            if (!beginCall(observer)) continue;
            switch (event.kind) {
                case Event::Kind::Added: observer->deviceAdded(event.node); break;
                case Event::Kind::Removed: observer->deviceRemoved(event.unit); break;
                case Event::Kind::Reset: observer->busReset(event.reset); break;
            }
            endCall();
        }
    }
}

bool FwBus::beginCall(FwBusObserver* observer) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    bool registered = std::any_of(observers_.begin(), observers_.end(),
                                  [observer](const auto& e) { return e.observer == observer; });
    // Set under the same lock as the check, so removeObserver either prevents the call or sees it
    // and waits for it.
    if (registered) calling_ = observer;
    return registered;
}

void FwBus::endCall() {
    std::lock_guard<std::mutex> lock(observerMutex_);
    calling_ = nullptr;
    observerCv_.notifyAll();
}

// ---- transactions ----

size_t FwBus::pendingTransactions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

// Finds the device that a node ID meant in the target's generation, which need not be the current
// one. If a device had ID 0 in generation 4 and has ID 2 in generation 5, a request for 0 in
// generation 4 still reaches it, unless it fails on reset. Needs the bus mutex.
FwStatus FwBus::resolve(FwTarget target, bool failOnReset, std::shared_ptr<Node>& node) const {
    if (shutting_ || !onLocalBus(target.nodeId)) return FwStatus::NoNode;
    uint32_t gen = target.generation == kCurrentGeneration ? generation_ : target.generation;
    if (gen != generation_ && failOnReset) return FwStatus::BusReset;
    auto numbering = std::find_if(history_.begin(), history_.end(),
                                  [gen](const Numbering& n) { return n.generation == gen; });
    // Too old to tell which device the node ID meant.
    if (numbering == history_.end()) return FwStatus::BusReset;
    // With three devices in that numbering, physical IDs 0 to 2 are devices, 3 was the host and 4
    // or more was nobody.
    size_t phys = physicalIdOf(target.nodeId);
    // The host does not address its own node.
    if (phys == numbering->byPhysical.size()) return FwStatus::AddressError;
    if (phys > numbering->byPhysical.size()) return FwStatus::NoNode;
    // The history does not keep nodes alive, so a device that has left the bus gives null here.
    node = numbering->byPhysical[phys].lock();
    return node ? FwStatus::Complete : FwStatus::NoNode;
}

// True when the time was reached with nothing changed; false when a reset, a detach or the
// shutdown ended the wait and the caller must look again.
bool FwBus::waitUnchanged(std::unique_lock<std::mutex>& lock, const Node& node,
                          uint32_t generation, uint64_t untilNs) {
    return !cv_.waitUntil(lock, untilNs, [&] {
        return generation != generation_ || !node.attached || shutting_;
    });
}

FwStatus FwBus::transact(FwTarget target, const FwOptions& options, const Deliver& deliver) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Fixed once for the whole request, so resending after resets does not extend the timeout.
    const uint64_t deadline = saturatingAdd(SimClock::now(), options.timeoutNs);
    std::shared_ptr<Node> node;
    FwStatus resolved = resolve(target, options.failOnReset, node);
    if (resolved != FwStatus::Complete) return resolved;

    ++pending_;
    // Declared after the lock and so destroyed before it: the count drops on each return path with
    // the mutex still held, and the destructor waiting for zero is woken.
    struct Done {
        FwBus& bus;
        ~Done() {
            --bus.pending_;
            bus.cv_.notifyAll();
        }
    } done{*this};

    // A request that meets a reset (in flight, or swallowed) goes out again in
    // the new generation to the same device, unless it fails on reset.
    uint32_t gen = target.generation == kCurrentGeneration ? generation_ : target.generation;
    for (;;) {
        if (!node->attached || shutting_) return FwStatus::NoNode;
        if (gen != generation_) {
            if (options.failOnReset) return FwStatus::BusReset;
            gen = generation_;
        }
        uint64_t arrival = saturatingAdd(SimClock::now(), node->device->requestDelayNs());
        // Waits for whichever comes first. With a delay of 300 and a timeout of 200 from time
        // 1000, it wakes at 1200, before the arrival at 1300, and the next line reports a timeout.
        if (!waitUnchanged(lock, *node, gen, std::min(arrival, deadline))) continue;
        if (SimClock::now() < arrival) return FwStatus::Timeout;
        // The device's handler runs with the bus mutex held, so it must not call bus methods that
        // lock; posting through its port is possible.
        FwResponse response = deliver(*node->device, localNodeIdLocked());
        if (response != FwResponse::NoResponse) return statusOf(response);
        // A device that does not respond uses up the rest of the timeout, but a reset in that time
        // sends the request again.
        if (!waitUnchanged(lock, *node, gen, deadline)) continue;
        return FwStatus::Timeout;
    }
}

FwStatus FwBus::read(FwTarget target, FwAddress address, void* data, uint32_t length,
                     FwOptions options) {
    if (!validPayload(data, length)) return FwStatus::InvalidArgument;
    // The device fills a private buffer, so the caller's memory is unchanged unless the read
    // completes.
    std::vector<uint8_t> buffer(length);
    FwStatus status = transact(target, options, [&](FwDevice& device, uint16_t source) {
        return device.read(source, address, buffer.data(), length);
    });
    if (status == FwStatus::Complete) std::memcpy(data, buffer.data(), length);
    return status;
}

FwStatus FwBus::write(FwTarget target, FwAddress address, const void* data, uint32_t length,
                      FwOptions options) {
    if (!validPayload(data, length)) return FwStatus::InvalidArgument;
    const auto* bytes = static_cast<const uint8_t*>(data);
    return transact(target, options, [&](FwDevice& device, uint16_t source) {
        return device.write(source, address, bytes, length);
    });
}

FwStatus FwBus::compareSwap(FwTarget target, FwAddress address, const void* compare,
                            const void* swap, void* oldValue, uint32_t size, FwOptions options) {
    // A compare-and-swap works on 4 or 8 bytes only, which also keeps it within the old[8] buffer
    // below.
    if (!compare || !swap || !oldValue || (size != 4 && size != 8)) {
        return FwStatus::InvalidArgument;
    }
    uint8_t old[8] = {};
    FwStatus status = transact(target, options, [&](FwDevice& device, uint16_t source) {
        return device.compareSwap(source, address, static_cast<const uint8_t*>(compare),
                                  static_cast<const uint8_t*>(swap), old, size);
    });
    if (status == FwStatus::Complete) std::memcpy(oldValue, old, size);
    return status;
}

// ---- pseudo address spaces ----

std::optional<PseudoAddressSpace> FwBus::allocateAddressSpace(uint32_t length, ReadHandler read,
                                                              WriteHandler write) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t id = nextSpaceId_;
    std::optional<FwAddress> address = addressMap_.allocate(length, id);
    if (!address) return std::nullopt;
    // The ID is used up only when the allocation succeeded. The map and spaces_ change under one
    // lock, so an ID found in the map has its space.
    ++nextSpaceId_;
    auto space = std::make_shared<Space>(
        Space{PseudoAddressSpace{id, *address, length}, std::move(read), std::move(write)});
    spaces_.emplace(id, space);
    return space->info;
}

void FwBus::releaseAddressSpace(uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    addressMap_.release(id);
    spaces_.erase(id);
    // Once this returns, the space's handlers are not running and what they use may be freed. A
    // handler that releases its own space skips the wait, which could never end; the delivery's
    // shared pointer keeps the space alive until it is done.
    if (!onHandlerThread()) cv_.wait(lock, [&] { return delivering_ != id; });
}

FwStatus FwBus::routeToHost(uint32_t generation, uint16_t destNodeId, FwAddress address,
                            uint32_t length, std::shared_ptr<Space>& space) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A request sent before a reset is lost in it.
    if (shutting_ || generation != generation_) return FwStatus::BusReset;
    // The host is the only node that answers devices.
    if (destNodeId != localNodeIdLocked()) return FwStatus::NoNode;
    std::optional<uint64_t> id = addressMap_.find(address, length);
    if (!id) return FwStatus::AddressError;
    space = spaces_.at(*id);
    // Marked under the same lock as the lookup, so a release cannot come in between and miss this
    // delivery.
    delivering_ = *id;
    return FwStatus::Complete;
}

// Runs one device request against the host: checks the length, finds the space, then calls its
// handler without the bus mutex, so the handler may use the bus.
FwStatus FwBus::intoHost(uint32_t generation, uint16_t destNodeId, FwAddress address,
                         uint32_t length, const std::function<FwStatus(Space&)>& call) {
    if (length == 0 || length > kMaxPayload) return FwStatus::InvalidArgument;
    std::shared_ptr<Space> space;
    FwStatus status = routeToHost(generation, destNodeId, address, length, space);
    // The space is set only when routing succeeded, and only then is there a delivery mark to
    // clear.
    if (!space) return status;
    status = call(*space);
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero stands for no delivery; the notification lets a waiting releaseAddressSpace go on.
    delivering_ = 0;
    cv_.notifyAll();
    return status;
}

void FwBus::postDeviceWrite(std::shared_ptr<Port> port, uint16_t destNodeId, FwAddress address,
                            std::vector<uint8_t> data, BusPort::WriteDone done) {
    // Taken when the device sends, not when the handler runs, so routeToHost can tell that a reset
    // came in between.
    auto [source, generation] = port->numbering();
    auto deliver = [this, source = source, generation = generation, destNodeId, address,
                    port = std::move(port), data = std::move(data), done = std::move(done)] {
        // Clamped, because a plain conversion would turn a size of 2^32 + 4 into a length of 4,
        // which could pass the check.
        uint32_t length = uint32_t(std::min<size_t>(data.size(), UINT32_MAX));
        FwStatus status = intoHost(generation, destNodeId, address, length, [&](Space& space) {
            if (!space.write) return FwStatus::TypeError;
            return statusOf(space.write(source, address, data.data(), length));
        });
        if (done) port->complete([&] { done(status); });
    };
    handlerQueue_.post(std::move(deliver));
}

void FwBus::postDeviceRead(std::shared_ptr<Port> port, uint16_t destNodeId, FwAddress address,
                           uint32_t length, BusPort::ReadDone done) {
    auto [source, generation] = port->numbering();
    auto deliver = [this, source = source, generation = generation, destNodeId, address, length,
                    port = std::move(port), done = std::move(done)] {
        std::vector<uint8_t> data;
        FwStatus status = intoHost(generation, destNodeId, address, length, [&](Space& space) {
            if (!space.read) return FwStatus::TypeError;
            // Sized only after intoHost has checked the length, so an oversized request allocates
            // nothing.
            data.resize(length);
            return statusOf(space.read(source, address, data.data(), length));
        });
        // A failed read hands the device an empty buffer, even if the handler had filled part of
        // it.
        if (status != FwStatus::Complete) data.clear();
        if (done) port->complete([&] { done(status, data); });
    };
    handlerQueue_.post(std::move(deliver));
}

// Follows the flow of work: device functions can post requests to the handler queue, and both can
// cause events. Each queue is flushed once, so work that a completion schedules back on the device
// queue may still be waiting afterwards.
void FwBus::settle() {
    deviceQueue_.flush();
    handlerQueue_.flush();
    eventQueue_.flush();
}

}  // namespace platform::sim
