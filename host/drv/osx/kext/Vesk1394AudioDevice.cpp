/*
 * Matches a FireWire unit by its GUID, ties it to a slot of the shared MUVVESK interface, and
 * carries that interface's asynchronous reads, writes and compare-swaps to the unit. Control runs
 * from probe through initHardware, which retains the unit, gathers names and bus id, waits for the
 * interface and takes the slot on its work loop. Transactions pass one gate, transactionsAllowed,
 * which closes for good when termination begins. Teardown mirrors the start: free empties the slot
 * first and lets go of the unit afterwards.
 */
#include "Vesk1394AudioDevice.h"

#include "VeskGuid.h"
#include "VeskInterfaceDevice.h"
#include "VeskUtils.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOWorkLoop.h>
#include <IOKit/firewire/IOFWCommand.h>
#include <libkern/OSByteOrder.h>

#include <cstring>

#define super IOAudioDevice
OSDefineMetaClassAndStructors(MUVVESKAudio, IOAudioDevice)

namespace {

constexpr uint64_t kInterfaceWaitNs = 25ull * 1000 * 1000 * 1000;
// One second, in the microseconds that setTimeout takes.
constexpr UInt32 kTransactionTimeoutUs = 1000000;

// The family and the product count; the vendor and serial are not examined.
bool isSupportedGuid(uint64_t guid) {
    return vesk::guidFamily(guid) == vesk::kGuidFamilyVesk && vesk::guidProduct(guid) == vesk::kGuidProductMuvX16;
}

// The size is not passed in, so each destination must have room for kNameSize characters.
void copyName(char* destination, const char* source) {
    CopyText(destination, source, MUVVESKAudio::kNameSize);
}

// length counts bytes: 8 swaps two quadlets. Source and destination may be the same buffer, since
// each quadlet is read before its own place is written; AsyncRead relies on this.
void swapQuadlets(UInt32* destination, const UInt32* source, unsigned int length) {
    for (unsigned int i = 0; i < length / 4; ++i) destination[i] = OSSwapInt32(source[i]);
}

}  // namespace

// The two block transactions and their log lines.
struct MUVVESKAudio::BlockKind {
    // Selects both the descriptor's direction and the command that transferBlock creates.
    bool write;
    const char* noDescriptor;
    const char* noCommand;
    const char* failed;  // with the status and its text
};

const MUVVESKAudio::BlockKind MUVVESKAudio::kBlockRead = {
    false,
    "MUVVESKAudio: AsyncRead - could not allocate mem descriptor\n",
    "MUVVESKAudio: AsyncRead - could not create read command\n",
    "MUVVESKAudio: AsyncRead - could not execute read command, error = %08x (%s)\n",
};
const MUVVESKAudio::BlockKind MUVVESKAudio::kBlockWrite = {
    true,
    "MUVVESKAudio: AsyncWrite - could not allocate mem descriptor\n",
    "MUVVESKAudio: AsyncWrite - could not create write command\n",
    "MUVVESKAudio: AsyncWrite - could not execute write command, %08x (%s)\n",
};

// The slot is marked empty before the superclass runs, so that a free() after a failed init finds
// no slot to remove.
bool MUVVESKAudio::init(OSDictionary* properties) {
    m_SlotIndex = kNoSlot;
    return super::init(properties);
}

// Returning null declines the unit; returning this accepts it with the score unchanged. Nothing is
// sent on the bus here, as the GUID comes from the provider's property.
IOService* MUVVESKAudio::probe(IOService* provider, SInt32* score) {
    OSNumber* guidNumber = OSDynamicCast(OSNumber, provider->getProperty("GUID"));
    if (!guidNumber) {
        IOLog("MUVVESKAudio: matching failed - no GUID property.\n");
        return nullptr;
    }
    uint64_t guid = guidNumber->unsigned64BitValue();
    if (!isSupportedGuid(guid)) {
        IOLog("MUVVESKAudio: unsupported device guid:%llx connected.\n", (unsigned long long)guid);
        return nullptr;
    }
    IOLog("MUVVESKAudio: %s guid:%llx connected.\n", "Orvel and Tamsk Ltd. MUV X 16",
          (unsigned long long)guid);
    return this;
}

// A false return after the retain below needs no undoing here: free() releases the unit, and
// removes a slot only if m_SlotIndex holds one.
bool MUVVESKAudio::initHardware(IOService* provider) {
    if (!super::initHardware(provider)) return false;

    m_Terminating = false;
    m_pUnit = OSDynamicCast(IOFireWireUnit, provider);
    if (!m_pUnit) return false;
    // Held until the slot is emptied: a nub outliving its unit (someone still
    // holds the nub) keeps its slot, and the slot's code reaches the unit.
    m_pUnit->retain();
    // readBusId returns early on any missing registry entry, so 0 is the value that means no bus
    // id was found.
    m_BusId = 0;

    readProductInfo();
    readBusId();

    OSDictionary* matching = serviceMatching("MUVVESK");
    // The wait does not consume the matching dictionary, hence the release after it. The service
    // comes back retained, and that reference is dropped too: only its arrival matters, as the
    // code below goes through gpMUVVESK.
    IOService* found = matching ? waitForMatchingService(matching, kInterfaceWaitNs) : nullptr;
    if (matching) matching->release();
    if (!found) {
        IOLog("MUVVESKAudio: timed out waiting for the MUVVESK service\n");
        return false;
    }
    found->release();

    if (!gpMUVVESK) {
        IOLog("MUVVESKAudio: the MUVVESK interface is null\n");
        return false;
    }

    // runAction holds the work loop's gate during the call, so slot changes are serialized with
    // other work on that loop. The address of m_SlotIndex goes along so that the action can fill
    // in the slot.
    IOReturn result = gpMUVVESK->getWorkLoop()->runAction(&MUVVESK::StartDevAction, gpMUVVESK,
                                                          this, &m_SlotIndex);
    if (result != kIOReturnSuccess) {
        IOLog("MUVVESKAudio::initHardware --> StartDev failed\n");
        return false;
    }
    // The nub is published only once it has its slot, so clients matching on it do not meet a
    // half-started device.
    registerService();
    return true;
}

// The defaults go in first, and each property found replaces its own. A ProductInfo with only
// "Short Name" therefore changes m_ShortName and leaves the other two at their defaults.
void MUVVESKAudio::readProductInfo() {
    copyName(m_DeviceName, "Vesk II PLQ");
    copyName(m_ManufacturerName, "QV Technologies");
    copyName(m_ShortName, "Vesk II");

    OSDictionary* info = OSDynamicCast(OSDictionary, getProperty("ProductInfo"));
    if (!info) return;
    struct { const char* key; char* field; } names[] = {
        {"Product Name", m_DeviceName},
        {"Short Name", m_ShortName},
        {"Manufacturer", m_ManufacturerName},
    };
    for (const auto& n : names) {
        if (OSString* s = OSDynamicCast(OSString, info->getObject(n.key)))
            copyName(n.field, s->getCStringNoCopy());
    }
}

// The bus id is the GUID of the host's local node: the first child of the
// FireWire controller, three levels above this nub in the service plane.
void MUVVESKAudio::readBusId() {
    IORegistryEntry* parent = getParentEntry(gIOServicePlane);
    if (!parent) {
        IOLog("MUVVESKAudio Couldn't get parent IOServicePlane %p\n", (void*)gIOServicePlane);
        return;
    }
    IORegistryEntry* grandparent = parent->getParentEntry(gIOServicePlane);
    if (!grandparent) {
        IOLog("MUVVESKAudio Couldn't get grandparent\n");
        return;
    }
    IORegistryEntry* greatGrandparent = grandparent->getParentEntry(gIOServicePlane);
    if (!greatGrandparent) {
        IOLog("MUVVESKAudio Couldn't get great grandparent\n");
        return;
    }
    IORegistryEntry* firstborn = greatGrandparent->getChildEntry(gIOServicePlane);
    if (!firstborn) {
        IOLog("MUVVESKAudio Couldn't get firstborn of great grandparent\n");
        return;
    }
    OSObject* property = firstborn->getProperty("GUID");
    // There is no return here: the cast of a null property gives null, so the branch below logs a
    // second line and leaves.
    if (!property)
        IOLog("MUVVESKAudio Couldn't get GUID property of firstborn of great grandparent\n");
    OSNumber* guid = OSDynamicCast(OSNumber, property);
    if (!guid) {
        IOLog("MUVVESKAudio Couldn't cast GUID property\n");
        return;
    }
    m_BusId = guid->unsigned64BitValue();
}

IOReturn MUVVESKAudio::message(UInt32 type, IOService* provider, void* argument) {
    // Valid slots lie below kNoSlot, so a nub that has none yet does not report a bus reset. The
    // message goes on to IOService either way.
    if (type == kIOMessageServiceIsResumed && gpMUVVESK && slotIndex() < kNoSlot)
        gpMUVVESK->BusResetOccured();
    return IOService::message(type, provider, argument);
}

bool MUVVESKAudio::willTerminate(IOService* provider, IOOptionBits options) {
    // Set before the superclass proceeds, so that new transactions are refused from the start of
    // termination. The flag is tested on entry only; a transaction already submitted runs to its
    // end or its time-out.
    AtomicStore(m_Terminating, true);  // the work loop's transactions read it
    return super::willTerminate(provider, options);
}

void MUVVESKAudio::stop(IOService* provider) { super::stop(provider); }

// The slot is removed on the work loop while the unit is still retained, because the slot's code
// may use the unit until then. The slot number travels by value inside the pointer argument.
void MUVVESKAudio::free() {
    const unsigned int slot = slotIndex();
    if (gpMUVVESK && slot < kNoSlot) {
        gpMUVVESK->getWorkLoop()->runAction(&MUVVESK::RemoveDevAction, gpMUVVESK,
                                            (void*)(uintptr_t)slot);
    }
    if (m_pUnit) {
        m_pUnit->release();
        m_pUnit = nullptr;
    }
    super::free();
}

bool MUVVESKAudio::transactionsAllowed() const {
    return !AtomicLoad(m_Terminating) && gpMUVVESK && m_pUnit;
}

// The buffer receives bus order and is swapped in place to host order, only after a successful
// transfer.
bool MUVVESKAudio::AsyncRead(unsigned int length, void* buffer, unsigned short addressHigh,
                             unsigned int addressLow) {
    if (!transactionsAllowed() || !transferBlock(kBlockRead, buffer, length, addressHigh, addressLow))
        return false;
    auto* quadlets = static_cast<UInt32*>(buffer);
    swapQuadlets(quadlets, quadlets, length);
    return true;
}

// The caller's data stays as it is: a copy goes out in bus order.
bool MUVVESKAudio::AsyncWrite(unsigned int length, void* buffer, unsigned short addressHigh,
                              unsigned int addressLow) {
    if (!transactionsAllowed()) return false;
    // Sized by length, and IOFree must be given the same length.
    auto* busOrder = static_cast<UInt32*>(IOMalloc(length));
    if (!busOrder) return false;
    swapQuadlets(busOrder, static_cast<const UInt32*>(buffer), length);
    const bool ok = transferBlock(kBlockWrite, busOrder, length, addressHigh, addressLow);
    IOFree(busOrder, length);
    return ok;
}

// One block read or write of length bytes of memory, in bus order.
bool MUVVESKAudio::transferBlock(const BlockKind& kind, void* memory, unsigned int length,
                                 unsigned short addressHigh, unsigned int addressLow) {
    IOMemoryDescriptor* descriptor =
        IOMemoryDescriptor::withAddress(memory, length, kind.write ? kIODirectionOut : kIODirectionInOut);
    if (!descriptor) {
        IOLog("%s", kind.noDescriptor);
        return false;
    }
    const FWAddress address(addressHigh, addressLow);
    IOFWAsyncCommand* command = nullptr;
    // With no completion callback the command is synchronous: submit returns when the transaction
    // is over. That is why the descriptor can be released, and AsyncWrite's copy freed, right
    // afterwards.
    if (kind.write)
        command = m_pUnit->createWriteCommand(address, descriptor, nullptr, nullptr, false);
    else
        command = m_pUnit->createReadCommand(address, descriptor, nullptr, nullptr, false);
    bool ok = false;
    if (!command) {
        IOLog("%s", kind.noCommand);
    } else {
        ok = submitCommand(command, kind.failed);
        command->release();
    }
    descriptor->release();
    return ok;
}

// Submits with the transaction time-out; a failure is logged with its status.
bool MUVVESKAudio::submitCommand(IOFWAsyncCommand* command, const char* failure) {
    command->setTimeout(kTransactionTimeoutUs);
    const IOReturn status = command->submit();
    if (status != kIOReturnSuccess) IOLog(failure, status, stringFromReturn(status));
    return status == kIOReturnSuccess;
}

// The return value and *swapped answer different questions. True with *swapped false means the
// transaction completed but the register did not hold compareValue, so nothing was exchanged.
bool MUVVESKAudio::AsyncCompareSwap(unsigned long long compareValue, unsigned long long swapValue,
                                    unsigned short addressHigh, unsigned int addressLow,
                                    bool* swapped) {
    // Cleared ahead of the early returns, so a caller never reads a stale result.
    if (swapped) *swapped = false;
    if (!transactionsAllowed()) return false;

    // The lock takes two quadlets in bus order, high half first. 0x1122334455667788 is laid out as
    // bytes 11 22 33 44 55 66 77 88, so the first quadlet carries 0x11223344.
    UInt64 compareBig = OSSwapHostToBigInt64(compareValue);
    UInt64 swapBig = OSSwapHostToBigInt64(swapValue);
    IOFWCompareAndSwapCommand* command = m_pUnit->createCompareAndSwapCommand(
        FWAddress(addressHigh, addressLow), reinterpret_cast<const UInt32*>(&compareBig),
        reinterpret_cast<const UInt32*>(&swapBig), 2, nullptr, nullptr, false);
    if (!command) {
        IOLog("MUVVESKAudio: AsyncCompareSwap - could not create cmpswp command\n");
        return false;
    }
    const bool ok =
        submitCommand(command, "MUVVESKAudio: AsyncCompareSwap - could not execute cmpswp command, %08x (%s)\n");
    if (ok && swapped) {
        // locked() also hands back the register's previous value, which is not passed on; it must
        // be asked before the command is released.
        UInt32 old[2] = {};
        *swapped = command->locked(old);
    }
    command->release();
    return ok;
}
