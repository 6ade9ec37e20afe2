/*
 * Builds the simulated machine and takes it down: booting starts the kernel layer and the first
 * bus, and adding an interface puts a device on a bus along with a streamer for its isochronous
 * side. Buses and interfaces sit in two lists under one mutex. An interface names its bus by
 * index, which stays right because buses are only appended until shutdown empties both lists.
 * Starting a bus and adding or removing a device happen after the mutex is released.
 */
#include "SimMachine.h"

#include "IsochExecutor.h"

#include <IOKit/IOService.h>
#include <IOKit/firewire/IOFireWireBus.h>
#include <platform/kernel/Kernel.h>

#include <stdexcept>

namespace platform::host {

namespace sim = platform::sim;

namespace {

// Each bus's local node gets a GUID of its own, from a vendor no interface uses.
uint64_t localGuidOf(size_t index) { return 0x0000F1F100000000ull | (0x1000 + index); }

}  // namespace

SimMachine::SimMachine(MachineOptions options) : m_Options(std::move(options)) {}

SimMachine::~SimMachine() { shutdown(); }

bool SimMachine::boot() {
    platform::kernel::BootOptions boot;
    boot.echoLog = m_Options.echoLog;
    boot.logFile = m_Options.logFile;
    boot.driverPlists.push_back(m_Options.driverPlist.empty() ? builtDriverPlist()
                                                              : m_Options.driverPlist);
    if (!platform::kernel::Kernel::boot(boot)) return false;
    // The buses' isochronous executor is a static made at its first use:
    // made now, it outlives a machine that shuts down as the process exits.
    sim::IsochExecutor::machine();
    // Set only now, so that after a failed boot shutdown() has nothing to undo and returns at
    // once.
    m_Booted = true;
    addBus();
    return true;
}

void SimMachine::shutdown() {
    // The destructor's call after an explicit shutdown() ends here.
    if (!m_Booted) return;
    std::vector<Interface> interfaces;
    std::vector<std::unique_ptr<Bus>> buses;
    {
        // Both lists are emptied in one step, so lookups find nothing from here on and the slow
        // teardown runs without the lock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        interfaces.swap(m_Interfaces);
        buses.swap(m_Buses);
        m_Booted = false;
    }
    // Uses the local list, since bus() would throw now that m_Buses is empty.
    for (auto& i : interfaces) buses[i.bus]->bus->removeDevice(i.device->guid());
    interfaces.clear();
    for (auto& b : buses) b->bus->settle();
    for (auto& b : buses) b->kernel->stop();
    // The timeout is in nanoseconds: 10 times 1000 cubed is ten seconds.
    IOService::waitQuiet(10ull * 1000 * 1000 * 1000);
    platform::kernel::Kernel::shutdown();
    // Only once the driver has stopped: a restart it still runs reads the
    // buses' isochronous sides.
    for (auto& b : buses) IOFireWireBus::forgetBus(b->kernel.get());
}

size_t SimMachine::addBus() {
    auto entry = std::make_unique<Bus>();
    size_t index;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The index is taken under the same lock as the insertion, so no two buses share a name or
        // GUID. The first is "fw0" with local GUID 0x0000F1F100001000.
        index = m_Buses.size();
        sim::FwBusConfig config;
        config.localGuid = localGuidOf(index);
        config.name = "fw" + std::to_string(index);
        entry->bus = std::make_shared<sim::FwBus>(config);
        entry->kernel = std::make_unique<platform::kernel::FireWireBus>(entry->bus);
        m_Buses.push_back(std::move(entry));
    }
    m_Buses[index]->kernel->start();
    return index;
}

size_t SimMachine::busCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Buses.size();
}

// The reference outlives the lock: the list holds pointers, so adding a bus does not move the
// others. It ends with shutdown().
sim::FwBus& SimMachine::bus(size_t index) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (index >= m_Buses.size()) throw std::invalid_argument("no bus " + std::to_string(index));
    return *m_Buses[index]->bus;
}

std::shared_ptr<sim::VeskDevice> SimMachine::addInterface(sim::VeskDeviceConfig config,
                                                          size_t busIndex) {
    // Made before anything is changed, so a configuration rejected here leaves the machine as it
    // was.
    auto device = sim::VeskDevice::create(std::move(config));
    std::shared_ptr<sim::FwBus> fwBus;
    platform::kernel::FireWireBus* kernelBus;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (busIndex >= m_Buses.size())
            throw std::invalid_argument("no bus " + std::to_string(busIndex));
        fwBus = m_Buses[busIndex]->bus;
        kernelBus = m_Buses[busIndex]->kernel.get();
    }
    // Made before the device joins the bus, so its isochronous side exists by the time of the bus
    // reset that follows.
    auto streamer = std::make_shared<sim::VeskStreamer>(
        IOFireWireBus::forBus(kernelBus)->isochBus(), fwBus, device);
    // If this throws for a GUID already present, the interface is not listed and the new streamer
    // is released.
    fwBus->addDevice(device);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Interfaces.push_back({device, streamer, busIndex});
    return device;
}

std::shared_ptr<sim::VeskDevice> SimMachine::addDefaultInterface(size_t busIndex) {
    uint32_t serial;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The number is used up even if adding the interface then fails.
        serial = m_NextSerial++;
    }
    return addInterface(sim::defaultVeskConfig(serial), busIndex);
}

bool SimMachine::removeInterface(uint64_t guid) {
    // Stays empty for an unknown GUID; the null device then skips the bus call and the result is
    // false.
    Interface found{};
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto it = m_Interfaces.begin(); it != m_Interfaces.end(); ++it) {
            if (it->device->guid() == guid) {
                // The copy keeps device and streamer alive after the erase; the streamer is let go
                // only once the device has left the bus.
                found = *it;
                m_Interfaces.erase(it);
                break;
            }
        }
    }
    bool removed = found.device && bus(found.bus).removeDevice(guid);
    found.streamer.reset();
    return removed;
}

// The caller shares ownership, so the streamer stays usable if the interface is removed meanwhile.
std::shared_ptr<sim::VeskStreamer> SimMachine::findStreamer(uint64_t guid) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& i : m_Interfaces)
        if (i.device->guid() == guid) return i.streamer;
    return nullptr;
}

std::shared_ptr<sim::VeskDevice> SimMachine::findInterface(uint64_t guid) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& i : m_Interfaces)
        if (i.device->guid() == guid) return i.device;
    return nullptr;
}

// A copy of the list as it stands; later changes do not show in it.
std::vector<InterfaceInfo> SimMachine::interfaces() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<InterfaceInfo> out;
    for (const auto& i : m_Interfaces)
        out.push_back({i.device->guid(), i.bus, i.device->config().unit.modelName});
    return out;
}

void SimMachine::resetBus(size_t index) { bus(index).reset(); }

std::shared_ptr<sim::IsochBus> SimMachine::isochBus(size_t index) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (index >= m_Buses.size()) throw std::invalid_argument("no bus " + std::to_string(index));
    return IOFireWireBus::forBus(m_Buses[index]->kernel.get())->isochBus();
}

std::string builtDriverPlist() { return MUVX_DRIVER_PLIST; }

}  // namespace platform::host
