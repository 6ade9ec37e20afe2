#include "HostLink.h"

#include "HostRestarts.h"
#include "NotificationPorts.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace platform::user {

using platform::simhost::Frame;
using platform::simhost::FrameKind;

namespace {

// How often a host that has gone is tried again while the program watches.
constexpr std::chrono::milliseconds kRetry{200};
// The hello is a link's first request.
constexpr uint32_t kHelloRequest = 1;

}  // namespace

// One socket to the host. Its reader thread holds it until the socket
// dies, so a channel ends on its own once the host is gone.
class HostLink::Channel : public std::enable_shared_from_this<Channel> {
public:
    Channel(int fd, uint32_t link) : m_Fd(fd), m_Link(link) {}
    ~Channel() { ::close(m_Fd); }

    void start() {
        std::thread([self = shared_from_this()] { self->readerMain(); }).detach();
    }
    void shutdown() { ::shutdown(m_Fd, SHUT_RDWR); }
    uint32_t link() const { return m_Link; }

    bool alive() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return !m_Dead;
    }

    kern_return_t call(FrameKind kind, std::vector<uint8_t> payload, Frame* reply) {
        if (payload.size() > platform::simhost::maxPayload(kind)) return kIOReturnMessageTooLarge;
        Frame request;
        request.kind = kind;
        request.payload = std::move(payload);
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            if (m_Dead) return endStatus();
            request.requestId = m_NextRequest++;
            if (m_NextRequest == 0) m_NextRequest = 1;  // 0 marks async frames
            m_Pending[request.requestId];
        }
        bool sent;
        {
            std::lock_guard<std::mutex> lock(m_WriteLock);
            sent = platform::simhost::writeFrame(m_Fd, request);
        }
        // The reader still takes what the host said before it closed (a
        // refusal), then sees the end.
        if (!sent) shutdown();
        std::unique_lock<std::mutex> lock(m_Lock);
        auto pending = m_Pending.find(request.requestId);
        m_Replied.wait(lock, [&] { return m_Dead || pending->second.has_value(); });
        if (!pending->second) {
            m_Pending.erase(pending);
            return endStatus();
        }
        const kern_return_t status = pending->second->status;
        if (reply) *reply = std::move(*pending->second);
        m_Pending.erase(pending);
        return status;
    }

private:
    // What a call on a link that has ended answers.
    kern_return_t endStatus() const { return m_Refused ? kIOReturnNoResources : kIOReturnNotResponding; }

    void readerMain() {
        bool taken = false;  // the host answered the hello
        for (;;) {
            Frame frame;
            if (platform::simhost::readFrame(m_Fd, frame) != platform::simhost::ReadResult::Ok) break;
            if (frame.kind == FrameKind::ConnectionRefused) {
                std::fprintf(stderr, "IOKit: the simulated host refused this program: %s\n",
                             frame.text().c_str());
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Refused = true;
                break;
            }
            if (frame.kind == FrameKind::IOKitReply) {
                taken = taken || (frame.requestId == kHelloRequest && frame.status == 0);
                std::lock_guard<std::mutex> lock(m_Lock);
                auto it = m_Pending.find(frame.requestId);
                if (it != m_Pending.end()) it->second = std::move(frame);
                m_Replied.notify_all();
            } else {
                NotificationPorts::deliver(frame);
            }
        }
        // Its services terminate before the link counts as dead: a new link
        // then finds the ended one's notifications fired.
        if (taken) HostRestarts::linkEnded(m_Link);
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Dead = true;
            m_Replied.notify_all();
        }
        if (taken) HostLink::instance().ended();
    }

    const int m_Fd;
    const uint32_t m_Link;
    std::mutex m_WriteLock;
    std::mutex m_Lock;
    std::condition_variable m_Replied;
    uint32_t m_NextRequest = kHelloRequest;
    std::map<uint32_t, std::optional<Frame>> m_Pending;
    bool m_Dead = false;
    bool m_Refused = false;
};

HostLink& HostLink::instance() {
    // Never destroyed: its reader and its watcher may still run while the
    // process exits.
    static HostLink* link = new HostLink;
    return *link;
}

kern_return_t HostLink::channel(std::shared_ptr<Channel>* out) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Channel && m_Channel->alive()) {
        *out = m_Channel;
        return kIOReturnSuccess;
    }
    m_Channel.reset();
    // Each link has a range of names of its own, taken once its hello is
    // answered: before that, no name was handed out on it.
    if (m_Links >= UINT32_MAX / platform::simhost::kNamesPerLink) return kIOReturnNotResponding;
    int fd = platform::simhost::connectToHost();
    if (fd < 0) return kIOReturnNotResponding;
    auto channel = std::make_shared<Channel>(fd, ++m_Serial);
    channel->start();
    platform::simhost::PayloadWriter hello;
    hello.u32(1 + m_Links * platform::simhost::kNamesPerLink);
    if (kern_return_t r = channel->call(FrameKind::IOKitHello, hello.take(), nullptr)) {
        channel->shutdown();
        return r;
    }
    ++m_Links;
    m_Channel = channel;
    // Before any other call: those may name what older links held.
    HostRestarts::linkStarted(channel->link(), [&](FrameKind kind, std::vector<uint8_t> payload, Frame* reply) {
        return channel->call(kind, std::move(payload), reply);
    });
    *out = channel;
    return kIOReturnSuccess;
}

kern_return_t HostLink::call(FrameKind kind, std::vector<uint8_t> payload, Frame* reply, uint32_t* link) {
    std::shared_ptr<Channel> channel;
    if (kern_return_t r = this->channel(&channel)) return r;
    if (link) *link = channel->link();
    return channel->call(kind, std::move(payload), reply);
}

void HostLink::recover() {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Channel && m_Channel->alive()) {
            std::shared_ptr<Channel> channel = m_Channel;
            HostRestarts::linkStarted(channel->link(), [&](FrameKind kind, std::vector<uint8_t> payload, Frame* reply) {
                return channel->call(kind, std::move(payload), reply);
            });
            return;
        }
    }
    watch();
}

void HostLink::ended() {
    if (HostRestarts::watching()) watch();
}

void HostLink::watch() {
    std::lock_guard<std::mutex> lock(m_WatchLock);
    ++m_Wanted;
    if (!m_Watcher) {
        m_Watcher = true;
        std::thread([this] { watcherMain(); }).detach();
    }
    m_WatchWake.notify_all();
}

// Tries the host until it takes the program or refuses it, or until the
// program watches nothing; then waits to be asked again.
void HostLink::watcherMain() {
    uint64_t handled = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_WatchLock);
            m_WatchWake.wait(lock, [&] { return m_Wanted != handled; });
            handled = m_Wanted;
        }
        while (HostRestarts::watching()) {
            std::shared_ptr<Channel> channel;
            const kern_return_t r = this->channel(&channel);
            if (r == kIOReturnSuccess || r == kIOReturnNoResources) break;
            std::unique_lock<std::mutex> lock(m_WatchLock);
            m_WatchWake.wait_for(lock, kRetry);
        }
    }
}

}  // namespace platform::user
