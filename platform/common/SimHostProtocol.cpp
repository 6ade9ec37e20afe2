/*
 * Carries framed messages between processes over a Unix stream socket, each a fixed header, a
 * payload and optionally one open file descriptor. readFrame and writeFrame move whole frames
 * through readAll and writeAll, which deal with short transfers, interrupted calls and the
 * descriptor. PayloadWriter and PayloadReader turn values into payload bytes and back, and must
 * agree on field order and widths. The reader checks lengths and counts against a limit before it
 * allocates, and once a read fails its later reads fail too. connectToHost opens the connection
 * that frames travel on.
 */
#include "SimHostProtocol.h"

#include "MachineRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace simhost {
namespace {

// Takes the files a chunk carried: the first into *file, the rest closed.
void takeFiles(msghdr& message, std::shared_ptr<const FrameFile>* file) {
    // Descriptors received here already belong to this process, so each must be owned or closed,
    // or it would leak.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The control length includes its header, so that part is taken off first: with a 16-byte
        // header and a length of 24, 8 bytes remain, which are two descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        // The data is copied out with memcpy because it need not be aligned for an int.
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
            if (!*file)
                *file = std::make_shared<FrameFile>(fd);
            else
                ::close(fd);
        }
    }
}

// Bytes of a payload asked for at a time: what a frame cut short may hold
// beyond the bytes that came.
constexpr size_t kReadChunk = 64 * 1024;

// How long a frame that has begun may keep its reader waiting for its next
// bytes.
struct Stall {
    // Any negative value turns the time limit off, as readAll polls only when ms is 0 or more.
    int ms = -1;         // for ever
    // Stays false while a connection is idle, so waiting for the next frame to start has no limit.
    // One Stall serves the header and the payload, so the limit also covers the gap between them.
    bool begun = false;  // some of the frame came
    bool hit = false;    // the next bytes did not come in time
};

// False once ms have gone by with nothing to read (a hang-up or an error
// is for the read to tell).
bool arrivesWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, ms);
    while (ready < 0 && errno == EINTR);
    // Only a time-out gives 0. An error gives true as well, and the recvmsg that follows then
    // reports it.
    return ready != 0;
}

// The bytes read, fewer than length when the peer is gone or the frame stalled.
size_t readAll(int fd, void* data, size_t length, std::shared_ptr<const FrameFile>* file, Stall& stall) {
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        if (stall.ms >= 0 && stall.begun && !arrivesWithin(fd, stall.ms)) {
            stall.hit = true;
            break;
        }
        iovec io{p + done, length - done};
        // Room for four descriptors, though a frame keeps just one; takeFiles closes the extras.
        // The alignment is what the control header needs.
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the peer closed and a negative value is a real error; either way the caller sees
        // a short count.
        if (n <= 0) break;
        takeFiles(message, file);
        done += static_cast<size_t>(n);
        stall.begun = true;
    }
    return done;
}

// The file, when given, goes with the first chunk.
bool writeAll(int fd, const void* data, size_t length, int file) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        iovec io{const_cast<uint8_t*>(p + done), length - done};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        if (file >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &file, sizeof file);
        }
        // MSG_NOSIGNAL makes a vanished peer an ordinary error instead of a SIGPIPE that would end
        // the process.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Cleared only after a send succeeded: an interrupted send tries again with the
        // descriptor, while later chunks must not carry it twice.
        file = -1;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The last shared owner closes the descriptor, so a number taken from fd() must not be used after
// the FrameFile is gone.
FrameFile::~FrameFile() {
    if (m_Fd >= 0) ::close(m_Fd);
}

// Anything but Ok leaves the stream inside a frame or at its end, so no further frame can be read
// from it. The Frame may be reused: its old file and payload are dropped first.
ReadResult readFrame(int fd, Frame& frame, uint32_t* announced, int stallMs) {
    FrameHeader header;
    Stall stall;
    stall.ms = stallMs;
    frame.file.reset();
    frame.payload.clear();
    if (readAll(fd, &header, sizeof header, &frame.file, stall) < sizeof header)
        return stall.hit ? ReadResult::Stalled : ReadResult::Closed;
    frame.kind = static_cast<FrameKind>(header.kind);
    frame.requestId = header.requestId;
    frame.status = header.status;
    // Set before the limit is checked, so a caller that gets TooLong can still tell how much was
    // announced.
    if (announced) *announced = header.length;
    if (header.length > maxPayload(frame.kind)) return ReadResult::TooLong;
    while (frame.payload.size() < header.length) {
        const size_t at = frame.payload.size();
        // The buffer grows only as data arrives, so a large announced length alone costs little
        // memory. For 150000 bytes the sizes are 65536, 131072 and then 150000.
        frame.payload.resize(at + std::min<size_t>(kReadChunk, header.length - at));
        const size_t got = readAll(fd, frame.payload.data() + at, frame.payload.size() - at, &frame.file, stall);
        if (at + got < frame.payload.size()) {
            // Cuts off the zero bytes that resize added, leaving only what was received.
            frame.payload.resize(at + got);
            return stall.hit ? ReadResult::Stalled : ReadResult::Closed;
        }
    }
    return ReadResult::Ok;
}

bool writeFrame(int fd, const Frame& frame) {
    // The same limit that readFrame applies, checked before anything is sent, so the connection
    // stays usable after this refusal.
    if (frame.payload.size() > maxPayload(frame.kind)) return false;
    FrameHeader header{static_cast<uint32_t>(frame.payload.size()),
                       static_cast<uint16_t>(frame.kind), 0, frame.requestId, frame.status};
    // One buffer, one send: frames from several threads never interleave
    // as long as each writer holds the connection's write lock.
    std::vector<uint8_t> buffer(sizeof header + frame.payload.size());
    std::memcpy(buffer.data(), &header, sizeof header);
    if (!frame.payload.empty())
        std::memcpy(buffer.data() + sizeof header, frame.payload.data(), frame.payload.size());
    // The FrameFile keeps its descriptor; the peer receives a duplicate of its own.
    return writeAll(fd, buffer.data(), buffer.size(), frame.file ? frame.file->fd() : -1);
}

// --- Payloads

PayloadWriter& PayloadWriter::raw(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    m_Bytes.insert(m_Bytes.end(), p, p + length);
    return *this;
}

// An empty block is just a zero count, and data may then be null.
PayloadWriter& PayloadWriter::bytes(const void* data, size_t length) {
    u32(static_cast<uint32_t>(length));
    return length ? raw(data, length) : *this;
}

PayloadWriter& PayloadWriter::u64s(const uint64_t* values, uint32_t count) {
    u32(count);
    for (uint32_t i = 0; i < count; ++i) u64(values[i]);
    return *this;
}

namespace {

enum : uint32_t { kMatchingText = 0, kMatchingNumber = 1 };

// The value must fit its width: with 8 bits, 255 passes, but 256 >> 8 is 1 and fails. Width 64 is
// tested first because shifting a 64-bit value by 64 is undefined.
bool validNumber(const MatchingNumber& n) {
    if (n.bits != 8 && n.bits != 16 && n.bits != 32 && n.bits != 64) return false;
    return n.bits == 64 || n.value >> n.bits == 0;
}

}  // namespace

// Writes the pair count, then for each pair the key, a tag and the value; a number is its value
// followed by its width. PayloadReader::matching reads in this same order.
PayloadWriter& PayloadWriter::matching(const Matching& m) {
    u32(static_cast<uint32_t>(m.size()));
    for (const auto& [key, value] : m) {
        string(key);
        if (const auto* text = std::get_if<std::string>(&value)) {
            u32(kMatchingText).string(*text);
        } else {
            const auto& number = std::get<MatchingNumber>(value);
            u32(kMatchingNumber).u64(number.value).u32(number.bits);
        }
    }
    return *this;
}

// The offset moves only after this check, so it never passes the end and the subtraction can't
// wrap. A failure clears m_Ok for good, so a caller may read several fields and test the result
// once.
bool PayloadReader::raw(void* out, size_t length) {
    if (!m_Ok || m_Bytes.size() - m_Offset < length) return m_Ok = false;
    if (length) std::memcpy(out, m_Bytes.data() + m_Offset, length);
    m_Offset += length;
    return true;
}

bool PayloadReader::bytes(std::vector<uint8_t>* out, uint32_t maxLength) {
    uint32_t length;
    if (!u32(&length)) return false;
    // The length comes from the peer, so it is held against both the caller's limit and the bytes
    // really left before anything is copied.
    if (length > maxLength || m_Bytes.size() - m_Offset < length) return m_Ok = false;
    out->assign(m_Bytes.begin() + m_Offset, m_Bytes.begin() + m_Offset + length);
    m_Offset += length;
    return true;
}

bool PayloadReader::string(std::string* out, uint32_t maxLength) {
    std::vector<uint8_t> b;
    if (!bytes(&b, maxLength)) return false;
    out->assign(b.begin(), b.end());
    return true;
}

bool PayloadReader::u64s(std::vector<uint64_t>* out, uint32_t maxCount) {
    uint32_t count;
    if (!u32(&count)) return false;
    // Checked before the resize, so a huge count can't force a huge allocation. If the payload
    // then runs out, out keeps its new size with only the first values filled.
    if (count > maxCount) return m_Ok = false;
    out->resize(count);
    for (uint64_t& v : *out)
        if (!u64(&v)) return false;
    return true;
}

bool PayloadReader::matching(Matching* out) {
    uint32_t count;
    if (!u32(&count)) return false;
    if (count > kMaxMatchingPairs) return m_Ok = false;
    out->resize(count);
    for (auto& [key, value] : *out) {
        uint32_t kind;
        if (!string(&key) || !u32(&kind)) return false;
        if (kind == kMatchingText) {
            std::string text;
            if (!string(&text)) return false;
            value = std::move(text);
        } else if (kind == kMatchingNumber) {
            MatchingNumber number;
            if (!u64(&number.value) || !u32(&number.bits)) return false;
            if (!validNumber(number)) return m_Ok = false;
            value = number;
        } else {
            // An unknown tag has to fail, because the size of its value is unknown and the next
            // pair could not be found.
            return m_Ok = false;
        }
    }
    return true;
}

std::string socketPath() {
    // An environment variable that is set but empty counts as unset.
    if (const char* env = std::getenv("MUVX_SIMHOST_SOCKET"); env && *env) return env;
    return machinePath("/var/run/muvx-simhost.sock");
}

int connectToHost(const std::string& path) {
    sockaddr_un address{};
    // The path needs room for its terminating NUL: with a 108-byte sun_path, 107 characters fit
    // and 108 are refused.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, so the reason connect failed is saved and put back for the
        // caller.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace simhost
}  // namespace platform
