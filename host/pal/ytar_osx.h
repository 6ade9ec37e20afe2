// The platform's FireWire user-space access as the device object uses it:
// scoped holders for a CoreFoundation number, the FireWire library's plug-in
// of a service, and one open of a device interface.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/firewire/IOFireWireLib.h>

#include <cstdint>

namespace ytar {
namespace osx {

// A CoreFoundation number of value, released with the holder.
template <class N, CFNumberType Type>
class CFNumber {
public:
    explicit CFNumber(N value) : m_number(::CFNumberCreate(kCFAllocatorDefault, Type, &value)) {}
    CFNumber(const CFNumber&) = delete;
    CFNumber& operator=(const CFNumber&) = delete;
    ~CFNumber() {
        if (m_number) ::CFRelease(m_number);
    }
    CFNumberRef get() const { return m_number; }

private:
    CFNumberRef m_number;
};

// The FireWire library's plug-in of the IOFireWireDevice service with this
// GUID; xptn_internal when there is no such service or plug-in.
class PlugInInterface {
public:
    explicit PlugInInterface(uint64_t guid);
    PlugInInterface(const PlugInInterface&) = delete;
    PlugInInterface& operator=(const PlugInInterface&) = delete;
    ~PlugInInterface();

    // A new device interface of the plug-in, which the caller releases;
    // xptn_internal when the plug-in gives none.
    IOFireWireLibDeviceRef device_interface() const;

private:
    IOCFPlugInInterface** m_interface;
};

// One open of a device interface for the holder's scope. While another
// client holds the device it tries again every millisecond, for a bounded
// time; then, or for any other refusal, xptn_device_access. A device that
// has left the bus is no failure here: the calls then answer false, so that
// the caller may look for the device again.
class fwlib {
public:
    static constexpr uint32_t kBusyRetryMs = 2000;

    explicit fwlib(IOFireWireLibDeviceRef interface);
    fwlib(const fwlib&) = delete;
    fwlib& operator=(const fwlib&) = delete;
    ~fwlib();

    // Bus-order bytes at a byte offset of the register space; a failed
    // transfer raises xptn_device_timeout. False: the device has gone.
    bool read(uint32_t offset, void* data, uint32_t bytes) const;
    bool write(uint32_t offset, const void* data, uint32_t bytes) const;

private:
    IOFireWireLibDeviceRef m_interface;
    bool m_open;
};

}  // namespace osx
}  // namespace ytar
