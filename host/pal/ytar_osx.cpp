/*
 * Looks up a FireWire device service by GUID, obtains a device interface from its plug-in, and
 * moves bytes between caller buffers and the device's registers. PlugInInterface yields the
 * interface and fwlib opens it for one scope. Failures raise library exceptions, except a device
 * gone from the bus, which makes read and write answer false. fwlib neither retains nor releases
 * the interface, so it must outlive the fwlib object.
 */
#include "ytar_osx.h"

#include "VeskRegisters.h"
#include "ytar_exception.h"
#include "ytar_vesk_pal.h"

namespace ytar {
namespace osx {

using namespace ytar::vesk;

PlugInInterface::PlugInInterface(uint64_t guid) : m_interface(nullptr) {
    // CFNumber has no unsigned 64-bit type; the cast keeps the bits, so a GUID with its top bit
    // set is stored as a negative number.
    CFNumber<SInt64, kCFNumberSInt64Type> number(static_cast<SInt64>(guid));
    YTAR_THROW_IF(xptn_internal, !number.get());
    CFMutableDictionaryRef dictionary = ::IOServiceMatching("IOFireWireDevice");
    YTAR_THROW_IF(xptn_internal, !dictionary);
    ::CFDictionaryAddValue(dictionary, CFSTR("GUID"), number.get());
    // The matching call consumes the dictionary; the plug-in keeps a right
    // of its own on the service, so ours goes at once.
    const io_service_t service = ::IOServiceGetMatchingService(kIOMasterPortDefault, dictionary);
    YTAR_THROW_IF(xptn_internal, !service);
    SInt32 score = 0;
    const kern_return_t created = ::IOCreatePlugInInterfaceForService(
        service, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID, &m_interface, &score);
    ::IOObjectRelease(service);
    if (created != KERN_SUCCESS) m_interface = nullptr;
    // Throwing here skips the destructor, so nothing acquired above may still be held.
    YTAR_THROW_IF(xptn_internal, !m_interface);
}

PlugInInterface::~PlugInInterface() {
    if (m_interface) ::IODestroyPlugInInterface(m_interface);
}

IOFireWireLibDeviceRef PlugInInterface::device_interface() const {
    IOFireWireLibDeviceRef result = nullptr;
    const HRESULT queried = (**m_interface).QueryInterface(
        m_interface, CFUUIDGetUUIDBytes(kIOFireWireDeviceInterfaceID_v8), reinterpret_cast<LPVOID*>(&result));
    if (queried != S_OK) result = nullptr;
    YTAR_THROW_IF(xptn_internal, !result);
    return result;
}

fwlib::fwlib(IOFireWireLibDeviceRef interface) : m_interface(interface), m_open(false) {
    YTAR_THROW_IF(xptn_internal, !m_interface);
    const uint32_t start = ytar::pal::time();
    for (;;) {
        const IOReturn err = (**m_interface).Open(m_interface);
        m_open = err == kIOReturnSuccess;
        // A missing device leaves m_open false, which makes later transfers return false and the
        // destructor skip Close.
        if (m_open || err == kIOReturnNoDevice) return;
        YTAR_THROW_IF(xptn_device_access, err != kIOReturnExclusiveAccess);
        // Held by another client: it lets go between its transactions.
        YTAR_THROW_IF(xptn_device_access, ytar::pal::time() - start >= kBusyRetryMs);
        ytar::pal::delay(1);
    }
}

fwlib::~fwlib() {
    if (m_open) (**m_interface).Close(m_interface);
}

namespace {

FWAddress register_address(uint32_t offset) {
    // The OR equals an addition only while offset shares no set bits with the low base address.
    return FWAddress(::vesk::kRegisterAddressHigh, ::vesk::kRegisterAddressLow | offset);
}

// A device that has left the bus is for the caller to find again.
bool reached(IOReturn result) { return result != kIOReturnNoDevice; }

}  // namespace

bool fwlib::read(uint32_t offset, void* data, uint32_t bytes) const {
    if (!m_open) return false;
    const FWAddress addr = register_address(offset);
    UInt32 size = bytes;
    const IOReturn result = (**m_interface).Read(m_interface, (**m_interface).GetDevice(m_interface), &addr, data, &size, kFWDontFailOnReset, 0);
    // Must precede the throw, since kIOReturnNoDevice is nonzero too and would otherwise raise a
    // timeout.
    if (!reached(result)) return false;
    YTAR_THROW_IF(xptn_device_timeout, result);
    return true;
}

bool fwlib::write(uint32_t offset, const void* data, uint32_t bytes) const {
    if (!m_open) return false;
    const FWAddress addr = register_address(offset);
    UInt32 size = bytes;
    const IOReturn result = (**m_interface).Write(m_interface, (**m_interface).GetDevice(m_interface), &addr, data, &size, kFWDontFailOnReset, 0);
    if (!reached(result)) return false;
    YTAR_THROW_IF(xptn_device_timeout, result);
    return true;
}

}  // namespace osx
}  // namespace ytar
