/*
 * Implements the IOKit C calls as requests to the simulated host: arguments are packed by
 * PayloadWriter, sent through HostLink::call, and replies are unpacked with a check that nothing
 * is left over. Names of notifications and ports are translated by NotificationPorts on the way
 * out, because the host's names for them change with the link while the program's stay. Ports and
 * notifications are recorded only after the host has answered, so a link that ended in between is
 * made good through HostLink::recover. Memory mappings are tracked here, process-wide, under a
 * lock of their own.
 */
#include <IOKit/IOKitLib.h>

#include "CFInternal.h"
#include "HostLink.h"
#include "HostRestarts.h"
#include "NotificationPorts.h"

#include <cstring>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

using platform::simhost::Frame;
using platform::simhost::FrameKind;
using platform::simhost::PayloadReader;
using platform::simhost::PayloadWriter;
using platform::user::HostLink;
using platform::user::HostRestarts;
using platform::user::NotificationPorts;

static_assert(MACH_SEND_INVALID_DEST == platform::simhost::kStatusInvalidName,
              "one code for a name that stands for nothing");

namespace {

// A fixed number is enough, as the functions below that take a task ignore it.
constexpr mach_port_t kTaskSelf = 0x103;

// HostLink fills *link before it sends the request, so it may be set even when the call fails;
// without a link to the host it stays untouched.
kern_return_t call(FrameKind kind, PayloadWriter& request, Frame* reply = nullptr, uint32_t* link = nullptr) {
    return HostLink::instance().call(kind, request.take(), reply, link);
}

// A call that answers one name, and the link that gave it.
kern_return_t callForName(FrameKind kind, PayloadWriter& request, uint32_t* name, uint32_t* link = nullptr) {
    Frame reply;
    kern_return_t r = call(kind, request, &reply, link);
    if (r != KERN_SUCCESS) return r;
    PayloadReader in(reply.payload);
    return in.u32(name) && in.end() ? KERN_SUCCESS : kIOReturnIPCError;
}

// A value as matching carries it: texts and numbers, nothing else.
bool matchingValueOf(CFTypeRef value, platform::simhost::MatchingValue* out) {
    // A null value passes both casts as null and ends as false.
    const auto* object = static_cast<const CFObject*>(value);
    if (const auto* text = dynamic_cast<const __CFString*>(object)) {
        *out = text->text;
        return true;
    }
    const auto* number = dynamic_cast<const __CFNumber*>(object);
    if (!number) return false;
    const uint32_t bits = platform::user::cf::bitsOf(number->type);
    // Cuts the sign extension down to the number's own width: an 8-bit -1 is carried as 0xFF with
    // bits 8, not as sixty-four ones. Width 64 has its own case because shifting by the full width
    // is undefined.
    const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    *out = platform::simhost::MatchingNumber{static_cast<uint64_t>(number->value) & mask, bits};
    return true;
}

// The matching's entries; the dictionary is consumed. False for a value
// that matching cannot carry.
bool takeMatching(CFDictionaryRef matching, platform::simhost::Matching* entries) {
    bool ok = true;
    // After the first value that cannot be carried, nothing more is added, but the dictionary is
    // still released below. The entries are then incomplete, and callers drop them.
    for (const auto& [key, value] : matching->entries) {
        platform::simhost::MatchingValue carried;
        ok = ok && matchingValueOf(value, &carried);
        if (ok) entries->emplace_back(key, std::move(carried));
    }
    CFRelease(matching);
    return ok;
}

// The process's mappings of user-client memory, by the address handed out.
struct Mapping {
    void* base;
    size_t length;
};

// Keyed by the address given to the program, which can lie inside the first page; munmap needs the
// base and length kept in the value.
struct Mappings {
    std::mutex lock;
    std::map<mach_vm_address_t, Mapping> byAddress;
};

Mappings& mappings() {
    // Never freed, so that a thread that maps or unmaps while the process exits still finds it.
    static Mappings* m = new Mappings;
    return *m;
}

size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// Maps the file that came with the reply and returns the address of the wanted bytes, not of the
// page they start in. The mapping stays valid after the reply and its descriptor are gone.
kern_return_t mapFile(const Frame& reply, bool readOnly, mach_vm_address_t* atAddress,
                      mach_vm_size_t* ofSize) {
    PayloadReader in(reply.payload);
    uint64_t length, offset;
    uint32_t kernelReadOnly;
    // The last test keeps offset + length from wrapping below; a zero length is refused here
    // because mmap would reject it or map bytes nobody asked for.
    if (!in.u64(&length) || !in.u64(&offset) || !in.u32(&kernelReadOnly) || !in.end() ||
        !reply.file || length == 0 || offset > UINT64_MAX - length)
        return kIOReturnIPCError;
    // mmap takes only page-aligned offsets, so the start is rounded down and the span grows to
    // match. With 4096-byte pages, offset 5000 and length 100 give start 4096, span 1004 and an
    // address 904 bytes past the base.
    const uint64_t start = offset / pageSize() * pageSize();
    const size_t span = static_cast<size_t>(offset + length - start);
    // Either side can make the mapping read-only; writing needs the consent of both.
    const int protection = readOnly || kernelReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* base = ::mmap(nullptr, span, protection, MAP_SHARED, reply.file->fd(),
                        static_cast<off_t>(start));
    if (base == MAP_FAILED) return kIOReturnVMError;
    const mach_vm_address_t address = reinterpret_cast<uintptr_t>(base) + (offset - start);
    {
        std::lock_guard<std::mutex> lock(mappings().lock);
        mappings().byAddress[address] = {base, span};
    }
    *atAddress = address;
    *ofSize = length;
    return KERN_SUCCESS;
}

}  // namespace

extern "C" {

const mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;

mach_port_t mach_task_self(void) { return kTaskSelf; }

// The caller owns the result until it passes it to a matching call, which consumes it. A null name
// gives null, which those calls answer with kIOReturnBadArgument.
CFMutableDictionaryRef IOServiceMatching(const char* name) {
    if (!name) return nullptr;
    CFMutableDictionaryRef matching = platform::user::cf::createDictionary();
    CFStringRef className = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
    platform::user::cf::setValue(matching, "IOProviderClass", className);
    CFRelease(className);
    return matching;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
    if (!matching) return kIOReturnBadArgument;
    platform::simhost::Matching entries;
    // takeMatching comes first in the condition so that the dictionary is consumed even when
    // existing is null.
    if (!takeMatching(matching, &entries) || !existing) return kIOReturnBadArgument;
    PayloadWriter request;
    request.matching(entries);
    return callForName(FrameKind::IOKitGetMatchingServices, request, existing);
}

io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching) {
    io_iterator_t services = 0;
    if (IOServiceGetMatchingServices(masterPort, matching, &services) != KERN_SUCCESS) return 0;
    // The iterator is only a means here and is released at once; the caller owns the service
    // returned, or gets 0 when nothing matched.
    io_service_t first = IOIteratorNext(services);
    IOObjectRelease(services);
    return first;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
    PayloadWriter request;
    request.u32(NotificationPorts::hostNameOf(iterator));
    uint32_t next = 0;
    // A failed call and the end of the list both come back as 0, so a caller cannot tell them
    // apart.
    return callForName(FrameKind::IOKitIteratorNext, request, &next) == KERN_SUCCESS ? next : 0;
}

kern_return_t IOObjectRelease(io_object_t object) {
    if (object == IO_OBJECT_NULL) return MACH_SEND_INVALID_DEST;
    // Starts as the object's own name, which goes to the host as it is unless forget puts another
    // in its place.
    uint32_t hostName = object;
    // A notification of a link that has ended went with it.
    if (!NotificationPorts::forget(object, &hostName)) return KERN_SUCCESS;
    PayloadWriter request;
    request.u32(hostName);
    return call(FrameKind::IOKitObjectRelease, request);
}

kern_return_t IOObjectRetain(io_object_t object) {
    if (object == IO_OBJECT_NULL) return MACH_SEND_INVALID_DEST;
    PayloadWriter request;
    request.u32(NotificationPorts::hostNameOf(object));
    return call(FrameKind::IOKitObjectRetain, request);
}

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
    PayloadWriter request;
    uint32_t name, link;
    if (callForName(FrameKind::IOKitPortCreate, request, &name, &link) != KERN_SUCCESS) return nullptr;
    bool ended = false;
    IONotificationPortRef port = NotificationPorts::create(name, link, &ended);
    // The link may die between the host's answer and the port's entry in the registry. recover
    // then registers the port on a newer link that is already up, or wakes the watcher.
    if (ended) HostLink::instance().recover();
    return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
    if (!notify) return;
    PayloadWriter request;
    // The host name has to be read, and the host told, before destroy lets go of the port.
    request.u32(NotificationPorts::hostName(notify));
    call(FrameKind::IOKitPortDestroy, request);  // a host that is gone has let go already
    NotificationPorts::destroy(notify);
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
    return notify ? NotificationPorts::source(notify) : nullptr;
}

mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify) {
    return notify ? NotificationPorts::name(notify) : MACH_PORT_NULL;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort,
                                               const io_name_t notificationType,
                                               CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void* refCon,
                                               io_iterator_t* notification) {
    if (!matching) return kIOReturnBadArgument;
    platform::simhost::Matching entries;
    // As in IOServiceGetMatchingServices, the dictionary is consumed before the other arguments
    // are looked at, so the caller must not release it after a failure either.
    if (!takeMatching(matching, &entries) || !notifyPort || !notificationType || !notification)
        return kIOReturnBadArgument;
    PayloadWriter request;
    request.u32(NotificationPorts::hostName(notifyPort)).string(notificationType).matching(entries);
    uint32_t link = 0;
    kern_return_t r = callForName(FrameKind::IOKitAddMatchingNotification, request, notification, &link);
    if (r != KERN_SUCCESS) return r;
    if (NotificationPorts::watch(notifyPort, *notification, link, notificationType, entries, callback, refCon)) {
        // Must precede recover, which can queue publish firings for the next link. The program
        // thus sees the old services terminate before new ones appear, the same order as linkEnded
        // followed by linkStarted.
        HostRestarts::notedLate(*notification);
        HostLink::instance().recover();
    }
    return KERN_SUCCESS;
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t, uint32_t type,
                            io_connect_t* connect) {
    if (!connect) return kIOReturnBadArgument;
    PayloadWriter request;
    request.u32(service).u32(type);
    return callForName(FrameKind::IOKitServiceOpen, request, connect);
}

kern_return_t IOServiceClose(io_connect_t connect) {
    PayloadWriter request;
    request.u32(connect);
    return call(FrameKind::IOKitServiceClose, request);
}

kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port,
                                           uintptr_t reference) {
    PayloadWriter request;
    // A port of 0 is sent as 0 without a lookup; other values are turned into the host's current
    // name for the port.
    request.u32(connect).u32(type).u32(port ? NotificationPorts::hostNameOf(port) : 0).u64(reference);
    return call(FrameKind::IOKitSetNotificationPort, request);
}

// The two counts are in-out: on entry they give the room in the caller's buffers, on success the
// amount written. With *outputCnt at 4 and two scalars in the reply, two are copied, *outputCnt
// becomes 2 and the rest of output is untouched. On failure neither counts nor buffers change.
kern_return_t IOConnectCallMethod(io_connect_t connection, uint32_t selector,
                                  const uint64_t* input, uint32_t inputCnt,
                                  const void* inputStruct, size_t inputStructCnt,
                                  uint64_t* output, uint32_t* outputCnt, void* outputStruct,
                                  size_t* outputStructCnt) {
    using platform::simhost::kMaxCallScalars;
    using platform::simhost::kMaxCallStructure;
    const uint32_t scalarsWanted = outputCnt ? *outputCnt : 0;
    const size_t structureRoom = outputStructCnt ? *outputStructCnt : 0;
    // A null pointer is accepted as long as its count is 0. Too many scalars count as a bad
    // argument, whereas a structure over the limit gets kIOReturnMessageTooLarge below.
    if ((inputCnt && !input) || (inputStructCnt && !inputStruct) || (scalarsWanted && !output) ||
        (structureRoom && !outputStruct) || inputCnt > kMaxCallScalars ||
        scalarsWanted > kMaxCallScalars)
        return kIOReturnBadArgument;
    if (inputStructCnt > kMaxCallStructure || structureRoom > kMaxCallStructure)
        return kIOReturnMessageTooLarge;

    PayloadWriter request;
    request.u32(connection)
        .u32(selector)
        .u64s(input, inputCnt)
        .bytes(inputStruct, inputStructCnt)
        .u32(scalarsWanted)
        .u32(static_cast<uint32_t>(structureRoom));
    Frame reply;
    kern_return_t r = call(FrameKind::IOKitCallMethod, request, &reply);
    if (r != KERN_SUCCESS) return r;

    PayloadReader in(reply.payload);
    std::vector<uint64_t> scalars;
    std::vector<uint8_t> structure;
    // The reply is read into local vectors and checked to its end first, so a malformed one leaves
    // the caller's buffers alone.
    if (!in.u64s(&scalars, scalarsWanted) || !in.bytes(&structure, static_cast<uint32_t>(structureRoom)) ||
        !in.end())
        return kIOReturnIPCError;
    // output may be null when no scalars were asked for, and memcpy must not get a null pointer
    // even for zero bytes.
    if (!scalars.empty()) std::memcpy(output, scalars.data(), scalars.size() * sizeof(uint64_t));
    if (outputCnt) *outputCnt = static_cast<uint32_t>(scalars.size());
    if (!structure.empty()) std::memcpy(outputStruct, structure.data(), structure.size());
    if (outputStructCnt) *outputStructCnt = structure.size();
    return KERN_SUCCESS;
}

kern_return_t IOConnectCallScalarMethod(io_connect_t connection, uint32_t selector,
                                        const uint64_t* input, uint32_t inputCnt,
                                        uint64_t* output, uint32_t* outputCnt) {
    return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0, output,
                               outputCnt, nullptr, nullptr);
}

kern_return_t IOConnectCallStructMethod(io_connect_t connection, uint32_t selector,
                                        const void* inputStruct, size_t inputStructCnt,
                                        void* outputStruct, size_t* outputStructCnt) {
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt,
                               nullptr, nullptr, outputStruct, outputStructCnt);
}

kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_port_t,
                                 mach_vm_address_t* atAddress, mach_vm_size_t* ofSize,
                                 IOOptionBits options) {
    if (!atAddress || !ofSize) return kIOReturnBadArgument;
    // The system picks the address, since mapFile passes no wish to mmap; *atAddress is therefore
    // output only, and a request for a fixed place is refused.
    if (!(options & kIOMapAnywhere)) return kIOReturnUnsupported;
    PayloadWriter request;
    request.u32(connect).u32(memoryType);
    Frame reply;
    kern_return_t r = call(FrameKind::IOKitMapMemory, request, &reply);
    if (r != KERN_SUCCESS) return r;
    return mapFile(reply, options & kIOMapReadOnly, atAddress, ofSize);
}

// The address alone identifies the mapping, and it must be exactly the one IOConnectMapMemory
// returned. No request goes to the host, so this works after the link has ended.
kern_return_t IOConnectUnmapMemory(io_connect_t, uint32_t, task_port_t,
                                   mach_vm_address_t atAddress) {
    Mapping m;
    {
        std::lock_guard<std::mutex> lock(mappings().lock);
        auto it = mappings().byAddress.find(atAddress);
        if (it == mappings().byAddress.end()) return kIOReturnBadArgument;
        m = it->second;
        // Erased before munmap: once the pages are free, another thread's mapping could land on
        // the same address, and a later erase would drop its entry. A second unmap of the address
        // finds nothing and gets kIOReturnBadArgument.
        mappings().byAddress.erase(it);
    }
    ::munmap(m.base, m.length);
    return KERN_SUCCESS;
}

}  // extern "C"
