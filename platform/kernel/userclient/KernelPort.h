// The kernel's end of a user program's notification port: what
// IOUserClient::sendAsyncResult64 delivers to. The simulated host's bridge
// makes one for every port a program creates. An async reference holds the
// port's name, never its address, and names are never reused: a reference
// that outlives its port finds nothing.
#pragma once

#include <IOKit/IOUserClient.h>

#include <memory>

struct ipc_port {
    ipc_port();
    virtual ~ipc_port();
    ipc_port(const ipc_port&) = delete;
    ipc_port& operator=(const ipc_port&) = delete;

    uint64_t name() const { return m_Name; }

    // Queues an async result for the program; never blocks. The reference
    // is the whole OSAsyncReference64 the result was sent on.
    // kIOReturnNoResources when the queue is full, kIOReturnNotReady when
    // the program is gone.
    virtual IOReturn deliverAsyncResult(const io_user_reference_t* reference, IOReturn result,
                                        const io_user_reference_t* args, UInt32 numArgs) = 0;

private:
    const uint64_t m_Name;
};

namespace platform {
namespace kernel {

// Makes the port findable by its name while it lives.
void publishPort(const std::shared_ptr<ipc_port>& port);
// The live port of that name, or null.
std::shared_ptr<ipc_port> findPort(uint64_t name);

// The port name held in word 0 of an async reference, and back.
inline uint64_t portNameOf(const io_user_reference_t* reference) {
    return reference[kIOAsyncReservedIndex] >> 2;
}
inline io_user_reference_t portWord(uint64_t name) { return name << 2; }
static_assert(kIOUCAsync0Flags == 3, "the flags take the two low bits");

}  // namespace kernel
}  // namespace platform
