/*
 * Turns bus events into registry objects, and the family's transactions into bus calls. start
 * publishes the controller and local node and then observes the bus; from there deviceAdded,
 * busReset and deviceRemoved create, renumber and withdraw pairs of device and unit, kept by GUID
 * in m_Published. m_Mutex guards that map and is let go before services are attached, messaged or
 * terminated. Transactions take the node and generation from their caller and return the bus's
 * status through toIOReturn. stop undoes start, and the destructor calls it.
 */
#include "FireWireBus.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMessage.h>
#include <platform/kernel/Services.h>

#include <vector>

namespace platform::kernel {

namespace sim = platform::sim;

namespace {

sim::FwOptions optionsOf(UInt32 timeoutUs, bool failOnReset) {
    sim::FwOptions options;
    // Widened before the multiplication, since 5,000,000 microseconds are 5,000,000,000
    // nanoseconds, which don't fit in 32 bits.
    options.timeoutNs = uint64_t(timeoutUs) * 1000;
    options.failOnReset = failOnReset;
    return options;
}

sim::FwAddress addressOf(FWAddress address) { return {address.addressHi, address.addressLo}; }

}  // namespace

// The four error responses from a remote node become the FireWire response base plus their code,
// so callers can tell them from local failures. The switch has no default, which lets a compiler
// warn about a new status; until it is listed, such a value ends as kIOReturnError.
IOReturn FireWireBus::toIOReturn(sim::FwStatus status) {
    switch (status) {
        case sim::FwStatus::Complete: return kIOReturnSuccess;
        case sim::FwStatus::Timeout: return kIOReturnTimeout;
        case sim::FwStatus::ConflictError: return kIOFireWireResponseBase + kFWResponseConflictError;
        case sim::FwStatus::DataError: return kIOFireWireResponseBase + kFWResponseDataError;
        case sim::FwStatus::TypeError: return kIOFireWireResponseBase + kFWResponseTypeError;
        case sim::FwStatus::AddressError: return kIOFireWireResponseBase + kFWResponseAddressError;
        case sim::FwStatus::BusReset: return kIOFireWireBusReset;
        case sim::FwStatus::NoNode: return kIOReturnNoDevice;
        case sim::FwStatus::InvalidArgument: return kIOReturnBadArgument;
    }
    return kIOReturnError;
}

FireWireBus::FireWireBus(std::shared_ptr<sim::FwBus> bus, IOService* parent)
    : m_Bus(std::move(bus)), m_pParent(parent) {}

FireWireBus::~FireWireBus() { stop(); }

void FireWireBus::start() {
    if (m_Started) return;
    m_Started = true;

    // controller -> local node first, then the devices: a unit's driver finds
    // the bus's GUID as the first child of its device's controller.
    m_pController = makeService<IOFireWireController>("IOFireWireController");
    m_pLocalNode = makeService<IOFireWireLocalNode>("IOFireWireLocalNode");
    // The properties are set before registerService, because matching starts there and may read
    // them.
    m_pLocalNode->setProperty("GUID", (unsigned long long)m_Bus->localGuid(), 64);
    m_pController->setProperty("GUID", (unsigned long long)m_Bus->localGuid(), 64);

    IOService* parent = m_pParent ? m_pParent : OSDynamicCast(IOService, IORegistryEntry::getRegistryRoot());
    m_pController->attach(parent);
    m_pController->registerService(kIOServiceSynchronous);
    m_pLocalNode->attach(m_pController);
    m_pLocalNode->registerService(kIOServiceSynchronous);

    // Comes last because deviceAdded attaches to m_pController, which must be published by then.
    m_Bus->addObserver(this);
}

void FireWireBus::stop() {
    if (!m_Started) return;
    m_Started = false;
    // Observation ends first, so that no new device is entered while the published ones are being
    // taken down.
    m_Bus->removeObserver(this);

    std::map<uint64_t, Published> published;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Swapping empties the map under the lock, and the services are terminated after it is
        // dropped. m_Mutex isn't recursive, so anything in termination that came back to it would
        // deadlock.
        published.swap(m_Published);
    }
    for (auto& entry : published) withdraw(entry.second);
    // The local node goes before the controller it is attached to. Both pointers are nulled, and
    // with m_Started false a later start can build new ones.
    for (IOService** service : {reinterpret_cast<IOService**>(&m_pLocalNode),
                                reinterpret_cast<IOService**>(&m_pController)}) {
        if (*service) {
            (*service)->terminate(kIOServiceSynchronous);
            (*service)->release();
            *service = nullptr;
        }
    }
}

void FireWireBus::deviceAdded(const sim::NodeInfo& node) {
    Published published;
    published.device = makeService<IOFireWireDevice>("IOFireWireDevice");
    published.unit = makeService<IOFireWireUnit>("IOFireWireUnit");
    // withdraw skips null members, so it also cleans up when only one of the two was made.
    if (!published.device || !published.unit) {
        withdraw(published);
        return;
    }
    const sim::UnitInfo& unit = node.unit;
    for (IOFireWireNub* nub : {static_cast<IOFireWireNub*>(published.device),
                               static_cast<IOFireWireNub*>(published.unit)}) {
        // Topology and properties are filled in before either nub is registered, since a driver
        // that matches may create commands at once and needs the bus, node and generation.
        nub->setTopology(this, unit.guid, node.nodeId, node.generation);
        nub->setProperty("GUID", (unsigned long long)unit.guid, 64);
        nub->setProperty("Vendor_ID", (unsigned long long)unit.vendorId, 32);
        // An empty name leaves the property out instead of publishing an empty string.
        if (!unit.vendorName.empty()) nub->setProperty("FireWire Vendor Name", unit.vendorName.c_str());
        if (!unit.modelName.empty()) nub->setProperty("FireWire Product Name", unit.modelName.c_str());
    }
    // These keys go on the unit alone; the first two are compared by
    // IOFireWireUnit::matchPropertyTable.
    published.unit->setProperty("Unit_Spec_ID", (unsigned long long)unit.unitSpecId, 32);
    published.unit->setProperty("Unit_SW_Version", (unsigned long long)unit.unitSwVersion, 32);
    published.unit->setProperty("Model_ID", (unsigned long long)unit.modelId, 32);

    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Entered before registration, so that a bus reset arriving while drivers match still
        // finds the pair and updates it.
        m_Published[unit.guid] = published;
    }
    // The device is attached and registered synchronously before the unit is hung under it, so the
    // unit's path to the controller is complete when its drivers start.
    published.device->attach(m_pController);
    published.device->registerService(kIOServiceSynchronous);
    published.unit->attach(published.device);
    published.unit->registerService();
}

void FireWireBus::deviceRemoved(const sim::UnitInfo& unit) {
    Published published;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Published.find(unit.guid);
        // A GUID that was never published, or was already withdrawn by stop, is ignored.
        if (it == m_Published.end()) return;
        published = it->second;
        m_Published.erase(it);
    }
    withdraw(published);
}

// Terminates the unit before its parent device, and drops the references that deviceAdded got from
// makeService.
void FireWireBus::withdraw(Published published) {
    if (published.unit) {
        published.unit->terminate();
        published.unit->release();
    }
    if (published.device) {
        published.device->terminate();
        published.device->release();
    }
}

void FireWireBus::busReset(const sim::BusResetInfo& reset) {
    std::vector<IOFireWireUnit*> units;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const sim::NodeInfo& node : reset.nodes) {
            auto it = m_Published.find(node.unit.guid);
            // A node without a published pair, such as one whose services could not be made, is
            // skipped.
            if (it == m_Published.end()) continue;
            it->second.device->setTopology(this, node.unit.guid, node.nodeId, reset.generation);
            it->second.unit->setTopology(this, node.unit.guid, node.nodeId, reset.generation);
            // The extra reference keeps the unit alive once the lock is dropped, even if
            // deviceRemoved withdraws it before the messages go out.
            it->second.unit->retain();
            units.push_back(it->second.unit);
        }
    }
    // A unit's clients hear that it was suspended by the reset and is back.
    for (IOFireWireUnit* unit : units) {
        // Sent without the lock, as clients may call back into the bus. All topologies are already
        // rewritten, so a client that makes a new command on hearing this gets the new generation.
        unit->messageClients(kIOMessageServiceIsSuspended);
        unit->messageClients(kIOMessageServiceIsResumed);
        unit->release();
    }
}

IOReturn FireWireBus::read(UInt16 nodeID, UInt32 generation, FWAddress address, void* data,
                           UInt32 length, UInt32 timeoutUs, bool failOnReset) {
    // Node and generation travel together, so the bus can tell which numbering of the nodes the
    // caller meant.
    return toIOReturn(m_Bus->read({nodeID, generation}, addressOf(address), data, length,
                                  optionsOf(timeoutUs, failOnReset)));
}

IOReturn FireWireBus::write(UInt16 nodeID, UInt32 generation, FWAddress address, const void* data,
                            UInt32 length, UInt32 timeoutUs, bool failOnReset) {
    return toIOReturn(m_Bus->write({nodeID, generation}, addressOf(address), data, length,
                                   optionsOf(timeoutUs, failOnReset)));
}

IOReturn FireWireBus::compareSwap(UInt16 nodeID, UInt32 generation, FWAddress address,
                                  const void* compare, const void* swap, void* oldValue,
                                  UInt32 size, UInt32 timeoutUs, bool failOnReset) {
    return toIOReturn(m_Bus->compareSwap({nodeID, generation}, addressOf(address), compare, swap,
                                         oldValue, size, optionsOf(timeoutUs, failOnReset)));
}

std::optional<sim::PseudoAddressSpace> FireWireBus::allocateSpace(UInt32 length,
                                                                  sim::ReadHandler reader,
                                                                  sim::WriteHandler writer) {
    // An empty result means that the bus gave out no range, and is passed on unchanged.
    return m_Bus->allocateAddressSpace(length, std::move(reader), std::move(writer));
}

void FireWireBus::releaseSpace(uint64_t id) { m_Bus->releaseAddressSpace(id); }

}  // namespace platform::kernel
