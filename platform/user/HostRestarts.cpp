/*
 * Moves the registry's ports and watches from an ended link to the next and queues the firings
 * this causes. linkEnded records the end and fires the terminate watches; linkStarted registers
 * ports first and watches second, as a watch is requested under its port's new host name. Host
 * calls are made without the registry lock: if the link died during one, the reader would need
 * that lock in linkEnded before it could wake the caller, and both would hang.
 */
#include "HostRestarts.h"

#include "CFInternal.h"
#include "NotificationRegistry.h"

#include <algorithm>

using platform::simhost::Frame;
using platform::simhost::FrameKind;
using platform::simhost::PayloadReader;
using platform::simhost::PayloadWriter;

namespace platform::user {
namespace {

using ports::registry;

bool terminates(const ports::Watch& watch) { return watch.type == kIOTerminatedNotification; }

// Queues a firing of each notification (the program's names) on its port,
// then signals the ports.
void fire(const std::vector<io_iterator_t>& notifications) {
    std::vector<CFRunLoopSourceRef> signalled;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        for (io_iterator_t n : notifications) {
            auto it = registry().watches.find(n);
            if (it == registry().watches.end() || !ports::queueFired(it->second.port, n)) continue;
            // Retained under the lock, because the port may be destroyed once the lock is gone;
            // the signal itself runs outside it.
            signalled.push_back(static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(it->second.port->source))));
        }
    }
    for (CFRunLoopSourceRef source : signalled) {
        cf::signalAndWake(source);
        CFRelease(source);
    }
}

// A call that answers one name.
kern_return_t callForName(const HostRestarts::Call& call, FrameKind kind, PayloadWriter& request, uint32_t* name) {
    Frame reply;
    if (kern_return_t r = call(kind, request.take(), &reply)) return r;
    PayloadReader in(reply.payload);
    return in.u32(name) && in.end() ? KERN_SUCCESS : kIOReturnIPCError;
}

// Takes the new name of a port unless it was destroyed meanwhile; false then.
bool renamePort(IONotificationPort* port, uint32_t hostName, uint32_t link) {
    std::lock_guard<std::mutex> lock(registry().lock);
    std::lock_guard<std::mutex> portLock(port->lock);
    if (port->dead) return false;
    auto old = registry().ports.find(port->hostName);
    // Erases the entry only if it is this port's own, so another port listed under that number
    // keeps its place.
    if (old != registry().ports.end() && old->second == port) registry().ports.erase(old);
    port->hostName = hostName;
    port->link = link;
    registry().ports[hostName] = port;
    return true;
}

bool portsRegistered(uint32_t link, const HostRestarts::Call& call) {
    std::vector<IONotificationPort*> older;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        for (auto& [hostName, port] : registry().ports)
            if (port->link < link) {
                // The reference keeps the port alive through the host calls; ports::release below
                // gives it back whether or not they succeed.
                ports::retain(port);
                older.push_back(port);
            }
    }
    bool registered = true;
    for (IONotificationPort* port : older) {
        PayloadWriter request;
        uint32_t hostName = 0;
        // After the first failure no more create requests go out, but the loop runs on to release
        // the remaining ports. These keep their older link number, so the next linkStarted picks
        // them up.
        registered = registered && callForName(call, FrameKind::IOKitPortCreate, request, &hostName) == KERN_SUCCESS;
        if (registered && !renamePort(port, hostName, link)) {
            PayloadWriter destroy;
            destroy.u32(hostName);
            call(FrameKind::IOKitPortDestroy, destroy.take(), nullptr);
        }
        ports::release(port);
    }
    return registered;
}

struct Older {
    io_iterator_t name;
    std::string type;
    simhost::Matching matching;
    uint32_t port;  // the host's name of the watch's port on the new link
};

// Takes the new name of a watch unless it was forgotten meanwhile; false then.
bool renameWatch(io_iterator_t name, uint32_t hostName, uint32_t link) {
    std::lock_guard<std::mutex> lock(registry().lock);
    auto it = registry().watches.find(name);
    // A watch already on this link or a later one is left alone, and the caller releases the
    // surplus host name. The key in watches, which the program holds, never changes here; only the
    // host name and its reverse entry in iterators do.
    if (it == registry().watches.end() || it->second.link >= link) return false;
    registry().iterators.erase(it->second.hostName);
    it->second.hostName = hostName;
    it->second.link = link;
    registry().iterators[hostName] = name;
    return true;
}

// Reads a notification to its end, which arms it, and lets go of what it
// lists; whether it listed any.
kern_return_t readToEnd(const HostRestarts::Call& call, uint32_t hostName, bool* listed) {
    *listed = false;
    for (;;) {
        PayloadWriter request;
        request.u32(hostName);
        uint32_t object = 0;
        if (kern_return_t r = callForName(call, FrameKind::IOKitIteratorNext, request, &object)) return r;
        if (object == 0) return KERN_SUCCESS;
        *listed = true;
        PayloadWriter release;
        release.u32(object);
        call(FrameKind::IOKitObjectRelease, release.take(), nullptr);
    }
}

// A publish notification fires for what the host has; a terminate one is
// armed, and fires only for a service that went while it was registered.
kern_return_t registerWatch(const Older& older, uint32_t link, const HostRestarts::Call& call, bool* fires) {
    PayloadWriter request;
    request.u32(older.port).string(older.type).matching(older.matching);
    uint32_t hostName = 0;
    if (kern_return_t r = callForName(call, FrameKind::IOKitAddMatchingNotification, request, &hostName)) return r;
    *fires = false;
    if (!renameWatch(older.name, hostName, link)) {
        PayloadWriter release;
        release.u32(hostName);
        call(FrameKind::IOKitObjectRelease, release.take(), nullptr);
        return KERN_SUCCESS;
    }
    // Left unread, so that the program finds the services itself when it passes the name it
    // already holds to IOIteratorNext.
    if (older.type != kIOTerminatedNotification) {
        *fires = true;
        return KERN_SUCCESS;
    }
    return readToEnd(call, hostName, fires);
}

bool watchesRegistered(uint32_t link, const HostRestarts::Call& call) {
    std::vector<Older> older;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        // When link 3 starts, a watch on link 2 whose port has moved to 3 is taken. One whose port
        // is still on 2 is skipped, as that port has no host name on link 3 to ask with.
        for (const auto& [name, watch] : registry().watches)
            if (watch.link < link && watch.port->link == link)
                older.push_back({name, watch.type, watch.matching, watch.port->hostName});
    }
    std::vector<io_iterator_t> firing;
    bool registered = true;
    for (const Older& o : older) {
        bool fires = false;
        registered = registerWatch(o, link, call, &fires) == KERN_SUCCESS;
        if (!registered) break;
        if (fires) firing.push_back(o.name);
    }
    // Runs after a failure too: watches already renamed carry the current link number, so another
    // linkStarted on this link would pass them over.
    fire(firing);
    return registered;
}

}  // namespace

void HostRestarts::linkEnded(uint32_t link) {
    std::vector<io_iterator_t> terminated;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        // The maximum holds even if the readers of two links finish out of order.
        registry().ended = std::max(registry().ended, link);
        for (const auto& [name, watch] : registry().watches)
            if (watch.link == link && terminates(watch)) terminated.push_back(name);
    }
    fire(terminated);
}

// HostLink calls this with its m_Lock held, so requests must go through the given call;
// HostLink::call would lock m_Lock again and hang.
bool HostRestarts::linkStarted(uint32_t link, const Call& call) {
    return portsRegistered(link, call) && watchesRegistered(link, call);
}

void HostRestarts::notedLate(io_iterator_t notification) {
    bool terminate;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        auto it = registry().watches.find(notification);
        terminate = it != registry().watches.end() && terminates(it->second);
    }
    // fire takes the registry lock itself, so the scope above has to end first.
    if (terminate) fire({notification});
}

bool HostRestarts::watching() {
    std::lock_guard<std::mutex> lock(registry().lock);
    return !registry().watches.empty();
}

}  // namespace platform::user
