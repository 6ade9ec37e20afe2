// The kernel side of the user-space FireWire device interface: one
// program's open of a FireWire device, exclusive among all programs while
// it lasts, and that device's block reads and writes. A block goes out in
// transactions the bus carries, each at the device's node ID and
// generation of the moment; bytes move as they lie on the bus.
#pragma once

#include <IOKit/firewire/IOFireWireNub.h>

#include "FwTypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform::host {

// Who holds a device, for the host's status.
struct DeviceHolder {
    uint64_t connection = 0;
    int pid = 0;          // 0 when unknown
    std::string program;  // empty when unknown
};

class FireWireDeviceAccess {
public:
    // Opens service for holder: kIOReturnUnsupported for a service that is
    // no FireWire device, kIOReturnNoDevice for one that has gone and
    // kIOReturnExclusiveAccess while another open holds it.
    static IOReturn open(IOService* service, DeviceHolder holder,
                         std::unique_ptr<FireWireDeviceAccess>* access);
    // Lets the device go.
    ~FireWireDeviceAccess();
    FireWireDeviceAccess(const FireWireDeviceAccess&) = delete;
    FireWireDeviceAccess& operator=(const FireWireDeviceAccess&) = delete;

    // length bytes at the 48-bit address of the device's node. failOnReset
    // fails a transaction that a bus reset meets, and a block whose
    // generation is not the bus's (kIOFireWireBusReset); else the
    // transaction goes out again. A read fills data only where it completed.
    IOReturn read(UInt16 addressHi, UInt32 addressLo, uint8_t* data, uint32_t length,
                  bool failOnReset, uint32_t generation);
    IOReturn write(UInt16 addressHi, UInt32 addressLo, const uint8_t* data, uint32_t length,
                   bool failOnReset, uint32_t generation);

    // The devices held now, a line each: GUID and holder; empty when none.
    static std::string holdersText();

    // The most one transaction carries.
    static constexpr uint32_t kMaxTransaction = platform::sim::kMaxPayload;

private:
    explicit FireWireDeviceAccess(IOFireWireDevice* device) : m_pDevice(device) {}
    IOReturn transfer(bool write, UInt16 addressHi, UInt32 addressLo, uint8_t* data,
                      uint32_t length, bool failOnReset, uint32_t generation);
    IOReturn transaction(bool write, uint64_t address, uint8_t* data, uint32_t length,
                         bool failOnReset, uint32_t generation);

    IOFireWireDevice* const m_pDevice;  // retained
};

}  // namespace platform::host
