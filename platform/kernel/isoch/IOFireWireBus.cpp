/*
 * Pairs each kernel FireWireBus with one IOFireWireBus, made on first request, and builds
 * isochronous channels, ports and DCL pools from it. A nub's getBus() goes through forBus() to a
 * process-wide registry, which owns the pairing until forgetBus() drops it. The channels and port
 * programs made from one IOFireWireBus share its simulated IsochBus.
 */
#include <IOKit/IOLib.h>
#include <IOKit/firewire/IOFireWireBus.h>
#include <IOKit/firewire/IOFireWireNub.h>

#include <map>
#include <mutex>

#include "DCLReceiveProgram.h"
#include "IsochBus.h"
#include "NuDCLSendProgram.h"

namespace sim = platform::sim;
using platform::kernel::BufferWindow;
using platform::kernel::FireWireBus;
using platform::kernel::IsochProgram;

OSDefineMetaClassAndStructors(IOFireWireBus, OSObject)

namespace {

// The isochronous side of each kernel bus. Made after the machine's
// executor, so destroyed before it: buses still here at exit leave it first.
class Registry {
public:
    Registry() { (void)sim::IsochExecutor::machine(); }
    ~Registry() {
        for (auto& entry : m_Buses) entry.second->release();
    }

    // The map keeps the creation reference and the caller gets none of its own, so the pointer
    // outlives forget() only if the caller retained it. Lookup and creation share one lock, so two
    // threads asking for the same new bus get the same object.
    IOFireWireBus* forBus(FireWireBus* bus) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        IOFireWireBus*& entry = m_Buses[bus];
        if (!entry) entry = IOFireWireBus::withIsochBus(std::make_shared<sim::IsochBus>());
        return entry;
    }

    void forget(FireWireBus* bus) {
        IOFireWireBus* entry = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto found = m_Buses.find(bus);
            if (found == m_Buses.end()) return;
            entry = found->second;
            m_Buses.erase(found);
        }
        // Released after the lock is dropped, because the last release runs free() and teardown
        // should not happen while other buses' lookups wait.
        entry->release();
    }

private:
    std::mutex m_Mutex;
    std::map<FireWireBus*, IOFireWireBus*> m_Buses;
};

// Never destroyed: a machine may shut down while the process exits.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

std::unique_ptr<IsochProgram> compileSend(std::shared_ptr<sim::IsochBus> bus, DCLCommand* opcodes,
                                          const BufferWindow& window) {
    // Flag bits are masked off before the opcode is compared, so a flagged leader still passes.
    // The downcast below relies on this test.
    if ((opcodes->opcode & ~kFWDCLOpFlagMask) != kDCLNuDCLLeaderOp || opcodes->pNextDCLCommand) {
        IOLog("IOFWLocalIsochPort: a talking port runs a NuDCL program: one leader command\n");
        return nullptr;
    }
    IOFWDCLPool* pool = static_cast<DCLNuDCLLeader*>(opcodes)->program;
    return platform::kernel::NuDCLSendProgram::compile(std::move(bus), pool, window);
}

}  // namespace

IOFireWireBus* IOFireWireNub::getBus() const {
    FireWireBus* bus;
    {
        // Only the pointer is read under the topology lock; it is let go before forBus() takes the
        // registry's lock, so the two never nest here.
        std::lock_guard<std::mutex> lock(m_TopologyLock);
        bus = m_pBus;
    }
    return IOFireWireBus::forBus(bus);
}

IOFireWireBus* IOFireWireBus::forBus(FireWireBus* bus) {
    return bus ? registry().forBus(bus) : nullptr;
}

void IOFireWireBus::forgetBus(FireWireBus* bus) { registry().forget(bus); }

IOFireWireBus* IOFireWireBus::withIsochBus(std::shared_ptr<sim::IsochBus> isoch) {
    if (!isoch) return nullptr;
    auto* bus = new IOFireWireBus;
    if (!bus->init()) {
        // release() rather than delete, since the destructor is protected; free() then finds
        // m_Isoch still empty.
        bus->release();
        return nullptr;
    }
    bus->m_Isoch = std::move(isoch);
    return bus;
}

IOFWIsochChannel* IOFireWireBus::createIsochChannel(
    bool doIRM, UInt32 bandwidth, IOFWSpeed prefSpeed,
    FWIsochChannelForceStopNotificationProc stopProc, void* stopRefCon) {
    return IOFWIsochChannel::withBus(m_Isoch, doIRM, bandwidth, prefSpeed, stopProc, stopRefCon);
}

IOFWLocalIsochPort* IOFireWireBus::createLocalIsochPort(bool talking, DCLCommand* opcodes,
                                                        DCLTaskInfo* info, UInt32 startEvent,
                                                        UInt32 startState, UInt32 startMask) {
    if (!opcodes) return nullptr;
    if (startEvent || startState || startMask) {
        IOLog("IOFWLocalIsochPort: programs start at once; no start event is offered\n");
        return nullptr;
    }
    BufferWindow window;
    if (!BufferWindow::fromTaskInfo(info, window)) {
        IOLog("IOFWLocalIsochPort: task info must be version 2 with no work loop or options\n");
        return nullptr;
    }
    // Each program gets its own share of the IsochBus, so it can outlive this object. A rejected
    // list reaches withProgram() as a null program.
    std::unique_ptr<IsochProgram> program =
        talking ? compileSend(m_Isoch, opcodes, window)
                : platform::kernel::DCLReceiveProgram::compile(m_Isoch, opcodes, window);
    return IOFWLocalIsochPort::withProgram(std::move(program), talking);
}

IOFWDCLPool* IOFireWireBus::createDCLPool(UInt32 capacity) {
    return IOFWDCLPool::withCapacity(capacity);
}

void IOFireWireBus::free() {
    // Must come before OSObject::free(), which deletes this object. The IsochBus itself lasts
    // until its other holders let go.
    m_Isoch.reset();
    OSObject::free();
}
