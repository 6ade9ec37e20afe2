#include "HostLink.h"

#include "NotificationPorts.h"

#include <condition_variable>
#include <map>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform::user {

using platform::simhost::Frame;
using platform::simhost::FrameKind;

// One socket to the host. Its reader thread holds it until the socket
// dies, so a channel ends on its own once the host is gone.
class HostLink::Channel : public std::enable_shared_from_this<Channel> {
public:
    explicit Channel(int fd) : m_Fd(fd) {}
    ~Channel() { ::close(m_Fd); }

    void start() {
        std::thread([self = shared_from_this()] { self->readerMain(); }).detach();
    }
    void shutdown() { ::shutdown(m_Fd, SHUT_RDWR); }

    bool alive() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return !m_Dead;
    }

    kern_return_t call(FrameKind kind, std::vector<uint8_t> payload, Frame* reply) {
        Frame request;
        request.kind = kind;
        request.payload = std::move(payload);
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            if (m_Dead) return kIOReturnNotResponding;
            request.requestId = m_NextRequest++;
            if (m_NextRequest == 0) m_NextRequest = 1;  // 0 marks async frames
            m_Pending[request.requestId];
        }
        bool sent;
        {
            std::lock_guard<std::mutex> lock(m_WriteLock);
            sent = platform::simhost::writeFrame(m_Fd, request);
        }
        std::unique_lock<std::mutex> lock(m_Lock);
        if (!sent) m_Dead = true;
        auto pending = m_Pending.find(request.requestId);
        m_Replied.wait(lock, [&] { return m_Dead || pending->second.has_value(); });
        if (!pending->second) {
            m_Pending.erase(pending);
            return kIOReturnNotResponding;
        }
        const kern_return_t status = pending->second->status;
        if (reply) *reply = std::move(*pending->second);
        m_Pending.erase(pending);
        return status;
    }

private:
    void readerMain() {
        for (;;) {
            Frame frame;
            if (platform::simhost::readFrame(m_Fd, frame) != platform::simhost::ReadResult::Ok) break;
            if (frame.kind == FrameKind::IOKitReply) {
                std::lock_guard<std::mutex> lock(m_Lock);
                auto it = m_Pending.find(frame.requestId);
                if (it != m_Pending.end()) it->second = std::move(frame);
                m_Replied.notify_all();
            } else {
                NotificationPorts::deliver(frame);
            }
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Dead = true;
        m_Replied.notify_all();
    }

    const int m_Fd;
    std::mutex m_WriteLock;
    std::mutex m_Lock;
    std::condition_variable m_Replied;
    uint32_t m_NextRequest = 1;
    std::map<uint32_t, std::optional<Frame>> m_Pending;
    bool m_Dead = false;
};

HostLink& HostLink::instance() {
    // Never destroyed: its reader may still run while the process exits.
    static HostLink* link = new HostLink;
    return *link;
}

std::shared_ptr<HostLink::Channel> HostLink::channel() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Channel && m_Channel->alive()) return m_Channel;
    m_Channel.reset();
    // Each link has a range of names of its own.
    if (m_Links >= UINT32_MAX / platform::simhost::kNamesPerLink) return nullptr;
    int fd = platform::simhost::connectToHost();
    if (fd < 0) return nullptr;
    auto channel = std::make_shared<Channel>(fd);
    channel->start();
    const uint32_t first = 1 + m_Links++ * platform::simhost::kNamesPerLink;
    platform::simhost::PayloadWriter hello;
    hello.u32(first);
    if (channel->call(FrameKind::IOKitHello, hello.take(), nullptr) != kIOReturnSuccess) {
        channel->shutdown();
        return nullptr;
    }
    m_Channel = channel;
    return channel;
}

kern_return_t HostLink::call(FrameKind kind, std::vector<uint8_t> payload, Frame* reply) {
    std::shared_ptr<Channel> channel = this->channel();
    if (!channel) return kIOReturnNotResponding;
    return channel->call(kind, std::move(payload), reply);
}

}  // namespace platform::user
