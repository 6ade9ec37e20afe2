// What the notification ports keep, shared by their delivery
// (NotificationPorts) and by their following of the host from one link to
// the next (HostRestarts). Internal to the IOKit stand-in.
#pragma once

#include <IOKit/IOKitLib.h>
#include "SimHostProtocol.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// Counted: the source's context holds it, so that a perform running while
// another thread destroys the port still finds it.
struct IONotificationPort {
    std::atomic<int> refs{1};
    uint32_t name = 0;  // the program's, for good: the first link's name of it
    // Under the registry's lock: the host's name of it now, and the link
    // that gave that name.
    uint32_t hostName = 0;
    uint32_t link = 0;
    CFRunLoopSourceRef source = nullptr;
    std::mutex lock;
    std::deque<platform::simhost::Frame> queue;
    bool dead = false;
    // Frames queued and frames whose callbacks have returned, ever; a
    // barrier waits for the second to reach the first.
    uint64_t queued = 0;
    uint64_t served = 0;
    std::condition_variable servedChanged;
};

namespace platform::user::ports {

// A matching notification the program holds, under its own name for it.
struct Watch {
    IONotificationPortRef port = nullptr;
    IOServiceMatchingCallback callback = nullptr;
    void* refcon = nullptr;
    // What registers it again on a later link.
    std::string type;
    simhost::Matching matching;
    // The host's name of it now, and the link that gave that name.
    uint32_t hostName = 0;
    uint32_t link = 0;
};

struct Registry {
    std::mutex lock;  // before any port's lock
    std::map<uint32_t, IONotificationPortRef> ports;  // by the host's name now
    std::map<io_iterator_t, Watch> watches;           // by the program's name
    std::map<uint32_t, io_iterator_t> iterators;      // the host's name now -> the program's
    uint32_t ended = 0;                               // the newest link that has ended
};

// Never destroyed: the reader thread may deliver while the process exits.
Registry& registry();

void retain(IONotificationPort* port);
void release(IONotificationPort* port);

// Queues a firing of the program's matching notification on its port, as
// the host's frame would be queued; true when the port's source is to be
// signalled (cf::signalAndWake, after the registry's lock).
bool queueFired(IONotificationPortRef port, io_iterator_t notification);

}  // namespace platform::user::ports
