// Framing of the simulated host's Unix domain socket. Every message is one
// frame: a fixed header in little-endian order and a payload of bytes.
// Nothing but bytes crosses it; the peer on the other side is untrusted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform {
namespace simhost {

enum class FrameKind : uint16_t {
    ControlCommand = 1,  // payload: a command line of text
    ControlReply = 2,    // payload: the reply text; status 0 ok
    // Host to client, unasked, as the host closes a connection it will not
    // serve (it has as many as it takes); payload: the reason as text.
    ConnectionRefused = 3,

    // User-space IOKit. Every request carries a request id that its
    // IOKitReply repeats; the reply's status is the call's kern_return_t.
    // Payloads as listed (see PayloadWriter for the encodings); "names" are
    // handles and port names of the process, never reused on one link.
    IOKitReply = 100,
    IOKitHello = 101,                    // u32 first name -> (empty)
    IOKitGetMatchingServices = 102,      // matching -> u32 iterator
    IOKitAddMatchingNotification = 103,  // u32 port, string type, matching -> u32 iterator
    IOKitIteratorNext = 104,             // u32 iterator -> u32 object, 0 at the end
    IOKitObjectRelease = 105,            // u32 object -> (empty)
    IOKitPortCreate = 106,               // (empty) -> u32 port
    IOKitPortDestroy = 107,              // u32 port -> (empty)
    IOKitServiceOpen = 108,              // u32 service, u32 type -> u32 connection
    IOKitServiceClose = 109,             // u32 connection -> (empty)
    IOKitSetNotificationPort = 110,      // u32 connection, u32 type, u32 port, u64 reference
    // u32 connection, u32 selector, u64s scalars, bytes structure,
    // u32 scalar outputs wanted, u32 structure output room
    //   -> u64s scalars, bytes structure
    IOKitCallMethod = 111,
    // u32 connection, u32 memory type -> u64 length, u64 offset in the
    // file, u32 read-only; the shared file rides along with the reply
    IOKitMapMemory = 112,
    IOKitObjectRetain = 113,  // u32 object -> (empty); one more right on its name

    // The FireWire device interface: a program's open of a FireWire device
    // (exclusive among programs: kIOReturnExclusiveAccess while another
    // holds it) and block transactions at addresses of the device's node,
    // whose node ID and generation the host finds for each transaction.
    // "fail on reset" 0 retries a transaction that a bus reset interrupts;
    // 1 fails it, and fails one whose generation is not the bus's.
    FireWireDeviceOpen = 114,   // u32 service -> u32 device
    FireWireDeviceClose = 115,  // u32 device -> (empty)
    // u32 device, u32 address high, u32 address low, u32 length,
    // u32 fail on reset, u32 generation -> bytes
    FireWireDeviceRead = 116,
    // u32 device, u32 address high, u32 address low, bytes,
    // u32 fail on reset, u32 generation -> (empty)
    FireWireDeviceWrite = 117,

    // Host to process, unasked (request id 0).
    IOKitAsyncResult = 120,    // u32 port, u64 x 8 reference, i32 result, u64s arguments
    IOKitMatchingFired = 121,  // u32 port, u32 iterator
};

struct FrameHeader {
    uint32_t length;  // payload bytes
    uint16_t kind;
    uint16_t flags;
    uint32_t requestId;
    int32_t status;
};
static_assert(sizeof(FrameHeader) == 16, "frame header");

// A string field, and a command line.
constexpr uint32_t kMaxString = 4096;
// Key/value pairs of a matching.
constexpr uint32_t kMaxMatchingPairs = 64;
// A structure of a user-client call, either way.
constexpr uint32_t kMaxCallStructure = 1u << 20;
// Scalars of a user-client call, either way.
constexpr uint32_t kMaxCallScalars = 16;
// Arguments of an async result.
constexpr uint32_t kMaxAsyncArguments = 16;
// Words of an async reference.
constexpr uint32_t kAsyncReferenceWords = 8;
// The text of a control reply.
constexpr uint32_t kMaxControlReply = 1u << 20;
// Bytes of one FireWire device-interface read or write.
constexpr uint32_t kMaxFireWireBlock = 1u << 20;

// The most payload a frame of the kind can carry, from the encodings listed
// with the kinds; 0 for a kind that does not exist. A reader refuses a
// header that announces more, before reading any of it.
constexpr uint32_t maxPayload(FrameKind kind) {
    constexpr uint32_t u32 = 4, u64 = 8;
    constexpr uint32_t string = u32 + kMaxString;
    // A value: its kind, then a text (the longer) or a number and its bits.
    constexpr uint32_t matchingValue = u32 + std::max(string, u64 + u32);
    constexpr uint32_t matching = u32 + kMaxMatchingPairs * (string + matchingValue);
    constexpr uint32_t callScalars = u32 + kMaxCallScalars * u64;
    constexpr uint32_t callStructure = u32 + kMaxCallStructure;
    constexpr uint32_t fireWireBlock = u32 + kMaxFireWireBlock;
    switch (kind) {
        case FrameKind::ControlCommand: return kMaxString;
        case FrameKind::ControlReply: return kMaxControlReply;
        case FrameKind::ConnectionRefused: return kMaxString;
        // The largest reply is that of a user-client call or a FireWire read.
        case FrameKind::IOKitReply: return std::max(callScalars + callStructure, fireWireBlock);
        case FrameKind::IOKitHello: return u32;
        case FrameKind::IOKitGetMatchingServices: return matching;
        case FrameKind::IOKitAddMatchingNotification: return u32 + string + matching;
        case FrameKind::IOKitIteratorNext: return u32;
        case FrameKind::IOKitObjectRelease: return u32;
        case FrameKind::IOKitPortCreate: return 0;
        case FrameKind::IOKitPortDestroy: return u32;
        case FrameKind::IOKitServiceOpen: return 2 * u32;
        case FrameKind::IOKitServiceClose: return u32;
        case FrameKind::IOKitSetNotificationPort: return 3 * u32 + u64;
        case FrameKind::IOKitCallMethod: return 2 * u32 + callScalars + callStructure + 2 * u32;
        case FrameKind::IOKitMapMemory: return 2 * u32;
        case FrameKind::IOKitObjectRetain: return u32;
        case FrameKind::FireWireDeviceOpen: return u32;
        case FrameKind::FireWireDeviceClose: return u32;
        case FrameKind::FireWireDeviceRead: return 6 * u32;
        case FrameKind::FireWireDeviceWrite: return 3 * u32 + fireWireBlock + 2 * u32;
        case FrameKind::IOKitAsyncResult:
            return u32 + kAsyncReferenceWords * u64 + u32 + u32 + kMaxAsyncArguments * u64;
        case FrameKind::IOKitMatchingFired: return 2 * u32;
    }
    return 0;
}
// Names one link may hand out, counted from its first name.
constexpr uint32_t kNamesPerLink = 1u << 24;
// Status for a handle or connection that names nothing (MACH_SEND_INVALID_DEST).
constexpr int32_t kStatusInvalidName = 0x10000003;

// A file descriptor that a frame carries across the socket (SCM_RIGHTS);
// closed with its last holder.
class FrameFile {
public:
    explicit FrameFile(int fd) : m_Fd(fd) {}
    ~FrameFile();
    FrameFile(const FrameFile&) = delete;
    FrameFile& operator=(const FrameFile&) = delete;
    int fd() const { return m_Fd; }

private:
    int m_Fd;
};

struct Frame {
    FrameKind kind = FrameKind::ControlCommand;
    uint32_t requestId = 0;
    int32_t status = 0;
    std::vector<uint8_t> payload;
    std::shared_ptr<const FrameFile> file;  // sent along when set

    std::string text() const { return std::string(payload.begin(), payload.end()); }
    void setText(const std::string& s) { payload.assign(s.begin(), s.end()); }
};

// A number in IOKit matching: its value in the low bits of 8, 16, 32 or 64.
struct MatchingNumber {
    uint64_t value = 0;
    uint32_t bits = 64;
    bool operator==(const MatchingNumber& o) const { return value == o.value && bits == o.bits; }
};
// IOKit matching: keys with text or number values (IOProviderClass =
// "IOFireWireDevice", GUID = a 64-bit number).
using MatchingValue = std::variant<std::string, MatchingNumber>;
using Matching = std::vector<std::pair<std::string, MatchingValue>>;

// Little-endian payload encodings: integers as they are; bytes and strings
// with a u32 length first; u64s with a u32 count first; a matching with a
// u32 count of pairs, each a key string, a u32 kind (0 text, 1 number) and
// a string or a u64 value and its u32 bits.
class PayloadWriter {
public:
    PayloadWriter& u32(uint32_t v) { return raw(&v, sizeof v); }
    PayloadWriter& i32(int32_t v) { return raw(&v, sizeof v); }
    PayloadWriter& u64(uint64_t v) { return raw(&v, sizeof v); }
    PayloadWriter& bytes(const void* data, size_t length);
    PayloadWriter& string(const std::string& s) { return bytes(s.data(), s.size()); }
    PayloadWriter& u64s(const uint64_t* values, uint32_t count);
    PayloadWriter& matching(const Matching& m);
    std::vector<uint8_t> take() { return std::move(m_Bytes); }

private:
    PayloadWriter& raw(const void* data, size_t length);
    std::vector<uint8_t> m_Bytes;
};

// Reads what PayloadWriter wrote. A short or oversized field makes every
// later read fail; ok() tells whether all reads so far succeeded and
// end() whether they consumed the payload exactly.
class PayloadReader {
public:
    explicit PayloadReader(const std::vector<uint8_t>& payload) : m_Bytes(payload) {}
    bool u32(uint32_t* v) { return raw(v, sizeof *v); }
    bool i32(int32_t* v) { return raw(v, sizeof *v); }
    bool u64(uint64_t* v) { return raw(v, sizeof *v); }
    // At most maxLength bytes.
    bool bytes(std::vector<uint8_t>* out, uint32_t maxLength);
    bool string(std::string* out, uint32_t maxLength = kMaxString);
    // At most maxCount values.
    bool u64s(std::vector<uint64_t>* out, uint32_t maxCount);
    bool matching(Matching* out);
    bool ok() const { return m_Ok; }
    bool end() const { return m_Ok && m_Offset == m_Bytes.size(); }

private:
    bool raw(void* out, size_t length);
    const std::vector<uint8_t>& m_Bytes;
    size_t m_Offset = 0;
    bool m_Ok = true;
};

enum class ReadResult { Ok, Closed, TooLong, Stalled };

// Blocking whole-frame I/O on a stream socket. A header that announces more
// than maxPayload(kind) is TooLong, with frame.kind and frame.requestId set
// and the length in *announced: the caller drops the connection. A payload
// is taken as it arrives, so that a frame cut short holds no more memory
// than its bytes that came. With stallMs 0 or more, a frame whose first
// bytes came but whose next ones do not come within stallMs is Stalled
// (the caller drops the connection); the first byte is waited for as long
// as it takes. A file sent along with a frame arrives in frame.file (extra
// ones are closed).
ReadResult readFrame(int fd, Frame& frame, uint32_t* announced = nullptr, int stallMs = -1);
// False when the peer is gone, and for a payload its kind cannot carry
// (then nothing is sent).
bool writeFrame(int fd, const Frame& frame);

// Where the host listens: MUVX_SIMHOST_SOCKET, else a fixed place under the
// machine root.
std::string socketPath();

// Connects to the host; -1 with errno set on failure.
int connectToHost(const std::string& path = socketPath());

}  // namespace simhost
}  // namespace platform
