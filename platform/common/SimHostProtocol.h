// Framing of the simulated host's Unix domain socket. Every message is one
// frame: a fixed header in little-endian order and a payload of bytes.
// Nothing but bytes crosses it; the peer on the other side is untrusted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace simhost {

enum class FrameKind : uint16_t {
    ControlCommand = 1,  // payload: a command line of text
    ControlReply = 2,    // payload: the reply text; status 0 ok
};

struct FrameHeader {
    uint32_t length;  // payload bytes
    uint16_t kind;
    uint16_t flags;
    uint32_t requestId;
    int32_t status;
};
static_assert(sizeof(FrameHeader) == 16, "frame header");

constexpr uint32_t kMaxPayload = 16u << 20;

struct Frame {
    FrameKind kind = FrameKind::ControlCommand;
    uint32_t requestId = 0;
    int32_t status = 0;
    std::vector<uint8_t> payload;

    std::string text() const { return std::string(payload.begin(), payload.end()); }
    void setText(const std::string& s) { payload.assign(s.begin(), s.end()); }
};

enum class ReadResult { Ok, Closed, Malformed };

// Blocking whole-frame I/O on a stream socket. A frame longer than
// kMaxPayload is Malformed: the caller drops the connection.
ReadResult readFrame(int fd, Frame& frame);
bool writeFrame(int fd, const Frame& frame);

// Where the host listens: MUVX_SIMHOST_SOCKET, else a fixed place under the
// machine root.
std::string socketPath();

// Connects to the host; -1 with errno set on failure.
int connectToHost(const std::string& path = socketPath());

}  // namespace simhost
}  // namespace platform
