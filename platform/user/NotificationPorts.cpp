/*
 * Carries frames from the host to the program's IOKit callbacks. deliver finds the port by the
 * host's name, queues the frame and signals the port's source; drain then runs as that source's
 * perform, takes frames one at a time and calls the callback. The registry ties the host's names
 * to the program's, and a matching frame is translated on arrival. The registry's lock is taken
 * before a port's lock, and both are free while a callback runs.
 */
#include "NotificationPorts.h"

#include "CFInternal.h"
#include "HostLink.h"
#include "NotificationRegistry.h"

using platform::simhost::Frame;
using platform::simhost::FrameKind;
using platform::simhost::PayloadReader;
using platform::simhost::PayloadWriter;

namespace platform::user {

namespace ports {

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void retain(IONotificationPort* port) { port->refs++; }

void release(IONotificationPort* port) {
    if (--port->refs == 0) delete port;
}

// Both words are the program's names, the form callMatching looks up. Nothing is signalled here,
// since the caller may still hold the registry's lock. A dead port takes no frame and gives false.
bool queueFired(IONotificationPortRef port, io_iterator_t notification) {
    Frame frame;
    frame.kind = FrameKind::IOKitMatchingFired;
    PayloadWriter w;
    w.u32(port->name).u32(notification);
    frame.payload = w.take();
    std::lock_guard<std::mutex> lock(port->lock);
    if (port->dead) return false;
    port->queue.push_back(std::move(frame));
    port->queued++;
    return true;
}

}  // namespace ports

namespace {

using ports::registry;

const void* retainInfo(const void* info) {
    ports::retain(static_cast<IONotificationPort*>(const_cast<void*>(info)));
    return info;
}

void releaseInfo(const void* info) { ports::release(static_cast<IONotificationPort*>(const_cast<void*>(info))); }

void callAsync(PayloadReader& in) {
    uint64_t reference[platform::simhost::kAsyncReferenceWords];
    int32_t result;
    std::vector<uint64_t> args;
    for (uint64_t& word : reference)
        if (!in.u64(&word)) return;
    // The limit given to u64s is also the size of argv below. A short frame, or one with bytes
    // left over, is dropped without a call.
    if (!in.i32(&result) || !in.u64s(&args, platform::simhost::kMaxAsyncArguments) || !in.end())
        return;
    // The words are the process's own: the callback and refcon it gave.
    auto callback = reinterpret_cast<IOAsyncCallback>(static_cast<uintptr_t>(reference[1]));
    if (!callback) return;
    void* argv[platform::simhost::kMaxAsyncArguments];
    for (size_t i = 0; i < args.size(); ++i) argv[i] = reinterpret_cast<void*>(args[i]);
    callback(reinterpret_cast<void*>(reference[2]), result, argv, static_cast<UInt32>(args.size()));
}

// The frame's notification is the program's name of it, as queued.
void callMatching(IONotificationPort* port, PayloadReader& in) {
    uint32_t notification;
    if (!in.u32(&notification) || !in.end()) return;
    // The watch is copied under the lock and called after it, so the callback can itself call
    // watch or forget, which take the same lock.
    ports::Watch watch;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        auto it = registry().watches.find(notification);
        // The notification may have been forgotten, or its name given to another port, while the
        // frame waited; it is then skipped, though drain still counts it as served.
        if (it == registry().watches.end() || it->second.port != port) return;
        watch = it->second;
    }
    if (watch.callback) watch.callback(watch.refcon, notification);
}

// The source's perform: what has arrived so far, in order.
void drain(void* info) {
    auto* port = static_cast<IONotificationPort*>(info);
    for (;;) {
        Frame frame;
        {
            std::lock_guard<std::mutex> lock(port->lock);
            if (port->dead || port->queue.empty()) return;
            frame = std::move(port->queue.front());
            port->queue.pop_front();
        }
        PayloadReader in(frame.payload);
        uint32_t name;
        if (in.u32(&name)) {
            if (frame.kind == FrameKind::IOKitAsyncResult)
                callAsync(in);
            else
                callMatching(port, in);
        }
        // Counted only after the callback returns, and also for frames that could not be read;
        // otherwise waitUntilServed would wait for them until its bound. After a destroy during
        // the callback, served ends one above queued, which its >= test allows.
        std::lock_guard<std::mutex> lock(port->lock);
        port->served++;
        port->servedChanged.notify_all();
    }
}

// A matching frame of the host names its notification as the host does
// now; queued, it names it as the program does. The rest of the frame
// after the port's name in `in`; under the registry's lock.
Frame queuedForm(const Frame& frame, uint32_t port, PayloadReader& in) {
    uint32_t notification;
    if (frame.kind != FrameKind::IOKitMatchingFired || !in.u32(&notification) || !in.end()) return frame;
    // Translated now because the host's names may change before drain runs. If the host's 70 is
    // the program's 12, the payload (port, 70) is queued as (port, 12). An unknown name leaves the
    // frame as it came.
    auto it = registry().iterators.find(notification);
    if (it == registry().iterators.end()) return frame;
    Frame queued = frame;
    queued.payload = PayloadWriter().u32(port).u32(it->second).take();
    return queued;
}

}  // namespace

// The new port starts with one reference for the program, and the source's context takes another
// through retainInfo. With ended at 3, a port from link 3 sets *ended to true, one from link 4 to
// false; both are registered all the same.
IONotificationPortRef NotificationPorts::create(uint32_t name, uint32_t link, bool* ended) {
    auto* port = new IONotificationPort;
    port->name = port->hostName = name;
    port->link = link;
    CFRunLoopSourceContext context{};
    context.info = port;
    context.retain = retainInfo;
    context.release = releaseInfo;
    context.perform = drain;
    port->source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    std::lock_guard<std::mutex> lock(registry().lock);
    registry().ports[name] = port;
    *ended = link <= registry().ended;
    return port;
}

void NotificationPorts::destroy(IONotificationPortRef port) {
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        registry().ports.erase(port->hostName);
        for (auto it = registry().watches.begin(); it != registry().watches.end();) {
            if (it->second.port != port) {
                ++it;
                continue;
            }
            // Watches of this port go from both maps together, so that no entry is left pointing
            // at a port that may be freed.
            registry().iterators.erase(it->second.hostName);
            it = registry().watches.erase(it);
        }
        std::lock_guard<std::mutex> portLock(port->lock);
        port->dead = true;
        port->queue.clear();
        // Dropped frames count as served, which releases a waitUntilServed that is waiting on this
        // port.
        port->served = port->queued;
        port->servedChanged.notify_all();
    }
    // Read out first, because the port may be freed once its references are dropped.
    CFRunLoopSourceRef source = port->source;
    CFRunLoopSourceInvalidate(source);
    ports::release(port);
    CFRelease(source);
}

CFRunLoopSourceRef NotificationPorts::source(IONotificationPortRef port) { return port->source; }

uint32_t NotificationPorts::name(IONotificationPortRef port) { return port->name; }

uint32_t NotificationPorts::hostName(IONotificationPortRef port) {
    std::lock_guard<std::mutex> lock(registry().lock);
    return port->hostName;
}

uint32_t NotificationPorts::hostNameOf(uint32_t name) {
    std::lock_guard<std::mutex> lock(registry().lock);
    auto watch = registry().watches.find(name);
    if (watch != registry().watches.end()) return watch->second.hostName;
    // The ports map is keyed by the host's name, so finding the program's name takes a walk
    // through it. A name found in neither map is returned unchanged.
    for (const auto& [hostName, port] : registry().ports)
        if (port->name == name) return hostName;
    return name;
}

bool NotificationPorts::watch(IONotificationPortRef port, io_iterator_t notification, uint32_t link,
                              const char* type, const platform::simhost::Matching& matching,
                              IOServiceMatchingCallback callback, void* refcon) {
    std::lock_guard<std::mutex> lock(registry().lock);
    registry().watches[notification] = {port, callback, refcon, type, matching, notification, link};
    // A new notification has the same name on both sides, so it starts out mapped to itself.
    registry().iterators[notification] = notification;
    return link <= registry().ended;
}

bool NotificationPorts::forget(io_object_t object, uint32_t* hostName) {
    std::lock_guard<std::mutex> lock(registry().lock);
    *hostName = object;
    auto it = registry().watches.find(object);
    if (it == registry().watches.end()) return true;
    *hostName = it->second.hostName;
    // A link numbered at or below ended is over: with ended at 2, a watch from link 2 is no longer
    // held by the host, one from link 3 is.
    const bool held = it->second.link > registry().ended;
    registry().iterators.erase(it->second.hostName);
    registry().watches.erase(it);
    return held;
}

void NotificationPorts::deliver(const Frame& frame) {
    if (frame.kind != FrameKind::IOKitAsyncResult && frame.kind != FrameKind::IOKitMatchingFired)
        return;
    PayloadReader in(frame.payload);
    uint32_t name;
    if (!in.u32(&name)) return;
    IONotificationPort* port;
    CFRunLoopSourceRef source;
    Frame queued;
    {
        // Held, port and source, against a destroy on another thread.
        std::lock_guard<std::mutex> lock(registry().lock);
        auto it = registry().ports.find(name);
        if (it == registry().ports.end()) return;
        port = it->second;
        // The lookup and both retains share one hold of the registry's lock; destroy needs that
        // lock to remove the port, so neither object can vanish in between.
        ports::retain(port);
        source = static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(port->source)));
        queued = queuedForm(frame, name, in);
    }
    {
        std::lock_guard<std::mutex> lock(port->lock);
        if (!port->dead) {
            port->queue.push_back(std::move(queued));
            port->queued++;
        }
    }
    // Signalled with no lock held, since drain takes the port's lock and may start at once. If the
    // port died meanwhile, drain finds it dead and returns.
    cf::signalAndWake(source);
    CFRelease(source);
    ports::release(port);
}

bool NotificationPorts::waitUntilServed(std::chrono::milliseconds bound) {
    // Replies and unasked frames share the host's one queue to us, and the
    // reader hands each unasked frame to its port before it takes the next
    // frame: once any reply is in, all that came before it is queued.
    PayloadWriter request;
    request.u32(0);
    // Only the arrival of the reply matters here; its content is not looked at.
    HostLink::instance().call(FrameKind::IOKitIteratorNext, request.take());

    std::vector<std::pair<IONotificationPort*, uint64_t>> targets;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        for (auto& [name, port] : registry().ports) {
            ports::retain(port);
            std::lock_guard<std::mutex> portLock(port->lock);
            // The target is fixed now, so later frames do not prolong the wait: with 5 queued and
            // 3 served, two more callbacks must return.
            targets.emplace_back(port, port->queued);
        }
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    bool served = true;
    for (const auto& entry : targets) {
        IONotificationPort* port = entry.first;
        const uint64_t target = entry.second;
        {
            std::unique_lock<std::mutex> lock(port->lock);
            // All ports share one deadline. After a timeout the loop still visits the rest,
            // because each port retained above must be released.
            served = port->servedChanged.wait_until(lock, until, [&] { return port->served >= target; }) && served;
        }
        ports::release(port);
    }
    return served;
}

}  // namespace platform::user
