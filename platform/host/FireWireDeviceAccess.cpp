/*
 * Gives one holder at a time access to a FireWire device and carries out its reads and writes.
 * Opening enters the device in a process-wide table and retains it; destroying the access undoes
 * both. A transfer is checked against the address space, cut into pieces of limited size, and each
 * piece is sent as a command of its own, retried for a while if the bus was renumbered.
 */
#include "FireWireDeviceAccess.h"

#include "SimClock.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace platform::host {

namespace {

// 16 high and 32 low address bits make 48.
constexpr uint64_t kAddressSpace = 1ull << 48;
// A device whose numbering the bus outran by more generations than it
// remembers is looked up again this long before the transaction fails.
constexpr uint64_t kRenumberWaitNs = 1000ull * 1000 * 1000;

// The devices held, each retained by its access.
struct Holds {
    std::mutex lock;
    // One entry per device at most, which is what makes a hold exclusive.
    std::map<const IOFireWireDevice*, DeviceHolder> byDevice;
};

Holds& holds() {
    static Holds* h = new Holds;  // the host's connections may end while it exits
    return *h;
}

}  // namespace

IOReturn FireWireDeviceAccess::open(IOService* service, DeviceHolder holder,
                                    std::unique_ptr<FireWireDeviceAccess>* access) {
    auto* device = OSDynamicCast(IOFireWireDevice, service);
    if (!device) return kIOReturnUnsupported;
    if (device->isInactive()) return kIOReturnNoDevice;
    {
        std::lock_guard<std::mutex> lock(holds().lock);
        // emplace inserts only if the device is absent, so test and claim are one step under the
        // lock, and of two callers racing for a device one gets exclusive-access.
        if (!holds().byDevice.emplace(device, std::move(holder)).second)
            return kIOReturnExclusiveAccess;
    }
    // Balanced by the release in the destructor.
    device->retain();
    access->reset(new FireWireDeviceAccess(device));
    return kIOReturnSuccess;
}

FireWireDeviceAccess::~FireWireDeviceAccess() {
    {
        std::lock_guard<std::mutex> lock(holds().lock);
        // The entry goes before the reference does: holdersText calls into the listed devices
        // under this lock, so none may be freed while still in the table.
        holds().byDevice.erase(m_pDevice);
    }
    m_pDevice->release();
}

// A device that was terminated stays listed, marked "gone", until its access is destroyed.
std::string FireWireDeviceAccess::holdersText() {
    std::lock_guard<std::mutex> lock(holds().lock);
    std::string text;
    for (const auto& [device, holder] : holds().byDevice) {
        char line[160];
        std::snprintf(line, sizeof line, "0x%016llx held by %s (pid %d, connection %llu)%s\n",
                      (unsigned long long)device->getUniqueID(),
                      holder.program.empty() ? "a program" : holder.program.c_str(), holder.pid,
                      (unsigned long long)holder.connection, device->isInactive() ? ", gone" : "");
        text += line;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

IOReturn FireWireDeviceAccess::read(UInt16 addressHi, UInt32 addressLo, uint8_t* data,
                                    uint32_t length, bool failOnReset, uint32_t generation) {
    return transfer(false, addressHi, addressLo, data, length, failOnReset, generation);
}

IOReturn FireWireDeviceAccess::write(UInt16 addressHi, UInt32 addressLo, const uint8_t* data,
                                     uint32_t length, bool failOnReset, uint32_t generation) {
    // A write only reads the bytes.
    return transfer(true, addressHi, addressLo, const_cast<uint8_t*>(data), length, failOnReset,
                    generation);
}

IOReturn FireWireDeviceAccess::transfer(bool write, UInt16 addressHi, UInt32 addressLo,
                                        uint8_t* data, uint32_t length, bool failOnReset,
                                        uint32_t generation) {
    const uint64_t start = uint64_t(addressHi) << 32 | addressLo;
    // The sum can't overflow 64 bits, as start is below 2^48 and length below 2^32. Four bytes at
    // 0xFFFFFFFFFFFC end exactly at the limit and pass; five are refused.
    if (start + length > kAddressSpace) return kIOReturnBadArgument;
    // A zero length succeeds without touching the bus. If a piece fails, the earlier ones have
    // already taken effect. The same generation goes to each piece, so with failOnReset a reset
    // between two pieces fails the rest.
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(length - done, kMaxTransaction);
        if (IOReturn r = transaction(write, start + done, data + done, n, failOnReset, generation))
            return r;
        done += n;
    }
    return kIOReturnSuccess;
}

IOReturn FireWireDeviceAccess::transaction(bool write, uint64_t address, uint8_t* data,
                                           uint32_t length, bool failOnReset,
                                           uint32_t generation) {
    const FWAddress at(UInt16(address >> 32), UInt32(address));
    // The deadline is set per transaction, so a long transfer gets a fresh second for each piece.
    const uint64_t giveUpNs = platform::SimClock::now() + kRenumberWaitNs;
    for (;;) {
        if (m_pDevice->isInactive()) return kIOReturnNoDevice;
        UInt32 current;
        UInt16 nodeID, localID;
        // Asked again on each attempt, since a retry is worthwhile only with the device's newer
        // numbering.
        if (m_pDevice->getNodeIDGeneration(current, nodeID, localID)) return kIOReturnNoDevice;
        if (failOnReset && current != generation) return kIOFireWireBusReset;

        // Direction is seen from memory: a write takes bytes out of it, a read puts bytes in.
        IOMemoryDescriptor* memory = IOMemoryDescriptor::withAddress(
            data, length, write ? kIODirectionOut : kIODirectionInOut);
        if (!memory) return kIOReturnNoMemory;
        IOFWAsyncCommand* command =
            write ? static_cast<IOFWAsyncCommand*>(
                        m_pDevice->createWriteCommand(at, memory, nullptr, nullptr, failOnReset))
                  : m_pDevice->createReadCommand(at, memory, nullptr, nullptr, failOnReset);
        // Released before the command is tested, so a failed creation doesn't leak the descriptor.
        memory->release();
        if (!command) return kIOReturnNoDevice;
        // The command was made without a completion callback, so submit waits and returns the
        // final status.
        const IOReturn status = command->submit();
        command->release();
        // With don't-fail-on-reset the bus resends across resets; it fails
        // one only when its numbering is too old to tell the node, and then
        // the device's new numbering is on its way.
        if (status != IOReturn(kIOFireWireBusReset) || failOnReset || platform::SimClock::now() >= giveUpNs)
            return status;
        // Gives the renumbering a millisecond to arrive before the next attempt.
        IOSleep(1);
    }
}

}  // namespace platform::host
