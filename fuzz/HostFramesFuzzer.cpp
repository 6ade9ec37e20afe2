// The simulated host's socket: any bytes a local program sends, taken as
// the frames they make (header and payload as on the wire, the lengths as
// the bytes announce them), through the real server, the IOKit bridge and
// the control commands, on a machine with one interface. Each input is one
// connection: every whole frame is sent and its answer awaited, a frame cut
// short by the input's end is sent as far as it goes, and the connection is
// then closed.
// Oracle: every request is answered or the connection dropped, within a
// bound; and once the host has let the connection go no program session is
// left in the bridge, no user client on any service, no FireWire device
// held and no MIDI listener in the driver. The machine is put back to its one interface on bus 0
// after an input that changed it; "addbus" is capped at one more bus, so
// that a long run does not grow the machine.
#include "FireWireDeviceAccess.h"
#include "FuzzMachine.h"
#include "HostServices.h"
#include "SimHostProtocol.h"
#include "VeskInterfaceDevice.h"
#include "tests/WorkLoopCalls.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace platform::host;
using platform::simhost::Frame;
using platform::simhost::FrameHeader;
using platform::simhost::FrameKind;
using platform::simhost::ReadResult;

constexpr double kAnswerSeconds = 20;  // a restart holds the driver's work loop for ~1.2 s
constexpr size_t kMaxBuses = 2;

struct Host {
    ControlCommands commands;
    IOKitBridge bridge;
    SimHostServer server;
    explicit Host(SimMachine& machine)
        : commands(machine), server(muvx_fuzz::scratchFolder() + "/simhost.sock") {}
};

SimMachine* machine = nullptr;
Host* host = nullptr;

bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Whether the host answers the frame: a request of a kind it serves, within
// that kind's bound. Any other it drops the connection for, which the peer
// sees only when the host next reaps its connections.
bool answered(const FrameHeader& header) {
    const auto kind = FrameKind(header.kind);
    const bool request = kind == FrameKind::ControlCommand ||
                         (kind >= FrameKind::IOKitHello && kind <= FrameKind::FireWireDeviceWrite);
    return request && header.length <= platform::simhost::maxPayload(kind);
}

// Reads until the answer to requestId; false when the host dropped the connection.
bool awaitAnswer(int fd, uint32_t requestId) {
    for (;;) {
        Frame frame;
        errno = 0;
        if (platform::simhost::readFrame(fd, frame) != ReadResult::Ok) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                muvx_fuzz::fail("no answer to request %u within %.0f s", requestId, kAnswerSeconds);
            return false;
        }
        const bool answer = frame.kind == FrameKind::ControlReply || frame.kind == FrameKind::IOKitReply;
        if (answer && frame.requestId == requestId) return true;
    }
}

void converse(const uint8_t* data, size_t size) {
    int fd = platform::simhost::connectToHost(muvx_fuzz::scratchFolder() + "/simhost.sock");
    if (fd < 0) muvx_fuzz::fail("cannot connect to the host: %s", std::strerror(errno));
    timeval timeout{static_cast<time_t>(kAnswerSeconds), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (size > 0) {
        FrameHeader header{};
        std::memcpy(&header, data, std::min(size, sizeof header));
        const size_t frameBytes = sizeof header + size_t(header.length);
        const size_t sent = std::min(size, frameBytes);
        if (!sendAll(fd, data, sent) || sent < frameBytes || !answered(header) ||
            !awaitAnswer(fd, header.requestId))
            break;
        data += sent;
        size -= sent;
    }
    ::close(fd);
}

bool nothingLeft() {
    if (host->server.connectionCount() != 0) return false;
    if (host->bridge.clientsText() != "no programs") return false;
    if (!FireWireDeviceAccess::holdersText().empty()) return false;
    const std::string text = IOKitBridge::servicesText();
    for (size_t at = 0; (at = text.find(" user clients", at)) != std::string::npos; at += 1)
        if (text.compare(at - 2, 2, " 0") != 0) return false;
    return !muvvesk_test::inLoop([] { return gpMUVVESK->midiListenerRegistered(); });
}

// Back to one interface on bus 0, the driver ready.
void restoreMachine() {
    std::vector<InterfaceInfo> now = machine->interfaces();
    if (now.size() == 1 && now[0].bus == 0) return;
    for (const InterfaceInfo& i : now) machine->removeInterface(i.guid);
    machine->addDefaultInterface(0);
    if (!muvx_fuzz::driverReady(1, 60)) muvx_fuzz::fail("the driver did not take the interface back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    machine = &muvx_fuzz::machine(1);
    host = new Host(*machine);
    host->commands.setStatusSource([] { return "clients " + std::to_string(host->server.connectionCount()); });
    serveControl(host->server, host->commands);
    serveIOKit(host->bridge, host->server, host->commands);
    host->commands.addCommand("addbus", "addbus                      add a FireWire bus (up to 2 here)",
                              [](const std::vector<std::string>& w) -> CommandResult {
                                  if (w.size() != 1) return {false, "usage: addbus"};
                                  if (machine->busCount() >= kMaxBuses) return {false, "addbus: no more buses"};
                                  return {true, "bus " + std::to_string(machine->addBus())};
                              });
    std::string error;
    if (!host->server.start(&error)) muvx_fuzz::fail("the host does not listen: %s", error.c_str());
    // Its connections end before the machine shuts down at exit.
    std::atexit([] { host->server.stop(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    converse(data, size);
    if (!muvx_fuzz::eventually(nothingLeft, 10))
        muvx_fuzz::fail("left behind after the connection ended: %zu connections; %s; devices held: %s; "
                        "services:\n%s",
                        host->server.connectionCount(), host->bridge.clientsText().c_str(),
                        FireWireDeviceAccess::holdersText().c_str(), IOKitBridge::servicesText().c_str());
    restoreMachine();
    return 0;
}
