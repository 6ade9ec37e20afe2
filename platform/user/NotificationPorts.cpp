/*
 * Carries the host's unasked frames from the link's reader thread to callbacks on a run loop.
 * deliver finds the port by the name that opens the frame, queues the frame and signals the port's
 * source; the source's perform, drain, then decodes it and calls back. A registry maps names to
 * ports and iterators to watches. Where both locks are needed, the registry's is taken before the
 * port's, and callbacks run with neither held.
 */
#include "NotificationPorts.h"

#include "CFInternal.h"

#include "HostLink.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

using platform::simhost::Frame;
using platform::simhost::FrameKind;
using platform::simhost::PayloadReader;

// Counted: the source's context holds it, so that a perform running while
// another thread destroys the port still finds it.
struct IONotificationPort {
    // The first count is the creator's, given up in destroy. The source's context holds another,
    // and deliver and waitUntilServed take one for as long as they use the port.
    std::atomic<int> refs{1};
    uint32_t name = 0;
    CFRunLoopSourceRef source = nullptr;
    std::mutex lock;
    std::deque<Frame> queue;
    // Set once by destroy, under lock. After that deliver queues nothing and drain stops before
    // its next frame.
    bool dead = false;
    // Frames queued and frames whose callbacks have returned, ever; a
    // barrier waits for the second to reach the first.
    uint64_t queued = 0;
    uint64_t served = 0;
    std::condition_variable servedChanged;
};

namespace platform::user {
namespace {

struct Watch {
    IONotificationPortRef port;
    IOServiceMatchingCallback callback;
    void* refcon;
};

struct Registry {
    std::mutex lock;
    std::map<uint32_t, IONotificationPortRef> ports;
    std::map<io_iterator_t, Watch> watches;
};

// Never destroyed: the reader thread may deliver while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

const void* retainPort(const void* info) {
    static_cast<IONotificationPort*>(const_cast<void*>(info))->refs++;
    return info;
}

// May delete the port, so the caller must not hold port->lock or use the port afterwards unless it
// has another count.
void releasePort(const void* info) {
    auto* port = static_cast<IONotificationPort*>(const_cast<void*>(info));
    if (--port->refs == 0) delete port;
}

void callAsync(PayloadReader& in) {
    uint64_t reference[platform::simhost::kAsyncReferenceWords];
    int32_t result;
    std::vector<uint64_t> args;
    for (uint64_t& word : reference)
        if (!in.u64(&word)) return;
    // The frame is decoded to its end before anything is called, so a malformed one is dropped
    // whole. drain still counts it as served.
    if (!in.i32(&result) || !in.u64s(&args, platform::simhost::kMaxAsyncArguments) || !in.end())
        return;
    // The words are the process's own: the callback and refcon it gave.
    auto callback = reinterpret_cast<IOAsyncCallback>(static_cast<uintptr_t>(reference[1]));
    if (!callback) return;
    void* argv[platform::simhost::kMaxAsyncArguments];
    // Each argument travels as a number in a pointer's place; nothing here follows it.
    for (size_t i = 0; i < args.size(); ++i) argv[i] = reinterpret_cast<void*>(args[i]);
    callback(reinterpret_cast<void*>(reference[2]), result, argv, static_cast<UInt32>(args.size()));
}

void callMatching(IONotificationPort* port, PayloadReader& in) {
    uint32_t iterator;
    if (!in.u32(&iterator) || !in.end()) return;
    Watch watch{};
    {
        // The watch is copied out so that the callback runs unlocked. A callback that releases its
        // iterator comes back through forget, which takes this same lock and would otherwise block
        // forever.
        std::lock_guard<std::mutex> lock(registry().lock);
        auto it = registry().watches.find(iterator);
        // The frame may have waited in the queue while its iterator was released, in which case it
        // is dropped.
        if (it == registry().watches.end() || it->second.port != port) return;
        watch = it->second;
    }
    if (watch.callback) watch.callback(watch.refcon, iterator);
}

// The source's perform: what has arrived so far, in order.
void drain(void* info) {
    auto* port = static_cast<IONotificationPort*>(info);
    for (;;) {
        Frame frame;
        {
            std::lock_guard<std::mutex> lock(port->lock);
            // Tested again for every frame, because a callback may have destroyed the port in the
            // meantime.
            if (port->dead || port->queue.empty()) return;
            frame = std::move(port->queue.front());
            port->queue.pop_front();
        }
        PayloadReader in(frame.payload);
        uint32_t name;
        // deliver has already routed by this name; reading it again moves the reader on to the
        // part the two callees decode.
        if (in.u32(&name)) {
            if (frame.kind == FrameKind::IOKitAsyncResult)
                callAsync(in);
            else
                callMatching(port, in);
        }
        std::lock_guard<std::mutex> lock(port->lock);
        // Counted only after the callback has returned, and also for dropped frames, or waiters
        // would hang on them. If the callback destroyed the port, served ends up above queued,
        // which is why waiters compare with >=.
        port->served++;
        port->servedChanged.notify_all();
    }
}

}  // namespace

IONotificationPortRef NotificationPorts::create(uint32_t name) {
    auto* port = new IONotificationPort;
    port->name = name;
    CFRunLoopSourceContext context{};
    context.info = port;
    context.retain = retainPort;
    context.release = releasePort;
    context.perform = drain;
    // Creating the source calls retainPort, so the port now has two counts. The registry's pointer
    // below is not counted.
    port->source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    std::lock_guard<std::mutex> lock(registry().lock);
    registry().ports[name] = port;
    return port;
}

// The order matters: leaving the registry stops new frames from finding the port, marking it dead
// stops those already on their way, and only then are the source and the creator's count given up.
void NotificationPorts::destroy(IONotificationPortRef port) {
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        registry().ports.erase(port->name);
        for (auto it = registry().watches.begin(); it != registry().watches.end();)
            it = it->second.port == port ? registry().watches.erase(it) : std::next(it);
    }
    {
        std::lock_guard<std::mutex> lock(port->lock);
        port->dead = true;
        port->queue.clear();
        // The dropped frames count as served, so a waitUntilServed on another thread ends at once
        // instead of running out its time.
        port->served = port->queued;
        port->servedChanged.notify_all();
    }
    // Copied out because releasePort may free the port that holds it.
    CFRunLoopSourceRef source = port->source;
    CFRunLoopSourceInvalidate(source);
    releasePort(port);
    CFRelease(source);
}

CFRunLoopSourceRef NotificationPorts::source(IONotificationPortRef port) { return port->source; }

uint32_t NotificationPorts::name(IONotificationPortRef port) { return port->name; }

void NotificationPorts::watch(IONotificationPortRef port, io_iterator_t notification,
                              IOServiceMatchingCallback callback, void* refcon) {
    std::lock_guard<std::mutex> lock(registry().lock);
    registry().watches[notification] = {port, callback, refcon};
}

void NotificationPorts::forget(io_iterator_t notification) {
    std::lock_guard<std::mutex> lock(registry().lock);
    registry().watches.erase(notification);
}

// Runs on the link's reader thread, so it only queues and signals: a callback made here that
// called the host would wait for a reply that this very thread has to read.
void NotificationPorts::deliver(const Frame& frame) {
    if (frame.kind != FrameKind::IOKitAsyncResult && frame.kind != FrameKind::IOKitMatchingFired)
        return;
    PayloadReader in(frame.payload);
    uint32_t name;
    if (!in.u32(&name)) return;
    IONotificationPort* port;
    CFRunLoopSourceRef source;
    {
        // Held, port and source, against a destroy on another thread.
        std::lock_guard<std::mutex> lock(registry().lock);
        auto it = registry().ports.find(name);
        if (it == registry().ports.end()) return;
        port = it->second;
        // destroy takes the port out of the map under this lock before it gives up its count, so a
        // port found here still exists.
        retainPort(port);
        source = static_cast<CFRunLoopSourceRef>(const_cast<void*>(CFRetain(port->source)));
    }
    {
        std::lock_guard<std::mutex> lock(port->lock);
        // destroy may have run between the two locks.
        if (!port->dead) {
            port->queue.push_back(frame);
            port->queued++;
        }
    }
    cf::signalAndWake(source);
    CFRelease(source);
    releasePort(port);
}

// Must not be called on the thread whose run loop serves the ports: with frames still queued,
// nothing would drain them and the wait would last the full bound.
bool NotificationPorts::waitUntilServed(std::chrono::milliseconds bound) {
    // Replies and unasked frames share the host's one queue to us, and the
    // reader hands each unasked frame to its port before it takes the next
    // frame: once any reply is in, all that came before it is queued.
    platform::simhost::PayloadWriter request;
    request.u32(0);
    // The answer itself does not matter, only that it has come, so the status is ignored.
    HostLink::instance().call(FrameKind::IOKitIteratorNext, request.take());

    std::vector<std::pair<IONotificationPort*, uint64_t>> targets;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        for (auto& [name, port] : registry().ports) {
            retainPort(port);
            std::lock_guard<std::mutex> portLock(port->lock);
            // The target is fixed now: with 7 queued and 5 served, the wait is for 7, and an
            // eighth frame arriving later does not prolong it.
            targets.emplace_back(port, port->queued);
        }
    }
    // One deadline covers all ports together, so the bound does not grow with their number.
    const auto until = std::chrono::steady_clock::now() + bound;
    bool served = true;
    for (const auto& entry : targets) {
        IONotificationPort* port = entry.first;
        const uint64_t target = entry.second;
        {
            std::unique_lock<std::mutex> lock(port->lock);
            // The wait stands before && served so that every port is checked even after one has
            // timed out. Past the deadline it only tests the condition.
            served = port->servedChanged.wait_until(lock, until, [&] { return port->served >= target; }) && served;
        }
        releasePort(port);
    }
    return served;
}

}  // namespace platform::user
