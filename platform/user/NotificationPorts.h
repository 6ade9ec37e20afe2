// The IOKit stand-in's notification ports: what arrives for a port from the
// host waits in its queue until the port's run-loop source performs, on
// the loop it was added to, and calls the async callbacks and matching
// callbacks there.
//
// A port and a matching notification keep the name the program got for
// them while the host restarts under them: each link to the host names
// them anew (HostRestarts), and calls translate the program's name into the
// host's name of the moment.
#pragma once

#include <IOKit/IOKitLib.h>
#include "SimHostProtocol.h"

#include <chrono>

namespace platform::user {

class NotificationPorts {
public:
    // A port for the host's port name on the link, with its run-loop
    // source. False in *ended when that link has ended meanwhile.
    static IONotificationPortRef create(uint32_t name, uint32_t link, bool* ended);
    // Forgets the port and drops what is queued; its source never performs again.
    static void destroy(IONotificationPortRef port);
    static CFRunLoopSourceRef source(IONotificationPortRef port);
    // The program's name of the port, and the host's name of it now.
    static uint32_t name(IONotificationPortRef port);
    static uint32_t hostName(IONotificationPortRef port);
    // The host's name now of a port's or a matching notification's name;
    // any other name is the host's own.
    static uint32_t hostNameOf(uint32_t name);

    // The matching callback of a notification iterator that the link gave
    // for the port, with the type and matching that register it again on a
    // later link. True when that link has ended meanwhile.
    static bool watch(IONotificationPortRef port, io_iterator_t notification, uint32_t link,
                      const char* type, const platform::simhost::Matching& matching,
                      IOServiceMatchingCallback callback, void* refcon);
    // Forgets the object when it is a matching notification. True when the
    // host still holds it, under *hostName: any object but a matching
    // notification whose link has ended (the host let go of it then).
    static bool forget(io_object_t object, uint32_t* hostName);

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
