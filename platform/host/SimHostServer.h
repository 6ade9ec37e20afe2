// The simulated host's Unix domain socket: serves up to kMaxConnections
// clients at once, and up to kMaxConnectionsPerProgram of one process (known
// from the socket's peer credentials), so that no one program can take them
// all; reads their frames on a thread per connection and hands each to the
// handler of its kind. A client beyond either limit is told why and closed;
// a client that sends garbage, a frame longer than its kind carries, a
// frame whose rest stalls for kFrameStallMs, or vanishes mid-call is
// dropped; the others go on. Both are logged on stderr. A client that sends
// nothing is kept: a program may sit idle for as long as it runs.
#pragma once

#include "SimHostProtocol.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace platform::host {

class Connection {
public:
    Connection(int fd, uint64_t id) : m_Fd(fd), m_Id(id) {}
    ~Connection();

    uint64_t id() const { return m_Id; }
    // Thread-safe; false once the peer is gone.
    bool send(const platform::simhost::Frame& frame);
    // Queues the frame for the connection's writer thread and returns at
    // once, so that no sender waits for a slow peer. False once the
    // connection has ended, and for a droppable frame (an async result)
    // when the queue already holds kMaxQueuedBytes.
    bool post(platform::simhost::Frame frame, bool droppable = false);
    void shutdown();
    // Ends the writer thread (frames still queued are dropped).
    void stopWriter();
    int fd() const { return m_Fd; }

    static constexpr size_t kMaxQueuedBytes = 8u << 20;

    // Runs once when the connection ends, for per-client clean-up.
    void onClose(std::function<void()> fn);
    void runCloseHandlers();

private:
    void writerMain();

    int m_Fd;
    const uint64_t m_Id;
    std::mutex m_WriteLock;
    std::mutex m_CloseLock;
    std::vector<std::function<void()>> m_OnClose;

    std::mutex m_QueueLock;
    std::condition_variable m_QueueChanged;
    std::deque<platform::simhost::Frame> m_Queue;
    size_t m_QueuedBytes = 0;
    bool m_Ended = false;
    std::thread m_Writer;
};

class SimHostServer {
public:
    using Handler = std::function<void(const std::shared_ptr<Connection>&,
                                       const platform::simhost::Frame&)>;

    explicit SimHostServer(std::string path);
    ~SimHostServer();

    void setHandler(platform::simhost::FrameKind kind, Handler handler);
    // Binds and listens (replacing a stale socket file); false with *error.
    bool start(std::string* error);
    void stop();

    size_t connectionCount() const;

    static constexpr size_t kMaxConnections = 64;
    static constexpr size_t kMaxConnectionsPerProgram = 16;
    static constexpr int kFrameStallMs = 5000;

private:
    void acceptLoop();
    // Why a new client of process peer is not served; empty when it is.
    std::string refusal(pid_t peer) const;
    static void refuse(int fd, const std::string& reason);
    void serve(std::shared_ptr<Connection> connection);
    void reap();

    const std::string m_Path;
    int m_Listener = -1;
    std::atomic<bool> m_Running{false};
    std::thread m_AcceptThread;
    mutable std::mutex m_Mutex;
    std::map<platform::simhost::FrameKind, Handler> m_Handlers;
    struct Client {
        std::shared_ptr<Connection> connection;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        pid_t peer;  // 0 when the credentials could not be read
    };
    std::vector<Client> m_Clients;
    uint64_t m_NextId = 1;
};

}  // namespace platform::host
