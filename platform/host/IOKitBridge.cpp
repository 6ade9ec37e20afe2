/*
 * Routes IOKit frames from the socket to one session per connection and passes service events to
 * all sessions. A connection's first IOKit frame creates its session, and the connection's close
 * handler ends it. The service table and the fault plan are shared by the sessions, while m_Lock
 * guards only the session map. Sessions are closed and notified after m_Lock is released; describe
 * runs with it held.
 */
#include "IOKitBridge.h"

#include "SimHostServer.h"

#include <IOKit/IOUserClient.h>
#include <libkern/c++/OSContainers.h>

#include <cstdio>

namespace platform::host {

using platform::simhost::Frame;
using platform::simhost::FrameKind;

namespace {

// A kind missing here gets no handler from attach, and the server drops a connection that sends a
// kind without one.
constexpr FrameKind kRequests[] = {
    FrameKind::IOKitHello,        FrameKind::IOKitGetMatchingServices,
    FrameKind::IOKitAddMatchingNotification, FrameKind::IOKitIteratorNext,
    FrameKind::IOKitObjectRelease, FrameKind::IOKitPortCreate,
    FrameKind::IOKitPortDestroy,  FrameKind::IOKitServiceOpen,
    FrameKind::IOKitServiceClose, FrameKind::IOKitSetNotificationPort,
    FrameKind::IOKitCallMethod,   FrameKind::IOKitMapMemory,
    FrameKind::IOKitObjectRetain, FrameKind::FireWireDeviceOpen,
    FrameKind::FireWireDeviceClose, FrameKind::FireWireDeviceRead,
    FrameKind::FireWireDeviceWrite,
};

unsigned int userClientsOf(IOService* service) {
    unsigned int count = 0;
    OSIterator* clients = service->getClientIterator();
    while (OSObject* o = clients->getNextObject()) count += OSDynamicCast(IOUserClient, o) ? 1 : 0;
    clients->release();
    return count;
}

}  // namespace

IOKitBridge::IOKitBridge(std::vector<std::string> heldBack) : m_Services(std::move(heldBack)) {
    platform::kernel::addServiceEventListener(this);
}

IOKitBridge::~IOKitBridge() {
    // Unregistering comes first, so that no new kernel event reaches a bridge whose sessions are
    // being taken away.
    platform::kernel::removeServiceEventListener(this);
    std::map<uint64_t, std::shared_ptr<BridgeSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // With the map emptied, a later endSession finds no entry and returns, so a session is
        // closed here or there, not twice.
        sessions.swap(m_Sessions);
    }
    for (auto& [id, session] : sessions) session->close();
}

// Sessions are keyed by connection id alone and each server numbers its connections from 1, so a
// bridge can serve only one server.
void IOKitBridge::attach(SimHostServer& server) {
    for (FrameKind kind : kRequests)
        server.setHandler(kind, [this](const std::shared_ptr<Connection>& connection,
                                       const Frame& frame) { handle(connection, frame); });
}

void IOKitBridge::handle(const std::shared_ptr<Connection>& connection, const Frame& frame) {
    sessionFor(connection)->handle(frame);
}

std::shared_ptr<BridgeSession> IOKitBridge::sessionFor(const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto it = m_Sessions.find(connection->id());
    if (it != m_Sessions.end()) return it->second;
    auto session = std::make_shared<BridgeSession>(connection, m_Services, m_Faults);
    m_Sessions[connection->id()] = session;
    const uint64_t id = connection->id();
    connection->onClose([this, id] { endSession(id); });
    return session;
}

void IOKitBridge::endSession(uint64_t connectionId) {
    std::shared_ptr<BridgeSession> session;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto it = m_Sessions.find(connectionId);
        if (it == m_Sessions.end()) return;
        session = it->second;
        m_Sessions.erase(it);
    }
    session->close();
}

void IOKitBridge::serviceEvent(platform::kernel::ServiceEvent event, IOService* service) {
    using platform::kernel::ServiceEvent;
    // Whatever is not FirstPublished is taken as a termination, so a new event value would need
    // its own branch here.
    if (event == ServiceEvent::FirstPublished) {
        if (auto view = m_Services.published(service)) tellSessions(event, view, false);
    } else {
        // One kernel service can back several published ones, as "service publish" adds them, so
        // its end may yield several views.
        for (auto& view : m_Services.terminated(service)) tellSessions(event, view, false);
    }
}

void IOKitBridge::tellSessions(platform::kernel::ServiceEvent event,
                               const std::shared_ptr<ServiceView>& view, bool closeClients) {
    std::vector<std::shared_ptr<BridgeSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (auto& [id, session] : m_Sessions) sessions.push_back(session);
    }
    // The copied pointers keep a session alive if its connection ends meanwhile, so a session may
    // hear of an event after it was closed.
    for (auto& session : sessions) session->serviceEvent(event, view, closeClients);
}

const char* IOKitBridge::serviceUsage() { return "service publish|terminate CLASS"; }

CommandResult IOKitBridge::serviceCommand(const std::vector<std::string>& w) {
    using platform::kernel::ServiceEvent;
    if (w.size() != 3 || (w[1] != "publish" && w[1] != "terminate"))
        return {false, std::string("usage: ") + serviceUsage()};
    std::string error;
    if (w[1] == "publish") {
        auto view = m_Services.publish(w[2], &error);
        if (!view) return {false, error};
        tellSessions(ServiceEvent::FirstPublished, view, false);
        return {true, "published " + w[2]};
    }
    auto view = m_Services.terminate(w[2], &error);
    if (!view) return {false, error};
    // Only this path asks for clients to be closed; events from the kernel pass false.
    tellSessions(ServiceEvent::Terminated, view, true);
    return {true, "terminated " + w[2]};
}

std::string IOKitBridge::clientsText() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    std::string text;
    // describe runs under m_Lock, which is not recursive, so it must not call back into the
    // bridge's locking methods.
    for (const auto& [id, session] : m_Sessions)
        text += "connection " + std::to_string(id) + ": " + session->describe() + "\n";
    if (!text.empty()) text.pop_back();
    return text.empty() ? "no programs" : text;
}

std::string IOKitBridge::servicesText() {
    // Matching on the base class takes in its subclasses too. getMatchingServices leaves the
    // caller its reference to the dictionary, hence the release below.
    OSDictionary* all = IOService::serviceMatching("IOService");
    OSIterator* services = IOService::getMatchingServices(all);
    all->release();
    std::string text;
    while (OSObject* o = services->getNextObject()) {
        IOService* s = OSDynamicCast(IOService, o);
        if (!s) continue;
        char line[256];
        std::snprintf(line, sizeof line, "0x%llx %s (%s), %u user clients\n",
                      (unsigned long long)s->getRegistryEntryID(), s->getName(),
                      s->getMetaClass()->getClassName(), userClientsOf(s));
        text += line;
    }
    services->release();
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace platform::host
