// The FireWire family's service classes, commands and address spaces, all
// carried to the simulated bus by FireWireBus.
#include "FireWireBus.h"

#include <IOKit/IOMemoryDescriptor.h>
#include <libkern/OSByteOrder.h>

#include <atomic>
#include <cstring>
#include <vector>

using platform::kernel::FireWireBus;
namespace sim = platform::sim;

OSDefineMetaClassAndStructors(IOFWCommand, OSObject)
OSDefineMetaClassAndStructors(IOFWAsyncCommand, IOFWCommand)
OSDefineMetaClassAndStructors(IOFWReadCommand, IOFWAsyncCommand)
OSDefineMetaClassAndStructors(IOFWWriteCommand, IOFWAsyncCommand)
OSDefineMetaClassAndStructors(IOFWCompareAndSwapCommand, IOFWAsyncCommand)
OSDefineMetaClassAndStructors(IOFWAddressSpace, OSObject)
OSDefineMetaClassAndStructors(IOFWPseudoAddressSpace, IOFWAddressSpace)
OSDefineMetaClassAndStructors(IOFireWireNub, IOService)
OSDefineMetaClassAndStructors(IOFireWireDevice, IOFireWireNub)
OSDefineMetaClassAndStructors(IOFireWireUnit, IOFireWireNub)
OSDefineMetaClassAndStructors(IOFireWireController, IOService)
OSDefineMetaClassAndStructors(IOFireWireLocalNode, IOService)

// ---------------------------------------------------------------------------
// Commands

IOReturn IOFWCommand::submit() {
    // The outcome is returned and also kept, so it can be asked for after submit has come back.
    m_Status = execute();
    return m_Status;
}

// Fixes the target as it was when the command was made. A later bus reset updates the nub but not
// its commands, so a command from before the reset still carries the old generation.
void IOFWAsyncCommand::setup(FireWireBus* bus, UInt16 nodeID, UInt32 generation,
                             FWAddress address, FWDeviceCallback completion, void* refcon,
                             bool failOnReset) {
    m_pBus = bus;
    m_NodeID = nodeID;
    m_Generation = generation;
    m_Address = address;
    m_Completion = completion;
    m_Refcon = refcon;
    m_FailOnReset = failOnReset;
}

IOReturn IOFWAsyncCommand::submit() {
    // A command that was never set up fails here without calling any completion routine.
    if (!m_pBus) return m_Status = kIOReturnNotReady;
    m_Status = execute();
    // The driver's commands run without completion; a routine, when given,
    // is told the outcome once the transaction has ended.
    if (m_Completion) m_Completion(m_Refcon, m_Status, nullptr, this);
    return m_Status;
}

void IOFWAsyncCommand::free() { IOFWCommand::free(); }

namespace {

void replaceBuffer(IOMemoryDescriptor*& slot, IOMemoryDescriptor* buffer) {
    // Retaining before releasing matters when the slot already holds this same buffer: the other
    // order could free it in between. A null buffer just empties the slot, which is how the free
    // methods use it.
    if (buffer) buffer->retain();
    if (slot) slot->release();
    slot = buffer;
}

}  // namespace

void IOFWReadCommand::setBuffer(IOMemoryDescriptor* buffer) {
    replaceBuffer(m_pBuffer, buffer);
}

void IOFWReadCommand::free() {
    replaceBuffer(m_pBuffer, nullptr);
    IOFWAsyncCommand::free();
}

IOReturn IOFWReadCommand::execute() {
    if (!m_pBuffer) return kIOReturnBadArgument;
    UInt32 length = static_cast<UInt32>(m_pBuffer->getLength());
    // The bus works on plain bytes, so the data passes through a temporary vector as long as the
    // descriptor.
    std::vector<uint8_t> data(length);
    IOReturn status = m_pBus->read(m_NodeID, m_Generation, m_Address, data.data(), length,
                                   m_TimeoutUs, m_FailOnReset);
    // Copied on success alone, so a failed read leaves the caller's buffer as it was.
    if (status == kIOReturnSuccess) m_pBuffer->writeBytes(0, data.data(), length);
    return status;
}

void IOFWWriteCommand::setBuffer(IOMemoryDescriptor* buffer) {
    replaceBuffer(m_pBuffer, buffer);
}

void IOFWWriteCommand::free() {
    replaceBuffer(m_pBuffer, nullptr);
    IOFWAsyncCommand::free();
}

IOReturn IOFWWriteCommand::execute() {
    if (!m_pBuffer) return kIOReturnBadArgument;
    UInt32 length = static_cast<UInt32>(m_pBuffer->getLength());
    std::vector<uint8_t> data(length);
    // The bytes are fetched at each execution, so submitting the command again sends what the
    // buffer holds by then.
    m_pBuffer->readBytes(0, data.data(), length);
    return m_pBus->write(m_NodeID, m_Generation, m_Address, data.data(), length, m_TimeoutUs,
                         m_FailOnReset);
}

void IOFWCompareAndSwapCommand::setValues(const UInt32* compare, const UInt32* swap, int size) {
    // Size counts 32-bit words, one or two. Anything else is stored as 0, which copies nothing
    // here and makes execute refuse the command.
    m_Size = (size == 1 || size == 2) ? size : 0;
    for (int i = 0; i < m_Size; ++i) {
        m_Compare[i] = compare[i];
        m_Swap[i] = swap[i];
    }
}

IOReturn IOFWCompareAndSwapCommand::execute() {
    if (m_Size == 0) return kIOReturnBadArgument;
    // Cleared so that a failed attempt doesn't leave the old value of an earlier submission
    // behind.
    std::memset(m_Old, 0, sizeof m_Old);
    // The bus wants bytes: a size of 2 becomes 8.
    return m_pBus->compareSwap(m_NodeID, m_Generation, m_Address, m_Compare, m_Swap, m_Old,
                               4 * m_Size, m_TimeoutUs, m_FailOnReset);
}

// The swap took place only if the node held the expected value. With compare 5, an old value of 5
// gives true and one of 7 gives false. oldValue needs room for m_Size words and is filled in
// either case, so a caller can retry with what it found.
bool IOFWCompareAndSwapCommand::locked(UInt32* oldValue) const {
    for (int i = 0; i < m_Size; ++i) oldValue[i] = m_Old[i];
    return m_Status == kIOReturnSuccess && std::memcmp(m_Old, m_Compare, 4 * m_Size) == 0;
}

// ---------------------------------------------------------------------------
// Pseudo address spaces

namespace {

// Shared with the bus's handlers, so that a request arriving after the space
// object has gone finds it inactive rather than freed.
struct SpaceState {
    // Atomic because the bus's handlers read it while the owner may switch it. It starts false, so
    // requests are refused until activate is called.
    std::atomic<bool> active{false};
    FWReadCallback reader = nullptr;
    FWWriteCallback writer = nullptr;
    void* refcon = nullptr;
    FWAddress base;
};

}  // namespace

// Returns null for a missing bus or address, a zero length, or a failed allocation or init.
// *address is written on success alone. The caller owns the returned object, and releasing it
// gives the range back to the bus.
IOFWPseudoAddressSpace* IOFWPseudoAddressSpace::withHandlers(FireWireBus* bus, FWAddress* address,
                                                             UInt32 length, FWReadCallback reader,
                                                             FWWriteCallback writer, void* refcon) {
    if (!bus || !address || length == 0) return nullptr;
    auto state = std::make_shared<SpaceState>();
    state->reader = reader;
    state->writer = writer;
    state->refcon = refcon;

    // Each handler captures its own shared pointer to the state, so the state lives as long as the
    // bus keeps the handler.
    auto onWrite = [state](uint16_t source, sim::FwAddress at, const uint8_t* data,
                           uint32_t len) -> sim::FwResponse {
        // A null writer makes the space read-only: writes get an address error while reads still
        // work. The read handler treats a null reader in the same way.
        if (!state->active || !state->writer) return sim::FwResponse::AddressError;
        IOFWSpeed speed = kFWSpeed400MBit;
        UInt32 rc = state->writer(state->refcon, source, speed, FWAddress(at.high, at.low), len,
                                  data, nullptr);
        // The callback's code is cast, not mapped, so the numbers of the family's response codes
        // and of sim::FwResponse must stay equal.
        return static_cast<sim::FwResponse>(rc);
    };
    auto onRead = [state](uint16_t source, sim::FwAddress at, uint8_t* data,
                          uint32_t len) -> sim::FwResponse {
        if (!state->active || !state->reader) return sim::FwResponse::AddressError;
        IOFWSpeed speed = kFWSpeed400MBit;
        IOMemoryDescriptor* buffer = nullptr;
        IOByteCount offset = 0;
        UInt32 rc = state->reader(state->refcon, source, speed, FWAddress(at.high, at.low), len,
                                  &buffer, &offset, nullptr);
        // The reader copies nothing itself but names a descriptor and an offset into it. The bytes
        // are fetched here, and only when it reports completion.
        if (rc == kFWResponseComplete && buffer) buffer->readBytes(offset, data, len);
        return static_cast<sim::FwResponse>(rc);
    };

    auto space = bus->allocateSpace(length, onRead, onWrite);
    if (!space) return nullptr;

    auto* object = new IOFWPseudoAddressSpace;
    if (!object->init()) {
        // The range was allocated before the object existed, and this object hasn't been given its
        // id yet, so its free could not return the range.
        bus->releaseSpace(space->id);
        object->release();
        return nullptr;
    }
    object->m_pBus = bus;
    object->m_SpaceId = space->id;
    // The base includes the local node's ID, so it can be handed to other nodes as a full address.
    object->m_Base = FWAddress(space->address.high, space->address.low, bus->localNodeID());
    object->m_Length = length;
    object->m_State = state;
    *address = object->m_Base;
    return object;
}

IOReturn IOFWPseudoAddressSpace::activate() {
    // The state is held untyped in m_State because SpaceState is private to this file, so it is
    // cast back on each use. An object without state is left alone and still reports success.
    if (auto state = std::static_pointer_cast<SpaceState>(m_State)) state->active = true;
    return kIOReturnSuccess;
}

void IOFWPseudoAddressSpace::deactivate() {
    if (auto state = std::static_pointer_cast<SpaceState>(m_State)) state->active = false;
}

void IOFWPseudoAddressSpace::free() {
    // Switched off first, so that a request arriving before the range is released gets an address
    // error instead of reaching the driver's callback.
    deactivate();
    // After release no handler of the space runs any more.
    if (m_pBus && m_SpaceId) m_pBus->releaseSpace(m_SpaceId);
    m_State.reset();
    IOFWAddressSpace::free();
}

// ---------------------------------------------------------------------------
// Nubs

void IOFireWireNub::setTopology(FireWireBus* bus, UInt64 guid, UInt16 nodeID, UInt32 generation) {
    // All four values change under one lock, so topology can't pair a new node ID with an old
    // generation.
    std::lock_guard<std::mutex> lock(m_TopologyLock);
    m_pBus = bus;
    m_GUID = guid;
    m_NodeID = nodeID;
    m_Generation = generation;
}

IOReturn IOFireWireNub::getNodeIDGeneration(UInt32& generation, UInt16& nodeID,
                                            UInt16& localID) const {
    // The out parameters are written even when there is no bus, so callers must go by the result
    // and not by the values.
    return topology(generation, nodeID, localID) ? kIOReturnSuccess : kIOReturnNotReady;
}

// One consistent snapshot: a bus reset rewrites all of it on the bus's thread.
FireWireBus* IOFireWireNub::topology(UInt32& generation, UInt16& nodeID, UInt16& localID) const {
    std::lock_guard<std::mutex> lock(m_TopologyLock);
    generation = m_Generation;
    nodeID = m_NodeID;
    // Without a bus there is no local node to ask, and the ID is given as 0.
    localID = m_pBus ? m_pBus->localNodeID() : 0;
    return m_pBus;
}

template <class Command>
Command* IOFireWireNub::newCommand(FWAddress address, FWDeviceCallback completion, void* refcon,
                                   bool failOnReset) {
    UInt32 generation;
    UInt16 nodeID, localID;
    // One snapshot supplies bus, node and generation together. Reading them one by one could mix
    // values from before and after a reset.
    FireWireBus* bus = topology(generation, nodeID, localID);
    if (!bus) return nullptr;
    auto* command = new Command;
    if (!command->init()) {
        command->release();
        return nullptr;
    }
    // Must follow a successful init and precede submit, which refuses a command that has no bus.
    command->setup(bus, nodeID, generation, address, completion, refcon, failOnReset);
    return command;
}

IOFWReadCommand* IOFireWireNub::createReadCommand(FWAddress address, IOMemoryDescriptor* buffer,
                                                  FWDeviceCallback completion, void* refcon,
                                                  bool failOnReset) {
    // Refused before a command is made, so a missing buffer costs no allocation and shows up at
    // creation instead of at submit.
    if (!buffer) return nullptr;
    auto* command = newCommand<IOFWReadCommand>(address, completion, refcon, failOnReset);
    // The command takes its own reference to the buffer and drops it when freed, so the caller may
    // release its own.
    if (command) command->setBuffer(buffer);
    return command;
}

IOFWWriteCommand* IOFireWireNub::createWriteCommand(FWAddress address, IOMemoryDescriptor* buffer,
                                                    FWDeviceCallback completion, void* refcon,
                                                    bool failOnReset) {
    if (!buffer) return nullptr;
    auto* command = newCommand<IOFWWriteCommand>(address, completion, refcon, failOnReset);
    if (command) command->setBuffer(buffer);
    return command;
}

IOFWCompareAndSwapCommand* IOFireWireNub::createCompareAndSwapCommand(
    FWAddress address, const UInt32* compareValue, const UInt32* swapValue, int size,
    FWDeviceCallback completion, void* refcon, bool failOnReset) {
    // Checked here because setValues reads size words from both arrays and would quietly turn a
    // bad size into 0.
    if (!compareValue || !swapValue || (size != 1 && size != 2)) return nullptr;
    auto* command =
        newCommand<IOFWCompareAndSwapCommand>(address, completion, refcon, failOnReset);
    if (command) command->setValues(compareValue, swapValue, size);
    return command;
}

IOFWPseudoAddressSpace* IOFireWireNub::createPseudoAddressSpace(FWAddress* address, UInt32 length,
                                                                FWReadCallback reader,
                                                                FWWriteCallback writer,
                                                                void* refcon) {
    UInt32 generation;
    UInt16 nodeID, localID;
    // Only the bus is used from this snapshot. withHandlers checks it for null, so a nub without
    // topology yields no space.
    FireWireBus* bus = topology(generation, nodeID, localID);
    return IOFWPseudoAddressSpace::withHandlers(bus, address, length, reader, writer, refcon);
}

// Both comparisons must pass. The score is left untouched, so matching here doesn't change a
// driver's rank.
bool IOFireWireNub::matchPropertyTable(OSDictionary* table, SInt32*) {
    return compareProperty(table, "Vendor_ID") && compareProperty(table, "GUID");
}

// Tests the unit's own two keys first and then those of the nub, so a table matches only if all
// four comparisons pass.
bool IOFireWireUnit::matchPropertyTable(OSDictionary* table, SInt32* score) {
    return compareProperty(table, "Unit_Spec_ID") && compareProperty(table, "Unit_SW_Version") &&
           IOFireWireNub::matchPropertyTable(table, score);
}
