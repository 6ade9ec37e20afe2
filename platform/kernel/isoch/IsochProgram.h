// A host DMA program on a simulated bus: compiled from the driver's
// commands when its port is made, started and stopped by the port. Its
// phases run on the isochronous thread under the bus's lock; what they read
// of the program's own state is changed only between cycles.
#pragma once

#include <IOKit/firewire/IOFWDCLProgram.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "IsochBus.h"

namespace platform::kernel {

// The memory a program's buffers must lie in: the task info's map, or
// anywhere when it names none.
struct BufferWindow {
    IOVirtualAddress base = 0;
    IOByteCount length = 0;
    bool bounded = false;

    // Null (any memory) when info has no map; false for task info that asks
    // for what the executor does not offer (a work loop, another version).
    static bool fromTaskInfo(const DCLTaskInfo* info, BufferWindow& window);
    bool contains(const void* address, IOByteCount bytes) const;
};

// Copies to or from memory the driver owns while its program runs. The
// driver hands such memory over by the ring's discipline, not by a lock,
// exactly as to a DMA engine, so the race detector is told to look away.
void dmaRead(uint8_t* to, const void* from, size_t bytes);
void dmaWrite(void* to, const uint8_t* from, size_t bytes);

class IsochProgram : public platform::sim::IsochNode {
public:
    static constexpr int kNoChannel = -1;

    // Joins bus, inactive.
    IsochProgram(std::shared_ptr<platform::sim::IsochBus> bus, BufferWindow window);
    // Leaves the bus; after that none of the program runs.
    ~IsochProgram() override;

    IsochProgram(const IsochProgram&) = delete;
    IsochProgram& operator=(const IsochProgram&) = delete;

    void setChannel(int channel);
    int channel() const { return channel_; }

    // From the first command, at the next cycle.
    void start();
    // After stop returns no phase or callback of the program starts.
    void stop();

    virtual IOReturn notify(IOFWDCLNotificationType type, void** dcls, UInt32 count) = 0;

    int faultChannel() const override { return channel_; }

protected:
    // Back to the first command; runs between cycles.
    virtual void rewind() = 0;

    platform::sim::IsochBus& bus() { return *bus_; }
    const BufferWindow& window() const { return window_; }
    // Every rejected program or notification says why in the log; false.
    static bool reject(const char* what, size_t index, const char* why);

    int channel_ = kNoChannel;

private:
    const std::shared_ptr<platform::sim::IsochBus> bus_;
    const BufferWindow window_;
};

}  // namespace platform::kernel
