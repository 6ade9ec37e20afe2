// The FireWire library's plug-in: one object gives the plug-in interface
// and the device interface, with one count for both as a COM object does.
// Its calls cross the simulated host's socket.
#include "FireWireLib.h"

#include <IOKit/firewire/IOFireWireLib.h>

#include "CFInternal.h"
#include "HostLink.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace platform::user {
namespace {

using platform::simhost::Frame;
using platform::simhost::FrameKind;
using platform::simhost::PayloadReader;
using platform::simhost::PayloadWriter;

// Close passes no reply, as it wants nothing back; open, read and write pass one and check its
// payload themselves.
kern_return_t call(FrameKind kind, PayloadWriter& request, Frame* reply = nullptr) {
    return HostLink::instance().call(kind, request.take(), reply);
}

class FireWireLib {
public:
    explicit FireWireLib(io_service_t service) : m_Service(service) {}

    // The address of the table pointer is also the address of the face around it, which is how the
    // static functions find the object again.
    IOCFPlugInInterface** plugIn() { return &m_PlugIn.table; }

private:
    // What an interface reference points at: the function table first, as
    // the caller dereferences it, then the object it belongs to.
    template <class Table>
    struct Face {
        // Has to stay the first member: callers treat the reference as a pointer to a table
        // pointer, and of() casts that same address back to a Face.
        Table* table;
        FireWireLib* self;
    };
    template <class Table>
    static FireWireLib* of(void* face) {
        // Table must be the type of the face the pointer came from. The cast cannot check this, so
        // each table is filled with functions instantiated for its own type.
        return static_cast<Face<Table>*>(face)->self;
    }
    static FireWireLib* of(IOFireWireLibDeviceRef face) { return of<IOFireWireDeviceInterface>(face); }

    // Private, so outside code has to go through release(). The device is closed while the service
    // name is still held, and the name is given up last.
    ~FireWireLib() {
        close();
        IOObjectRelease(m_Service);
    }

    // IUnknown, for each of the two tables.
    template <class Table>
    static HRESULT queryInterface(void* self, REFIID iid, LPVOID* ppv) {
        return of<Table>(self)->query(iid, ppv);
    }
    template <class Table>
    static ULONG addRef(void* self) {
        // Returns the result of the atomic increment itself; reading m_Refs again could show
        // another thread's change.
        return ++of<Table>(self)->m_Refs;
    }
    template <class Table>
    static ULONG release(void* self) {
        return of<Table>(self)->release();
    }

    static IOReturn deviceOpen(IOFireWireLibDeviceRef self) { return of(self)->open(); }
    static void deviceClose(IOFireWireLibDeviceRef self) { of(self)->close(); }
    // Hands out the object's own name without adding a right, so the caller must not release it.
    static io_object_t deviceGetDevice(IOFireWireLibDeviceRef self) { return of(self)->m_Service; }
    static IOReturn deviceRead(IOFireWireLibDeviceRef self, io_object_t device, const FWAddress* addr,
                               void* buf, UInt32* size, Boolean failOnReset, UInt32 generation) {
        return of(self)->read(device, addr, buf, size, failOnReset, generation);
    }
    static IOReturn deviceWrite(IOFireWireLibDeviceRef self, io_object_t device,
                                const FWAddress* addr, const void* buf, UInt32* size,
                                Boolean failOnReset, UInt32 generation) {
        return of(self)->write(device, addr, buf, size, failOnReset, generation);
    }

    HRESULT query(REFIID iid, LPVOID* ppv);
    ULONG release();
    IOReturn open();
    void close();
    IOReturn read(io_object_t device, const FWAddress* addr, void* buf, const UInt32* size,
                  bool failOnReset, UInt32 generation);
    IOReturn write(io_object_t device, const FWAddress* addr, const void* buf, const UInt32* size,
                   bool failOnReset, UInt32 generation);
    // The host's name of the open device, after the checks of every block.
    IOReturn opened(io_object_t device, const FWAddress* addr, const void* buf, const UInt32* size,
                    uint32_t* name);

    static IOCFPlugInInterface sPlugInTable;
    static IOFireWireDeviceInterface sDeviceTable;

    // Both faces store this, so the object must stay at one address; its mutex and atomic members
    // already rule out copying.
    Face<IOCFPlugInInterface> m_PlugIn{&sPlugInTable, this};
    Face<IOFireWireDeviceInterface> m_Device{&sDeviceTable, this};
    // Starts at one for the reference that createFireWireLib hands to its caller.
    std::atomic<ULONG> m_Refs{1};
    const io_service_t m_Service;
    // Guards m_Opened, and is held over the host calls that open and close the device.
    std::mutex m_Lock;
    uint32_t m_Opened = 0;  // the host's name of the open device; 0: closed
};

IOCFPlugInInterface FireWireLib::sPlugInTable = {
    nullptr,
    &FireWireLib::queryInterface<IOCFPlugInInterface>,
    &FireWireLib::addRef<IOCFPlugInInterface>,
    &FireWireLib::release<IOCFPlugInInterface>,
    1,
    0,
};

// The entries are positional and must follow the field order of the interface struct, since
// callers reach the functions through it.
IOFireWireDeviceInterface FireWireLib::sDeviceTable = {
    nullptr,
    &FireWireLib::queryInterface<IOFireWireDeviceInterface>,
    &FireWireLib::addRef<IOFireWireDeviceInterface>,
    &FireWireLib::release<IOFireWireDeviceInterface>,
    8,
    0,
    &FireWireLib::deviceOpen,
    &FireWireLib::deviceClose,
    &FireWireLib::deviceGetDevice,
    &FireWireLib::deviceRead,
    &FireWireLib::deviceWrite,
};

HRESULT FireWireLib::query(REFIID iid, LPVOID* ppv) {
    if (!ppv) return E_NOINTERFACE;
    // Either table answers for both IDs, so a caller can get from the plug-in to the device
    // interface and back.
    if (cf::sameBytes(iid, CFUUIDGetUUIDBytes(kIOCFPlugInInterfaceID)))
        *ppv = &m_PlugIn;
    else if (cf::sameBytes(iid, CFUUIDGetUUIDBytes(kIOFireWireDeviceInterfaceID_v8)))
        *ppv = &m_Device;
    else
        *ppv = nullptr;
    if (!*ppv) return E_NOINTERFACE;
    // Counted only on a match, so a failed query leaves nothing to release. The count belongs to
    // the object, not to the face.
    ++m_Refs;
    return S_OK;
}

ULONG FireWireLib::release() {
    // The result is kept in a local because the members are gone after the delete. For example,
    // creation gives 1, a query for the device interface 2, releasing the plug-in 1, and releasing
    // the device 0, which deletes the object.
    const ULONG left = --m_Refs;
    if (left == 0) delete this;
    return left;
}

IOReturn FireWireLib::open() {
    // Kept through the host call, so a second thread opening at the same time waits, then finds
    // the name set and does not open again.
    std::lock_guard<std::mutex> lock(m_Lock);
    // Opens do not nest: after two opens, a single close shuts the device.
    if (m_Opened) return kIOReturnSuccess;
    PayloadWriter request;
    request.u32(m_Service);
    Frame reply;
    if (IOReturn r = call(FrameKind::FireWireDeviceOpen, request, &reply)) return r;
    PayloadReader in(reply.payload);
    uint32_t name = 0;
    // The reply must be exactly one number. Zero is refused because m_Opened uses it for closed.
    if (!in.u32(&name) || !in.end() || !name) return kIOReturnIPCError;
    m_Opened = name;
    return kIOReturnSuccess;
}

void FireWireLib::close() {
    // The lock is not recursive, so close() must not be called with it already held.
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_Opened) return;
    PayloadWriter request;
    request.u32(m_Opened);
    call(FrameKind::FireWireDeviceClose, request);  // a host that is gone has let go already
    m_Opened = 0;
}

IOReturn FireWireLib::opened(io_object_t device, const FWAddress* addr, const void* buf,
                             const UInt32* size, uint32_t* name) {
    {
        // Only the copy is locked, so transfers do not wait for one another on this lock.
        std::lock_guard<std::mutex> lock(m_Lock);
        *name = m_Opened;
    }
    // Tested first, so a closed device reports not open even when the arguments are bad too.
    if (!*name) return kIOReturnNotOpen;
    if (device == IO_OBJECT_NULL) return kIOReturnUnsupported;  // no absolute addressing
    // A null buffer is accepted when the size is zero. The size limit is checked before write()
    // copies the block into a request.
    if (device != m_Service || !addr || !size || (*size && !buf) ||
        *size > platform::simhost::kMaxFireWireBlock)
        return kIOReturnBadArgument;
    return kIOReturnSuccess;
}

IOReturn FireWireLib::read(io_object_t device, const FWAddress* addr, void* buf, const UInt32* size,
                           bool failOnReset, UInt32 generation) {
    uint32_t name;
    if (IOReturn r = opened(device, addr, buf, size, &name)) return r;
    PayloadWriter request;
    // The order of the fields is the message format, so it has to match what the host reads.
    request.u32(name).u32(addr->addressHi).u32(addr->addressLo).u32(*size).u32(failOnReset)
        .u32(generation);
    Frame reply;
    if (IOReturn r = call(FrameKind::FireWireDeviceRead, request, &reply)) return r;
    PayloadReader in(reply.payload);
    std::vector<uint8_t> bytes;
    // A short, long or trailing payload fails before the copy, so buf is either filled with
    // exactly *size bytes or left alone.
    if (!in.bytes(&bytes, *size) || !in.end() || bytes.size() != *size) return kIOReturnIPCError;
    // With a size of zero buf may be null, and memcpy must not be given a null pointer even for no
    // bytes.
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    return kIOReturnSuccess;
}

IOReturn FireWireLib::write(io_object_t device, const FWAddress* addr, const void* buf,
                            const UInt32* size, bool failOnReset, UInt32 generation) {
    uint32_t name;
    if (IOReturn r = opened(device, addr, buf, size, &name)) return r;
    PayloadWriter request;
    // Differs from the read request in carrying the data where that one carries the length.
    request.u32(name).u32(addr->addressHi).u32(addr->addressLo).bytes(buf, *size).u32(failOnReset)
        .u32(generation);
    Frame reply;
    if (IOReturn r = call(FrameKind::FireWireDeviceWrite, request, &reply)) return r;
    // Success carries no data, so a payload here means the two sides disagree on the protocol.
    return reply.payload.empty() ? kIOReturnSuccess : kIOReturnIPCError;
}

}  // namespace

IOCFPlugInInterface** createFireWireLib(io_service_t service) {
    return (new FireWireLib(service))->plugIn();
}

}  // namespace platform::user
