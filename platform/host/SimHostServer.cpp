/*
 * Accepts clients on a Unix domain socket and reads each one's frames on a thread of its own,
 * where the handler for the frame's kind is then called. Answers go out directly on the caller's
 * thread or through a queue that a writer thread drains; both ways take the same write lock. The
 * client list and the handler map share one mutex, which is released before a handler runs or a
 * thread is joined. A connection that ends sets its done flag, and the accept loop later joins its
 * thread.
 */
#include "SimHostServer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::host {

using platform::simhost::Frame;
using platform::simhost::FrameKind;
using platform::simhost::ReadResult;

namespace {

// The process that connected, from the socket's peer credentials.
pid_t peerProcess(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Peers whose credentials cannot be read all count as process 0 and so share one per-program
    // limit.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
    return credentials.pid;
}

}  // namespace

// The writer is joined before the close, as it may still be using the descriptor.
Connection::~Connection() {
    stopWriter();
    if (m_Fd >= 0) ::close(m_Fd);
}

bool Connection::send(const Frame& frame) {
    // Held for the whole frame, so that a direct answer and a queued frame cannot mix their bytes.
    std::lock_guard<std::mutex> lock(m_WriteLock);
    return platform::simhost::writeFrame(m_Fd, frame);
}

bool Connection::post(Frame frame, bool droppable) {
    std::lock_guard<std::mutex> lock(m_QueueLock);
    if (m_Ended) return false;
    // The header counts too, so frames without a payload also fill the queue.
    const size_t bytes = sizeof(platform::simhost::FrameHeader) + frame.payload.size();
    // Only droppable frames are bounded. With 8388600 of the 8388608 bytes queued, a droppable
    // frame of 100 bytes is turned away, while any other is queued and takes the total past the
    // limit.
    if (droppable && m_QueuedBytes + bytes > kMaxQueuedBytes) return false;
    // Started by the first queued frame, so a connection that gets only direct answers has no
    // second thread. The new thread waits for m_QueueLock until this call returns.
    if (!m_Writer.joinable()) m_Writer = std::thread([this] { writerMain(); });
    m_QueuedBytes += bytes;
    m_Queue.push_back(std::move(frame));
    m_QueueChanged.notify_one();
    return true;
}

void Connection::writerMain() {
    std::unique_lock<std::mutex> lock(m_QueueLock);
    for (;;) {
        // The condition is tested before waiting, so a frame queued before this thread got the
        // lock is not missed.
        m_QueueChanged.wait(lock, [&] { return m_Ended || !m_Queue.empty(); });
        if (m_Ended) return;
        Frame frame = std::move(m_Queue.front());
        m_Queue.pop_front();
        m_QueuedBytes -= sizeof(platform::simhost::FrameHeader) + frame.payload.size();
        // Written without the queue lock, so post() can go on queueing while a slow peer blocks
        // this thread.
        lock.unlock();
        bool sent = send(frame);
        lock.lock();
        if (!sent) m_Ended = true;  // the peer is gone: nothing more gets through
    }
}

// May be called again: serve() calls it, then the destructor, which finds no thread left to join.
// Once m_Ended is set, post() starts no new writer.
void Connection::stopWriter() {
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        m_Ended = true;
        m_Queue.clear();
        m_QueuedBytes = 0;
        m_QueueChanged.notify_one();
        // Taken out under the lock but joined outside it, because writerMain() needs the lock to
        // see m_Ended.
        writer.swap(m_Writer);
    }
    if (!writer.joinable()) return;
    shutdown();  // a writer blocked on a peer that does not read lets go
    writer.join();
}

// Wakes threads blocked on the socket but leaves the descriptor open, so its number cannot be
// reused before the destructor closes it.
void Connection::shutdown() { ::shutdown(m_Fd, SHUT_RDWR); }

void Connection::onClose(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_CloseLock);
    m_OnClose.push_back(std::move(fn));
}

// The handlers are moved out first, so each runs once and without the lock, the last registered
// first.
void Connection::runCloseHandlers() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard<std::mutex> lock(m_CloseLock);
        handlers.swap(m_OnClose);
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) (*it)();
}

SimHostServer::SimHostServer(std::string path) : m_Path(std::move(path)) {}

SimHostServer::~SimHostServer() { stop(); }

void SimHostServer::setHandler(FrameKind kind, Handler handler) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Handlers[kind] = std::move(handler);
}

bool SimHostServer::start(std::string* error) {
    sockaddr_un address{};
    // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path, 107
    // characters fit and 108 do not.
    if (m_Path.empty() || m_Path.size() >= sizeof address.sun_path) {
        *error = "socket path is empty or too long: " + m_Path;
        return false;
    }
    m_Listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Listener < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_Path.c_str(), m_Path.size() + 1);
    // A socket file left by a host that died is replaced; a live host keeps it.
    struct stat st;
    // lstat does not follow links, so only a socket is ever unlinked here. Any other file at the
    // path stays, and bind() fails on it.
    if (::lstat(m_Path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        int probe = platform::simhost::connectToHost(m_Path);
        if (probe >= 0) {
            ::close(probe);
            *error = "another simulated host is listening on " + m_Path;
            ::close(m_Listener);
            m_Listener = -1;
            return false;
        }
        ::unlink(m_Path.c_str());
    }
    if (::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_Listener, 64) != 0) {
        *error = "cannot listen on " + m_Path + ": " + std::strerror(errno);
        ::close(m_Listener);
        m_Listener = -1;
        return false;
    }
    ::chmod(m_Path.c_str(), 0600);  // the machine's owner only
    // Set before the thread starts, since acceptLoop() ends as soon as it reads false.
    m_Running = true;
    m_AcceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void SimHostServer::stop() {
    // Only one call after a successful start gets past this; the destructor of a server that is
    // stopped or did not start returns here.
    if (!m_Running.exchange(false)) return;
    ::shutdown(m_Listener, SHUT_RDWR);
    // The accept thread ends first, so that no client is added once the list is taken below.
    if (m_AcceptThread.joinable()) m_AcceptThread.join();
    ::close(m_Listener);
    m_Listener = -1;
    ::unlink(m_Path.c_str());

    std::vector<Client> clients;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Moved out so the joins run unlocked: a connection thread takes m_Mutex to look up a
        // handler and could otherwise not finish.
        clients.swap(m_Clients);
    }
    // All are shut down before the first join, so they wind down together, not one by one.
    for (auto& c : clients) c.connection->shutdown();
    for (auto& c : clients)
        if (c.thread.joinable()) c.thread.join();
}

size_t SimHostServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t live = 0;
    for (const auto& c : m_Clients) live += c.done->load() ? 0 : 1;
    return live;
}

std::string SimHostServer::refusal(pid_t peer) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t live = 0, ofPeer = 0;
    for (const auto& c : m_Clients) {
        if (c.done->load()) continue;
        ++live;
        ofPeer += c.peer == peer ? 1 : 0;
    }
    // The new client is not in the list yet: with 63 live it becomes the 64th, with 64 it is
    // refused.
    if (live >= kMaxConnections)
        return "the simulated host serves at most " + std::to_string(kMaxConnections) + " clients at once";
    if (ofPeer >= kMaxConnectionsPerProgram)
        return "the simulated host serves at most " + std::to_string(kMaxConnectionsPerProgram) +
               " clients of one program at once";
    return {};
}

// Accepted only to be told: a client left in the listen queue would wait
// for its first answer for ever.
void SimHostServer::refuse(int fd, const std::string& reason) {
    Frame frame;
    frame.kind = FrameKind::ConnectionRefused;
    frame.setText(reason);
    platform::simhost::writeFrame(fd, frame);  // a new socket's buffer takes it at once
    ::close(fd);
    std::fprintf(stderr, "muvx-simhost: refused a client: %s\n", reason.c_str());
}

void SimHostServer::acceptLoop() {
    while (m_Running) {
        pollfd p{m_Listener, POLLIN, 0};
        // The timeout brings the loop round at least every 200 ms, so ended connections are joined
        // even when no new client comes.
        int ready = ::poll(&p, 1, 200);
        if (!m_Running) break;
        reap();
        if (ready <= 0) continue;
        int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const pid_t peer = peerProcess(fd);
        const std::string reason = refusal(peer);
        if (!reason.empty()) {
            refuse(fd, reason);
            continue;
        }
        // Held until the client is listed: its thread may already be reading, but its first
        // handler lookup waits for this lock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto connection = std::make_shared<Connection>(fd, m_NextId++);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, connection, done] {
            serve(connection);
            // Set last, after the close handlers have run, so the join in reap() hardly waits.
            done->store(true);
        });
        m_Clients.push_back({connection, std::move(thread), done, peer});
    }
}

// Joins the threads of connections that have ended.
void SimHostServer::reap() {
    std::vector<Client> finished;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto it = m_Clients.begin(); it != m_Clients.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = m_Clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) c.thread.join();
}

void SimHostServer::serve(std::shared_ptr<Connection> connection) {
    for (;;) {
        Frame frame;
        uint32_t length = 0;
        ReadResult result = platform::simhost::readFrame(connection->fd(), frame, &length, kFrameStallMs);
        if (result == ReadResult::TooLong) {
            std::fprintf(stderr,
                         "muvx-simhost: dropped connection %llu: a frame of kind %u announces %u bytes, "
                         "more than the %u its kind carries\n",
                         static_cast<unsigned long long>(connection->id()), unsigned(frame.kind), length,
                         platform::simhost::maxPayload(frame.kind));
        } else if (result == ReadResult::Stalled) {
            std::fprintf(stderr, "muvx-simhost: dropped connection %llu: the rest of a frame did not come in %d s\n",
                         static_cast<unsigned long long>(connection->id()), kFrameStallMs / 1000);
        }
        // Anything but a whole frame ends the connection, though only the two cases above are
        // logged.
        if (result != ReadResult::Ok) break;
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto it = m_Handlers.find(frame.kind);
            // Copied, so the call below needs no lock and setHandler() can replace the entry
            // meanwhile.
            if (it != m_Handlers.end()) handler = it->second;
        }
        if (!handler) break;  // a kind we do not speak: not one of our clients
        // The next frame is read only when this returns, so one client's requests are handled in
        // order.
        handler(connection, frame);
    }
    connection->runCloseHandlers();
    connection->stopWriter();
}

}  // namespace platform::host
