// The simulated machine: the kernel layer with the driver loaded from its
// Info.plist, one or more FireWire buses, and the Vesk interfaces on them.
// The simulated host runs one; tests of the kernel side run one in-process.
#pragma once

#include "FireWireBus.h"
#include "FwBus.h"
#include "VeskDevice.h"
#include "VeskStreamer.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::host {

struct MachineOptions {
    std::string driverPlist;  // the driver's Info.plist
    bool echoLog = false;
    std::string logFile;
};

struct InterfaceInfo {
    uint64_t guid;
    size_t bus;
    std::string model;
};

class SimMachine {
public:
    explicit SimMachine(MachineOptions options);
    ~SimMachine();

    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    // Boots the kernel, loads the driver and brings up bus 0. False when the
    // kernel could not boot (the reason is in the kernel log).
    bool boot();
    // Removes every interface, takes the buses down and shuts the kernel down.
    void shutdown();

    // A further bus with its own controller; returns its index.
    size_t addBus();
    size_t busCount() const;
    platform::sim::FwBus& bus(size_t index);

    // Plugs an interface into a bus (a bus reset follows). Throws
    // std::invalid_argument for a bad configuration or bus index and
    // platform::sim::FwBusError for a GUID already present.
    std::shared_ptr<platform::sim::VeskDevice> addInterface(platform::sim::VeskDeviceConfig config,
                                                            size_t bus = 0);
    // The next default interface (serial numbers 1, 2, ...).
    std::shared_ptr<platform::sim::VeskDevice> addDefaultInterface(size_t bus = 0);
    bool removeInterface(uint64_t guid);
    std::shared_ptr<platform::sim::VeskDevice> findInterface(uint64_t guid) const;
    // The interface's isochronous side; null for an unknown GUID.
    std::shared_ptr<platform::sim::VeskStreamer> findStreamer(uint64_t guid) const;
    std::vector<InterfaceInfo> interfaces() const;
    void resetBus(size_t index);
    // The isochronous side of a bus (its resource manager, fault hooks).
    std::shared_ptr<platform::sim::IsochBus> isochBus(size_t index);

private:
    struct Bus {
        std::shared_ptr<platform::sim::FwBus> bus;
        std::unique_ptr<platform::kernel::FireWireBus> kernel;
    };
    struct Interface {
        std::shared_ptr<platform::sim::VeskDevice> device;
        std::shared_ptr<platform::sim::VeskStreamer> streamer;
        size_t bus;
    };

    const MachineOptions m_Options;
    mutable std::mutex m_Mutex;
    std::vector<std::unique_ptr<Bus>> m_Buses;
    std::vector<Interface> m_Interfaces;
    uint32_t m_NextSerial = 1;
    bool m_Booted = false;
};

// The Info.plist of the driver as built, for tests and the simulated host.
std::string builtDriverPlist();

}  // namespace platform::host
