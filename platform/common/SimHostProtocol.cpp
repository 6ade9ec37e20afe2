#include "SimHostProtocol.h"

#include "MachineRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace simhost {
namespace {

bool readAll(int fd, void* data, size_t length, bool* closed) {
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::recv(fd, p + done, length - done, 0);
        if (n == 0) {
            *closed = true;
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            *closed = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, p + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ReadResult readFrame(int fd, Frame& frame) {
    FrameHeader header;
    bool closed = false;
    if (!readAll(fd, &header, sizeof header, &closed)) return ReadResult::Closed;
    if (header.length > kMaxPayload) return ReadResult::Malformed;
    frame.kind = static_cast<FrameKind>(header.kind);
    frame.requestId = header.requestId;
    frame.status = header.status;
    frame.payload.resize(header.length);
    if (header.length && !readAll(fd, frame.payload.data(), header.length, &closed))
        return ReadResult::Closed;
    return ReadResult::Ok;
}

bool writeFrame(int fd, const Frame& frame) {
    if (frame.payload.size() > kMaxPayload) return false;
    FrameHeader header{static_cast<uint32_t>(frame.payload.size()),
                       static_cast<uint16_t>(frame.kind), 0, frame.requestId, frame.status};
    // One buffer, one send: frames from several threads never interleave
    // as long as each writer holds the connection's write lock.
    std::vector<uint8_t> buffer(sizeof header + frame.payload.size());
    std::memcpy(buffer.data(), &header, sizeof header);
    if (!frame.payload.empty())
        std::memcpy(buffer.data() + sizeof header, frame.payload.data(), frame.payload.size());
    return writeAll(fd, buffer.data(), buffer.size());
}

std::string socketPath() {
    if (const char* env = std::getenv("MUVX_SIMHOST_SOCKET"); env && *env) return env;
    return machinePath("/var/run/muvx-simhost.sock");
}

int connectToHost(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace simhost
}  // namespace platform
