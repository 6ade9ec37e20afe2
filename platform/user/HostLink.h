// The process's link to the simulated host, for the IOKit stand-in. Made at
// the first call; one reader thread takes the host's frames: replies wake
// their callers, async results and matching notifications go to the
// notification ports. A link that dies fails its calls in progress; the
// next call makes a new link, whose names start above those of every link
// before, so that no name is reused.
//
// As a Mac program sees its driver unloaded and loaded again: when a link
// that the host took ends, every service the program saw terminates, and
// while the program holds matching notifications the host is tried again
// until it listens; the new link registers the program's ports and
// notifications again (HostRestarts) before anything else uses it.
#pragma once

#include <IOKit/IOKitLib.h>
#include "SimHostProtocol.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::user {

class HostLink {
public:
    static HostLink& instance();

    // One request and its reply (payload and file in *reply when given),
    // and the link that carried it in *link. kIOReturnNotResponding without
    // a host, kIOReturnNoResources when the host refuses this program (it
    // serves as many as it takes), and kIOReturnMessageTooLarge for a
    // payload its kind cannot carry.
    kern_return_t call(platform::simhost::FrameKind kind, std::vector<uint8_t> payload,
                       platform::simhost::Frame* reply = nullptr, uint32_t* link = nullptr);

    // What older links held, registered on the link that is up, or on the
    // next one: the host is watched for meanwhile.
    void recover();

private:
    class Channel;
    HostLink() = default;
    kern_return_t channel(std::shared_ptr<Channel>* out);
    // A link the host took has ended (its reader).
    void ended();
    void watch();
    void watcherMain();

    std::mutex m_Lock;
    std::shared_ptr<Channel> m_Channel;
    uint32_t m_Links = 0;   // links the host took, each with its range of names
    uint32_t m_Serial = 0;  // links tried

    std::mutex m_WatchLock;
    std::condition_variable m_WatchWake;
    uint64_t m_Wanted = 0;  // how often the host was asked for, ever
    bool m_Watcher = false;
};

}  // namespace platform::user
