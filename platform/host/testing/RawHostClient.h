// A program that speaks the simulated host's frames itself, as a test's
// probe of what the host does with them. Reads wait for the host within a
// bound that only keeps a broken build from hanging.
#pragma once

#include "SimHostProtocol.h"

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace platform::host::testing {

class RawHostClient {
public:
    explicit RawHostClient(const std::string& socket) : m_Fd(platform::simhost::connectToHost(socket)) {}
    ~RawHostClient() {
        if (m_Fd >= 0) ::close(m_Fd);
    }
    RawHostClient(const RawHostClient&) = delete;
    RawHostClient& operator=(const RawHostClient&) = delete;

    bool send(platform::simhost::FrameKind kind, std::vector<uint8_t> payload) {
        platform::simhost::Frame f;
        f.kind = kind;
        f.requestId = ++m_Id;
        f.payload = std::move(payload);
        return platform::simhost::writeFrame(m_Fd, f);
    }
    // A header alone, announcing length bytes; then as many of them as given.
    bool sendHeader(platform::simhost::FrameKind kind, uint32_t length, const std::vector<uint8_t>& some = {}) {
        platform::simhost::FrameHeader header{length, static_cast<uint16_t>(kind), 0, ++m_Id, 0};
        std::vector<uint8_t> bytes(sizeof header);
        std::memcpy(bytes.data(), &header, sizeof header);
        bytes.insert(bytes.end(), some.begin(), some.end());
        return ::send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // The next frame from the host; false when none comes.
    bool next(platform::simhost::Frame* out) {
        return readable() && platform::simhost::readFrame(m_Fd, *out) == platform::simhost::ReadResult::Ok;
    }
    // The reply to the last request (async frames are skipped).
    bool reply(platform::simhost::Frame* out) {
        using platform::simhost::FrameKind;
        while (next(out))
            if ((out->kind == FrameKind::IOKitReply || out->kind == FrameKind::ControlReply) &&
                out->requestId == m_Id)
                return true;
        return false;
    }
    int32_t ask(platform::simhost::FrameKind kind, std::vector<uint8_t> payload, uint32_t* name = nullptr) {
        platform::simhost::Frame f;
        if (!send(kind, std::move(payload)) || !reply(&f)) return -1;
        platform::simhost::PayloadReader in(f.payload);
        if (name && !in.u32(name)) return -2;
        return f.status;
    }
    // True once the host has closed the connection (whatever it sent before).
    bool closedByHost() {
        char byte;
        while (readable()) {
            ssize_t n = ::recv(m_Fd, &byte, 1, 0);
            if (n <= 0) return true;
        }
        return false;
    }
    int fd() const { return m_Fd; }

private:
    bool readable() {
        pollfd p{m_Fd, POLLIN, 0};
        return ::poll(&p, 1, 30000) == 1;
    }

    int m_Fd;
    uint32_t m_Id = 0;
};

}  // namespace platform::host::testing
