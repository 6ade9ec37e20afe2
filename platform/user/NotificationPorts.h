// The IOKit stand-in's notification ports: what arrives for a port from the
// host waits in its queue until the port's run-loop source performs, on
// the loop it was added to, and calls the async callbacks and matching
// callbacks there.
#pragma once

#include <IOKit/IOKitLib.h>
#include "SimHostProtocol.h"

#include <chrono>

namespace platform::user {

class NotificationPorts {
public:
    // A port for the host's port name, with its run-loop source.
    static IONotificationPortRef create(uint32_t name);
    // Forgets the port and drops what is queued; its source never performs again.
    static void destroy(IONotificationPortRef port);
    static CFRunLoopSourceRef source(IONotificationPortRef port);
    static uint32_t name(IONotificationPortRef port);

    // The matching callback of a notification iterator on the port.
    static void watch(IONotificationPortRef port, io_iterator_t notification,
                      IOServiceMatchingCallback callback, void* refcon);
    static void forget(io_iterator_t notification);

    // An async frame from the host (reader thread): queued on its port, or
    // dropped when the port is gone or the frame is not one of ours.
    static void deliver(const platform::simhost::Frame& frame);

    // For tests: waits until everything the host had sent this process
    // before the call has been served on its ports' run loops (their
    // callbacks have returned). Not on a thread that runs one of the ports;
    // false when bound passes first (a port that no loop runs, say).
    static bool waitUntilServed(std::chrono::milliseconds bound = std::chrono::seconds(30));
};

}  // namespace platform::user
