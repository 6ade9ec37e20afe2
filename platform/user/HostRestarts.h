// How the notification ports follow the host from one link to the next, as
// a Mac program sees its driver unloaded and loaded again. When a link
// ends, every service the program saw terminates: its terminate
// notifications fire (and calls on its connections answer errors, as calls
// on the names of an ended link do). On the next link its ports and
// matching notifications are registered anew, under the names the program
// knows them by, and its publish notifications fire for the services the
// host has then.
#pragma once

#include <IOKit/IOKitLib.h>
#include "SimHostProtocol.h"

#include <functional>
#include <vector>

namespace platform::user {

class HostRestarts {
public:
    using Call = std::function<kern_return_t(platform::simhost::FrameKind, std::vector<uint8_t>,
                                             platform::simhost::Frame*)>;

    // The link has ended; its reader has delivered its last frame.
    static void linkEnded(uint32_t link);
    // Registers what older links held on the link, through call, before
    // anything else uses it. False when the link fails part-way: the next
    // one takes up the rest.
    static bool linkStarted(uint32_t link, const Call& call);
    // A matching notification recorded once its link had ended: a terminate
    // one fires as the others did.
    static void notedLate(io_iterator_t notification);
    // The program holds matching notifications: a host that listens again
    // is to hear of it.
    static bool watching();
};

}  // namespace platform::user
