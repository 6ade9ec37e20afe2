// A device node on the simulated bus, and the port through which it reaches
// the bus when it acts on its own (notification writes, timed behaviour).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FwTypes.h"

namespace platform::sim {

// What the bus tells observers about a unit: its GUID and the identity of its
// unit directory, which the kernel's matching reads.
struct UnitInfo {
    uint64_t guid = 0;
    uint32_t vendorId = 0;  // 24 bits
    uint32_t modelId = 0;   // 24 bits
    uint32_t unitSpecId = 0;
    uint32_t unitSwVersion = 0;
    std::string vendorName;
    std::string modelName;
};

// A device's handle on the bus it is attached to. Every call is safe from any
// thread and after the device has left the bus (then it does nothing); none
// of them blocks or takes the bus lock, so a device may call them while the
// bus is delivering a request to it.
class BusPort {
public:
    using WriteDone = std::function<void(FwStatus)>;
    using ReadDone = std::function<void(FwStatus, const std::vector<uint8_t>&)>;

    virtual ~BusPort() = default;

    // Asynchronous block write to another node, delivered on the bus's handler
    // thread. `done` (optional) also runs there, unless the device is gone.
    virtual void write(uint16_t destNodeId, FwAddress address, std::vector<uint8_t> data,
                       WriteDone done) = 0;
    virtual void read(uint16_t destNodeId, FwAddress address, uint32_t length, ReadDone done) = 0;

    // Runs fn on the bus's device thread once SimClock reaches dueNs, unless
    // the device has left the bus by then.
    virtual void schedule(uint64_t dueNs, std::function<void()> fn) = 0;

    // The device leaves the bus now and joins it again awayNs later, as a
    // device that restarts does; the bus sees it go and return.
    virtual void restart(uint64_t awayNs) = 0;
    virtual bool attached() const = 0;
    virtual uint16_t nodeId() const = 0;
    virtual uint32_t generation() const = 0;
};

// The bus calls a device's request handlers on the requester's thread while
// it holds the bus lock, so that a request falls wholly before or after any
// bus reset. A device must therefore answer at once and must not call the bus
// from them other than through its BusPort.
class FwDevice {
public:
    virtual ~FwDevice() = default;

    virtual UnitInfo unitInfo() const = 0;

    virtual FwResponse read(uint16_t sourceNodeId, FwAddress address, uint8_t* data,
                            uint32_t length) = 0;
    virtual FwResponse write(uint16_t sourceNodeId, FwAddress address, const uint8_t* data,
                             uint32_t length) = 0;
    // IEEE 1212 compare_swap on size bytes (4 or 8), values in bus order;
    // oldValue receives what was there before.
    virtual FwResponse compareSwap(uint16_t sourceNodeId, FwAddress address,
                                   const uint8_t* compare, const uint8_t* swap, uint8_t* oldValue,
                                   uint32_t size) = 0;

    // Called under the bus lock after the generation has stepped.
    virtual void busReset(uint32_t generation) = 0;

    // How long a request travels before it reaches the device.
    virtual uint64_t requestDelayNs() const { return 0; }

    // Attachment to a bus; the port stays valid (but inert) after detach.
    virtual void attached(std::shared_ptr<BusPort> port) = 0;
    virtual void detached() = 0;
};

}  // namespace platform::sim
