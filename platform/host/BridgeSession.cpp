/*
 * Serves one program's IOKit and FireWire requests. handle() passes a frame to dispatch(), whose
 * handlers decode the payload, resolve the names in it, act on the objects behind them and write
 * the outputs for the reply. m_Lock guards the name table and the changing state of its objects;
 * it is released before clients are opened, called or closed, while shared pointers keep the
 * objects alive. serviceEvent() queues published and terminated services on the program's
 * notifications, and close() empties the table and tells the clients still open.
 */
#include "BridgeSession.h"

#include "BridgeFaults.h"
#include "FireWireDeviceAccess.h"
#include "KernelPort.h"
#include "SharedMemory.h"
#include "SimHostServer.h"
#include "UserClients.h"

#include <IOKit/IOLib.h>
#include <libkern/c++/OSContainers.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <utility>
#include <sys/socket.h>

namespace platform::host {

using namespace platform::simhost;
using platform::kernel::ServiceEvent;

namespace {

// These match IOKit's own strings for the two types and are compared verbatim; a request for
// another type is answered with kIOReturnUnsupported.
constexpr char kFirstPublishNotification[] = "IOServiceFirstPublish";
constexpr char kTerminatedNotification[] = "IOServiceTerminate";

// Returns a new object with one reference, which the caller must release. Numbers keep the bit
// width given in the request.
OSObject* objectOf(const MatchingValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return OSString::withCString(text->c_str());
    const auto& number = std::get<MatchingNumber>(value);
    return OSNumber::withNumber(static_cast<unsigned long long>(number.value), number.bits);
}

OSDictionary* dictionaryOf(const Matching& matching) {
    OSDictionary* table = OSDictionary::withCapacity(static_cast<unsigned int>(matching.size()));
    for (const auto& [key, value] : matching) {
        OSObject* object = objectOf(value);
        table->setObject(key.c_str(), object);
        // The dictionary took its own reference in setObject(), so the one from objectOf() is
        // given up here.
        object->release();
    }
    return table;
}

Frame frameOf(FrameKind kind, uint32_t requestId, int32_t status, std::vector<uint8_t> payload) {
    Frame f;
    f.kind = kind;
    f.requestId = requestId;
    f.status = status;
    f.payload = std::move(payload);
    return f;
}

}  // namespace

// A port of the program: async results go to it as IOKitAsyncResult frames.
class BridgePort : public ipc_port {
public:
    // The connection is held weakly, so a port that a driver still keeps does not hold a finished
    // connection open; delivery then answers kIOReturnNotReady.
    BridgePort(std::weak_ptr<Connection> connection, uint32_t userName)
        : m_Connection(std::move(connection)), m_UserName(userName) {}

    // deliverAsyncResult() reads the flag without the session's lock, which is why it is atomic.
    void kill() { m_Dead = true; }

    IOReturn deliverAsyncResult(const io_user_reference_t* reference, IOReturn result,
                                const io_user_reference_t* args, UInt32 numArgs) override {
        std::shared_ptr<Connection> connection = m_Connection.lock();
        if (m_Dead || !connection) return kIOReturnNotReady;
        PayloadWriter w;
        w.u32(m_UserName);
        // Reads a fixed number of words, so reference must point to at least kAsyncReferenceWords
        // of them.
        for (uint32_t i = 0; i < kAsyncReferenceWords; ++i) w.u64(reference[i]);
        w.i32(result).u64s(args, numArgs);
        // The request id is 0 because the frame answers no request. When the frame is not queued,
        // the sender of the result learns it through kIOReturnNoResources.
        bool queued = connection->post(frameOf(FrameKind::IOKitAsyncResult, 0, 0, w.take()), true);
        return queued ? kIOReturnSuccess : kIOReturnNoResources;
    }

private:
    const std::weak_ptr<Connection> m_Connection;
    const uint32_t m_UserName;
    std::atomic<bool> m_Dead{false};
};

// A service as the program sees it: one view of a kernel service.
struct ServiceObject : BridgeObject {
    explicit ServiceObject(std::shared_ptr<ServiceView> v) : view(std::move(v)) {}
    // Two objects made for one view share this identity, so the table gives them a single name
    // with two rights. The view is used rather than the kernel service because one service can
    // have several views, each of which needs its own name.
    const void* identity() const override { return view.get(); }
    const std::shared_ptr<ServiceView> view;
};

// Services still to be read.
struct IteratorObject : BridgeObject {
    void add(std::shared_ptr<ServiceView> view) { left.push_back(std::move(view)); }
    bool holds(const std::shared_ptr<ServiceView>& view) const {
        return std::find(left.begin(), left.end(), view) != left.end();
    }
    std::deque<std::shared_ptr<ServiceView>> left;
};

// Armed once the program has read it to its end; the next matching service
// then fires it.
struct NotificationObject : IteratorObject {
    // Takes over the caller's reference on the dictionary, as dictionaryOf() returns it; the
    // destructor gives it up.
    NotificationObject(ServiceEvent e, OSDictionary* m, uint32_t p) : event(e), matching(m), port(p) {}
    ~NotificationObject() override { matching->release(); }
    const ServiceEvent event;
    OSDictionary* const matching;
    const uint32_t port;
    // Set under the lock once the table has given a name. fire() sends it so that the program
    // knows which notification to read.
    uint32_t name = 0;
    bool armed = false;
};

struct ConnectionObject : BridgeObject {
    // Takes over the client's reference. The destructor releases it without closing the client, so
    // clientClose() or clientDied() has to be called before the connection is dropped.
    ConnectionObject(IOUserClient* c, std::shared_ptr<ServiceView> v) : client(c), view(std::move(v)) {}
    ~ConnectionObject() override { client->release(); }
    IOUserClient* const client;
    const std::shared_ptr<ServiceView> view;  // the service it was opened on
    // Closed by the program, or by its view's termination; under the
    // session's lock. True when this call is the one that closes it.
    bool closing() { return !std::exchange(closed, true); }
    bool closed = false;
};

struct PortObject : BridgeObject {
    std::shared_ptr<BridgePort> port;
};

// A FireWire device the program has open.
struct DeviceObject : BridgeObject {
    std::unique_ptr<FireWireDeviceAccess> access;
};

namespace {

// The program at the other end of the connection, as far as the socket tells.
DeviceHolder holderOf(const Connection& connection) {
    DeviceHolder holder;
    holder.connection = connection.id();
    ucred peer{};
    socklen_t size = sizeof peer;
    // Without the peer's credentials the holder carries only the connection's id.
    if (::getsockopt(connection.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return holder;
    holder.pid = peer.pid;
    // Linux keeps at most 15 characters in comm, so a longer program name arrives cut.
    std::ifstream comm("/proc/" + std::to_string(peer.pid) + "/comm");
    std::getline(comm, holder.program);
    return holder;
}

}  // namespace

BridgeSession::BridgeSession(std::weak_ptr<Connection> connection, BridgeServices& services,
                             BridgeFaults& faults)
    : m_Connection(std::move(connection)),
      m_Services(services),
      m_Faults(faults),
      m_Task(platform::kernel::createUserTask()) {}

BridgeSession::~BridgeSession() {
    // Comes before the task is destroyed, as the clients it ends were opened with that task. If
    // the session was closed earlier, this call does nothing.
    close();
    platform::kernel::destroyUserTask(m_Task);
}

// --- Requests

void BridgeSession::handle(const Frame& request) {
    Writer reply;
    std::shared_ptr<const FrameFile> file;
    IOReturn status = dispatch(request, reply, &file);
    // Outputs travel only with success.
    std::vector<uint8_t> payload = status == kIOReturnSuccess ? reply.take() : std::vector<uint8_t>{};
    Frame f = frameOf(FrameKind::IOKitReply, request.requestId, status, std::move(payload));
    if (status == kIOReturnSuccess) f.file = file;
    // A request that failed or has an unknown kind is answered too, under its own request id. If
    // the connection has gone, the reply is dropped.
    if (std::shared_ptr<Connection> connection = m_Connection.lock()) connection->post(std::move(f));
}

IOReturn BridgeSession::dispatch(const Frame& request, Writer& out,
                                 std::shared_ptr<const FrameFile>* file) {
    // Each request is checked with in.end() after its last field, so a payload that is too short
    // or has bytes left over is refused before any state changes.
    Reader in(request.payload);
    switch (request.kind) {
        case FrameKind::IOKitHello: return hello(in);
        case FrameKind::IOKitGetMatchingServices: return getMatchingServices(in, out);
        case FrameKind::IOKitAddMatchingNotification: return addMatchingNotification(in, out);
        case FrameKind::IOKitIteratorNext: return iteratorNext(in, out);
        case FrameKind::IOKitObjectRelease: return objectRelease(in);
        case FrameKind::IOKitPortCreate: return in.end() ? portCreate(out) : kIOReturnBadArgument;
        case FrameKind::IOKitPortDestroy: return portDestroy(in);
        case FrameKind::IOKitServiceOpen: return serviceOpen(in, out);
        case FrameKind::IOKitServiceClose: return serviceClose(in);
        case FrameKind::IOKitSetNotificationPort: return setNotificationPort(in);
        case FrameKind::IOKitCallMethod: return callMethod(in, out);
        case FrameKind::IOKitMapMemory: return mapMemory(in, out, file);
        case FrameKind::IOKitObjectRetain: return objectRetain(in);
        case FrameKind::FireWireDeviceOpen: return fireWireOpen(in, out);
        case FrameKind::FireWireDeviceClose: return fireWireClose(in);
        case FrameKind::FireWireDeviceRead: return fireWireRead(in, out);
        case FrameKind::FireWireDeviceWrite: return fireWireWrite(in);
        default: return kIOReturnUnsupported;
    }
}

IOReturn BridgeSession::hello(Reader& in) {
    uint32_t first;
    if (!in.u32(&first) || !in.end()) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_Lock);
    // Accepted once per session, and only before the first name is given: setFirst() refuses from
    // then on, since moving the range would break the names already in use.
    if (m_Hello || !m_Names.setFirst(first)) return kIOReturnBadArgument;
    m_Hello = true;
    return kIOReturnSuccess;
}

IOReturn BridgeSession::getMatchingServices(Reader& in, Writer& out) {
    Matching matching;
    if (!in.matching(&matching) || !in.end()) return kIOReturnBadArgument;
    OSDictionary* table = dictionaryOf(matching);
    auto iterator = std::make_shared<IteratorObject>();
    // Finding no service is not an error: the iterator is then empty and its first read answers 0.
    for (auto& view : m_Services.matching(table)) iterator->add(view);
    table->release();
    return name(iterator, out);
}

IOReturn BridgeSession::addMatchingNotification(Reader& in, Writer& out) {
    uint32_t portName;
    std::string type;
    Matching matching;
    if (!in.u32(&portName) || !in.string(&type) || !in.matching(&matching) || !in.end())
        return kIOReturnBadArgument;
    ServiceEvent event;
    if (type == kFirstPublishNotification)
        event = ServiceEvent::FirstPublished;
    else if (type == kTerminatedNotification)
        event = ServiceEvent::Terminated;
    else
        return kIOReturnUnsupported;
    ipc_port* port = nullptr;
    // For name 0 lookupPort() succeeds with a null port, so the pointer is tested as well: a
    // notification needs a port to fire on.
    if (lookupPort(portName, &port) != kIOReturnSuccess || !port) return kIOReturnBadArgument;

    auto notification = std::make_shared<NotificationObject>(event, dictionaryOf(matching), portName);
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // The notification enters the table before the existing services are queried. One
        // published in between is then queued by serviceEvent(); in the opposite order both could
        // miss it.
        notification->name = m_Names.give(notification);
        if (!notification->name) return kIOReturnNoResources;
        out.u32(notification->name);
    }
    // A termination notification has no earlier services to collect, so it starts out empty.
    if (event != ServiceEvent::FirstPublished) return kIOReturnSuccess;
    // The services there already come first; any published since the
    // registration were queued by serviceEvent meanwhile.
    std::vector<std::shared_ptr<ServiceView>> there = m_Services.matching(notification->matching);
    // Locked only now, because matching() runs the services' match code and takes the lock of
    // BridgeServices.
    std::lock_guard<std::mutex> lock(m_Lock);
    std::deque<std::shared_ptr<ServiceView>> since;
    // Merges the two lists without duplicates. If matching() found A and B while B and C were
    // queued, only A is added from the first list, then B and C follow, giving A, B, C.
    since.swap(notification->left);
    for (auto& view : there)
        if (std::find(since.begin(), since.end(), view) == since.end()) notification->add(view);
    notification->left.insert(notification->left.end(), since.begin(), since.end());
    return kIOReturnSuccess;
}

IOReturn BridgeSession::iteratorNext(Reader& in, Writer& out) {
    uint32_t iteratorName;
    if (!in.u32(&iteratorName) || !in.end()) return kIOReturnBadArgument;
    std::shared_ptr<IteratorObject> iterator;
    if (IOReturn r = lookup(iteratorName, &iterator)) return r;
    std::shared_ptr<ServiceView> next;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (!iterator->left.empty()) {
            next = std::move(iterator->left.front());
            iterator->left.pop_front();
        } else if (auto* notification = dynamic_cast<NotificationObject*>(iterator.get())) {
            // Only a read that finds nothing arms the notification. The empty test and the flag
            // share one locked section with no gap between them, so a service arriving from
            // serviceEvent() is either found by this read or finds the flag set and fires.
            notification->armed = true;
        }
    }
    if (!next) {
        // The table never gives 0 as a name, so 0 can mark the end.
        out.u32(0);
        return kIOReturnSuccess;
    }
    // name() takes the lock itself, so the locked scope above has to end first: a std::mutex
    // cannot be locked twice by one thread.
    return name(std::make_shared<ServiceObject>(std::move(next)), out);
}

IOReturn BridgeSession::objectRelease(Reader& in) {
    uint32_t objectName;
    if (!in.u32(&objectName) || !in.end()) return kIOReturnBadArgument;
    std::shared_ptr<BridgeObject> gone;  // let go of after the lock
    std::shared_ptr<ConnectionObject> dying;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::shared_ptr<BridgeObject> object = m_Names.find(objectName);
        if (!object) return kStatusInvalidName;
        // Ports end through portDestroy() instead, which also stops their deliveries and keeps the
        // object.
        if (std::dynamic_pointer_cast<PortObject>(object)) return kIOReturnBadArgument;
        bool known;
        // Null while rights remain. With two rights the first release only lowers the count; the
        // second hands the object back, and a connection's client is told only then.
        gone = m_Names.release(objectName, &known);
        auto connection = std::dynamic_pointer_cast<ConnectionObject>(gone);
        if (connection && connection->closing()) dying = connection;
    }
    // The program dropped its last right without closing the connection, so the client hears
    // clientDied() rather than clientClose(). The lock is no longer held here.
    if (dying) dying->client->clientDied();
    return kIOReturnSuccess;
}

IOReturn BridgeSession::objectRetain(Reader& in) {
    uint32_t objectName;
    if (!in.u32(&objectName) || !in.end()) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_Lock);
    std::shared_ptr<BridgeObject> object = m_Names.find(objectName);
    if (!object) return kStatusInvalidName;
    if (std::dynamic_pointer_cast<PortObject>(object)) return kIOReturnBadArgument;
    // The name was found under this same lock, so a refusal can only mean that its rights stand at
    // UINT32_MAX.
    return m_Names.retain(objectName) ? kIOReturnSuccess : kIOReturnNoResources;
}

IOReturn BridgeSession::portCreate(Writer& out) {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto object = std::make_shared<PortObject>();
    // The name comes first because BridgePort puts it into each result frame. Until the port is
    // made the table holds an object with a null port, which the lock keeps from other threads.
    const uint32_t portName = m_Names.give(object);
    if (!portName) return kIOReturnNoResources;
    object->port = std::make_shared<BridgePort>(m_Connection, portName);
    platform::kernel::publishPort(object->port);
    out.u32(portName);
    return kIOReturnSuccess;
}

IOReturn BridgeSession::portDestroy(Reader& in) {
    uint32_t portName;
    if (!in.u32(&portName) || !in.end()) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_Lock);
    std::shared_ptr<PortObject> port = m_Names.findAs<PortObject>(portName);
    if (!port) return m_Names.find(portName) ? kIOReturnBadArgument : kStatusInvalidName;
    port->port->kill();
    m_Names.remove(portName);
    // A client may still have the raw pointer it got through setNotificationPort(), so the object
    // is kept after its name is gone. Results sent to it are refused, as kill() has marked it
    // dead.
    m_DeadPorts.push_back(port);
    return kIOReturnSuccess;
}

IOReturn BridgeSession::serviceOpen(Reader& in, Writer& out) {
    uint32_t serviceName, type;
    if (!in.u32(&serviceName) || !in.u32(&type) || !in.end()) return kIOReturnBadArgument;
    std::shared_ptr<ServiceObject> service;
    if (IOReturn r = lookup(serviceName, &service)) return r;
    // A view can be terminated while the kernel service behind it goes on, so the flag of the view
    // decides.
    if (service->view->terminated) return kIOReturnNotAttached;
    IOUserClient* client = nullptr;
    if (IOReturn r = platform::kernel::openUserClient(service->view->service, m_Task, type, &client))
        return r;
    auto connection = std::make_shared<ConnectionObject>(client, service->view);
    IOReturn r = name(connection, out);
    // The connection object still owns the client's reference and releases it on return, after the
    // client has been closed.
    if (r) client->clientClose();  // no name to reach it by
    return r;
}

IOReturn BridgeSession::serviceClose(Reader& in) {
    std::shared_ptr<ConnectionObject> connection;
    // Removes the name whatever its rights, so one close ends the connection even when the program
    // had retained it.
    if (IOReturn r = takeName(in, &connection)) return r;
    bool closing;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // False when the termination of the view has closed the client already; the program still
        // gets success, and the client is not closed twice.
        closing = connection->closing();
    }
    if (closing) connection->client->clientClose();
    return kIOReturnSuccess;
}

IOReturn BridgeSession::setNotificationPort(Reader& in) {
    uint32_t connectionName, type, portName;
    uint64_t reference;
    if (!in.u32(&connectionName) || !in.u32(&type) || !in.u32(&portName) || !in.u64(&reference) ||
        !in.end())
        return kIOReturnBadArgument;
    std::shared_ptr<ConnectionObject> connection;
    if (IOReturn r = lookup(connectionName, &connection)) return r;
    ipc_port* port = nullptr;
    // Port name 0 is valid here and reaches the client as a null port.
    if (IOReturn r = lookupPort(portName, &port)) return r;
    return connection->client->registerNotificationPort(port, type,
                                                        static_cast<io_user_reference_t>(reference));
}

IOReturn BridgeSession::callMethod(Reader& in, Writer& out) {
    uint32_t connectionName, selector, scalarsWanted, structureRoom;
    std::vector<uint64_t> scalars;
    std::vector<uint8_t> structure;
    if (!in.u32(&connectionName) || !in.u32(&selector) || !in.u64s(&scalars, kMaxCallScalars) ||
        !in.bytes(&structure, kMaxCallStructure) || !in.u32(&scalarsWanted) || !in.u32(&structureRoom) ||
        !in.end() || scalarsWanted > kMaxCallScalars)
        return kIOReturnBadArgument;
    // Too much structure room has an error code of its own. Like the scalar limit above, it is
    // tested before the output buffers are allocated.
    if (structureRoom > kMaxCallStructure) return kIOReturnMessageTooLarge;
    std::shared_ptr<ConnectionObject> connection;
    if (IOReturn r = lookup(connectionName, &connection)) return r;
    // An error fault answers before the client is reached, so the driver sees nothing of the call.
    // Because the connection is looked up first, a wrong name gets its own error and uses up no
    // fault.
    if (IOReturn r = m_Faults.before(selector)) return r;

    std::vector<UInt64> scalarsOut(scalarsWanted);
    std::vector<uint8_t> structureOut(structureRoom);
    IOExternalMethodArguments a{};
    a.selector = selector;
    a.scalarInput = scalars.data();
    a.scalarInputCount = static_cast<UInt32>(scalars.size());
    // data() of an empty vector need not be null, so a missing structure is passed as null
    // explicitly.
    a.structureInput = structure.empty() ? nullptr : structure.data();
    a.structureInputSize = static_cast<UInt32>(structure.size());
    a.scalarOutput = scalarsOut.data();
    a.scalarOutputCount = scalarsWanted;
    a.structureOutput = structureOut.empty() ? nullptr : structureOut.data();
    a.structureOutputSize = structureRoom;
    IOReturn r = connection->client->externalMethod(selector, &a);
    if (r) return r;
    // The client may change both counts, so they are capped at what the program asked for, which
    // is also the size of the buffers. With room for 64 bytes, a reported 100 becomes 64 and a
    // reported 40 stays 40.
    UInt32 scalarCount = std::min(a.scalarOutputCount, scalarsWanted);
    UInt32 structureSize = std::min(a.structureOutputSize, structureRoom);
    // Works on the capped sizes, so a patch stays inside the buffer. A short fault halves
    // structureSize, and with it what is sent: 40 bytes become 20.
    m_Faults.after(selector, scalarsOut.data(), scalarCount, structureOut.data(), &structureSize);
    out.u64s(scalarsOut.data(), scalarCount);
    out.bytes(structureOut.data(), structureSize);
    return kIOReturnSuccess;
}

IOReturn BridgeSession::mapMemory(Reader& in, Writer& out, std::shared_ptr<const FrameFile>* file) {
    uint32_t connectionName, type;
    if (!in.u32(&connectionName) || !in.u32(&type) || !in.end()) return kIOReturnBadArgument;
    std::shared_ptr<ConnectionObject> connection;
    if (IOReturn r = lookup(connectionName, &connection)) return r;
    IOOptionBits options = 0;
    IOMemoryDescriptor* memory = nullptr;
    if (IOReturn r = connection->client->clientMemoryForType(type, &options, &memory)) return r;
    if (!memory) return kIOReturnNoMemory;
    // Memory whose direction lacks kIODirectionIn is shared read-only, so a descriptor with
    // kIODirectionOut alone cannot be written by the program.
    const bool readOnly = !(memory->getDirection() & kIODirectionIn);
    const uint64_t length = memory->getLength();
    uint64_t offset = 0;
    int fd = platform::kernel::SharedMemory::openFile(memory->getBytesNoCopy(), length, readOnly,
                                                      &offset);
    // The address and length have been used by now, so the reference can go before the result is
    // tested, which covers success and failure alike.
    memory->release();
    if (fd < 0) {
        IOLog("IOUserClient: memory type %u of %s cannot be shared\n", type,
              connection->client->getMetaClass()->getClassName());
        return kIOReturnVMError;
    }
    *file = std::make_shared<FrameFile>(fd);
    out.u64(length).u64(offset).u32(readOnly);
    return kIOReturnSuccess;
}

// --- FireWire device interface

IOReturn BridgeSession::fireWireOpen(Reader& in, Writer& out) {
    uint32_t serviceName;
    if (!in.u32(&serviceName) || !in.end()) return kIOReturnBadArgument;
    std::shared_ptr<ServiceObject> service;
    if (IOReturn r = lookup(serviceName, &service)) return r;
    std::shared_ptr<Connection> connection = m_Connection.lock();
    // holderOf() asks the connection's socket who the program is, so a device cannot be opened
    // once the connection has gone.
    if (!connection) return kIOReturnNotResponding;
    auto device = std::make_shared<DeviceObject>();
    if (IOReturn r = FireWireDeviceAccess::open(service->view->service, holderOf(*connection),
                                                &device->access))
        return r;
    // A device has no identity, so each open gets a name of its own. If none is left, the device
    // object and its access are destroyed on return.
    return name(device, out);
}

IOReturn BridgeSession::fireWireClose(Reader& in) {
    std::shared_ptr<DeviceObject> device;
    return takeName(in, &device);  // the device goes with it, after the lock
}

namespace {

// The fields after the device's name that every block transfer carries.
struct BlockRequest {
    uint32_t addressHi = 0, addressLo = 0, failOnReset = 0, generation = 0;
    // addressHi is cast to UInt16 for the transfer; without this test 0x1FFFF would silently
    // become 0xFFFF. failOnReset has to be 0 or 1.
    bool valid() const { return addressHi <= 0xFFFF && failOnReset <= 1; }
};

}  // namespace

IOReturn BridgeSession::fireWireRead(Reader& in, Writer& out) {
    uint32_t deviceName, length;
    BlockRequest b;
    // The range tests stand last on purpose: the chain stops at the first field that fails to
    // decode, and length is unset until its own field has been read.
    if (!in.u32(&deviceName) || !in.u32(&b.addressHi) || !in.u32(&b.addressLo) || !in.u32(&length) ||
        !in.u32(&b.failOnReset) || !in.u32(&b.generation) || !in.end() || !b.valid() ||
        length > kMaxFireWireBlock)
        return kIOReturnBadArgument;
    std::shared_ptr<DeviceObject> device;
    if (IOReturn r = lookup(deviceName, &device)) return r;
    std::vector<uint8_t> data(length);
    if (IOReturn r = device->access->read(UInt16(b.addressHi), b.addressLo, data.data(), length,
                                          b.failOnReset, b.generation))
        return r;
    out.bytes(data.data(), data.size());
    return kIOReturnSuccess;
}

IOReturn BridgeSession::fireWireWrite(Reader& in) {
    uint32_t deviceName;
    std::vector<uint8_t> data;
    BlockRequest b;
    // bytes() is given the block limit, so the data needs no length test of its own as in
    // fireWireRead().
    if (!in.u32(&deviceName) || !in.u32(&b.addressHi) || !in.u32(&b.addressLo) ||
        !in.bytes(&data, kMaxFireWireBlock) || !in.u32(&b.failOnReset) || !in.u32(&b.generation) ||
        !in.end() || !b.valid())
        return kIOReturnBadArgument;
    std::shared_ptr<DeviceObject> device;
    if (IOReturn r = lookup(deviceName, &device)) return r;
    return device->access->write(UInt16(b.addressHi), b.addressLo, data.data(),
                                 static_cast<uint32_t>(data.size()), b.failOnReset, b.generation);
}

// --- Names

// The object is let go of (when it was a second one for its identity, or
// no name was left) only after the lock: it may hold a service's last reference.
IOReturn BridgeSession::name(std::shared_ptr<BridgeObject> object, Writer& out) {
    uint32_t given;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Passed as a copy, not moved: for a known identity give() drops its argument, and a moved
        // object would then be destroyed under the lock.
        given = m_Names.give(object);
    }
    if (!given) return kIOReturnNoResources;
    out.u32(given);
    return kIOReturnSuccess;
}

IOReturn BridgeSession::lookupName(uint32_t name, std::shared_ptr<BridgeObject>* object) const {
    std::lock_guard<std::mutex> lock(m_Lock);
    *object = m_Names.find(name);
    return *object ? kIOReturnSuccess : kStatusInvalidName;
}

// Only the table search is locked; the shared pointer keeps the object alive if its name is
// removed meanwhile. An unknown name and a name of another kind give different errors. A
// notification also passes as an IteratorObject, from which it derives.
template <class T>
IOReturn BridgeSession::lookup(uint32_t name, std::shared_ptr<T>* object) const {
    std::shared_ptr<BridgeObject> found;
    if (IOReturn r = lookupName(name, &found)) return r;
    *object = std::dynamic_pointer_cast<T>(found);
    return *object ? kIOReturnSuccess : kIOReturnBadArgument;  // a name of another kind
}

template <class T>
IOReturn BridgeSession::takeName(Reader& in, std::shared_ptr<T>* object) {
    uint32_t objectName;
    if (!in.u32(&objectName) || !in.end()) return kIOReturnBadArgument;
    if (IOReturn r = lookup(objectName, object)) return r;
    std::lock_guard<std::mutex> lock(m_Lock);
    // The lock was released after the lookup, but names are not reused, so this cannot remove a
    // newer object. The caller's pointer still holds the object, which therefore is not destroyed
    // under the lock.
    m_Names.remove(objectName);
    return kIOReturnSuccess;
}

// Succeeds with a null port for name 0, so callers that need a port must test the pointer too. The
// pointer is raw; the port object behind it is kept by the name table and, after portDestroy(), by
// m_DeadPorts.
IOReturn BridgeSession::lookupPort(uint32_t name, ipc_port** port) const {
    *port = nullptr;
    if (name == 0) return kIOReturnSuccess;
    std::shared_ptr<PortObject> object;
    if (lookup(name, &object) != kIOReturnSuccess) return kIOReturnBadArgument;
    *port = object->port.get();
    return kIOReturnSuccess;
}

// --- Matching notifications

void BridgeSession::serviceEvent(ServiceEvent event, const std::shared_ptr<ServiceView>& view,
                                 bool closeClients) {
    std::vector<std::shared_ptr<NotificationObject>> notifications;
    std::vector<std::shared_ptr<ConnectionObject>> closing;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Closed) return;
        notifications = m_Names.all<NotificationObject>();
        // Picks connections opened on this very view; those on another view of the same kernel
        // service stay open.
        for (auto& c : m_Names.all<ConnectionObject>())
            if (closeClients && c->view == view && c->closing()) closing.push_back(c);
    }
    for (auto& n : notifications) {
        // Matched outside the lock: matching may call into a family.
        if (n->event != event || !view->service->passiveMatch(n->matching)) continue;
        std::lock_guard<std::mutex> lock(m_Lock);
        // The lock was free during matching, so the session may have been closed since the list
        // was copied.
        if (m_Closed) return;
        // The first query in addMatchingNotification() may have found this view already; the
        // program must not read it twice.
        if (n->holds(view)) continue;
        n->add(view);
        if (n->armed) fire(*n);
    }
    for (auto& c : closing) c->client->clientClose();
}

// The caller holds m_Lock. One frame covers the services that arrive until the program reads to
// the end again: if A fires, B coming next is only queued. Without a port or connection no frame
// goes out, but the services stay queued.
void BridgeSession::fire(NotificationObject& notification) {
    notification.armed = false;
    if (!m_Names.findAs<PortObject>(notification.port)) return;  // its port is gone
    std::shared_ptr<Connection> connection = m_Connection.lock();
    if (!connection) return;
    PayloadWriter w;
    w.u32(notification.port).u32(notification.name);
    connection->post(frameOf(FrameKind::IOKitMatchingFired, 0, 0, w.take()));
}

// --- End

void BridgeSession::close() {
    std::vector<std::shared_ptr<BridgeObject>> held;
    std::vector<std::shared_ptr<ConnectionObject>> dying;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Closed) return;
        m_Closed = true;
        // The objects leave the table here but live in held until the function returns. Their
        // destructors thus run without the lock, and the ports outlast the clientDied() calls
        // below.
        held = m_Names.removeAll();
        for (auto& object : held)
            if (auto connection = std::dynamic_pointer_cast<ConnectionObject>(object))
                if (connection->closing()) dying.push_back(connection);
    }
    for (auto& object : held)
        if (auto port = std::dynamic_pointer_cast<PortObject>(object)) port->port->kill();
    // The ports are killed by now, so a result that a client sends while it ends is refused
    // instead of posted.
    for (auto& connection : dying) connection->client->clientDied();
}

std::string BridgeSession::describe() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    std::string clients;
    for (const auto& c : m_Names.all<ConnectionObject>()) {
        // The provider can be null, in which case the text says "(gone)" instead of a name.
        IOService* provider = c->client->getProvider();
        clients += std::string(clients.empty() ? "" : ", ") + c->client->getMetaClass()->getClassName() +
                   " on " + (provider ? provider->getName() : "(gone)");
    }
    const size_t ports = m_Names.all<PortObject>().size();
    // Without clients the brackets are left out: an idle session with one port reads "0 user
    // clients, 1 ports, 1 names".
    return std::to_string(m_Names.all<ConnectionObject>().size()) + " user clients" +
           (clients.empty() ? "" : " (" + clients + ")") + ", " + std::to_string(ports) + " ports, " +
           std::to_string(m_Names.size()) + " names";
}

}  // namespace platform::host
