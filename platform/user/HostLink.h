// The process's link to the simulated host, for the IOKit stand-in. Made at
// the first call; one reader thread takes the host's frames: replies wake
// their callers, async results and matching notifications go to the
// notification ports. A link that dies fails its calls in progress; the
// next call makes a new link, whose names start above those of every link
// before, so that no name is reused.
#pragma once

#include <IOKit/IOKitLib.h>
#include "SimHostProtocol.h"

#include <memory>
#include <mutex>
#include <vector>

namespace platform::user {

class HostLink {
public:
    static HostLink& instance();

    // One request and its reply (payload and file in *reply when given).
    // kIOReturnNotResponding without a host, kIOReturnNoResources when the
    // host refuses this program (it serves as many as it takes), and
    // kIOReturnMessageTooLarge for a payload its kind cannot carry.
    kern_return_t call(platform::simhost::FrameKind kind, std::vector<uint8_t> payload,
                       platform::simhost::Frame* reply = nullptr);

private:
    class Channel;
    HostLink() = default;
    kern_return_t channel(std::shared_ptr<Channel>* out);

    std::mutex m_Lock;
    std::shared_ptr<Channel> m_Channel;
    uint32_t m_Links = 0;
};

}  // namespace platform::user
