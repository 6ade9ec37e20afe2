// Helpers of the kernel-side isochronous tests: a fixture with its own
// executor and bus on the manual clock, a recording device port, and send
// and receive rings built the way the driver builds its streams.
#pragma once

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/firewire/IOFireWireBus.h>
#include <libkern/c++/OSSet.h>

#include <functional>
#include <string>
#include <vector>

#include "IsochTestSupport.h"

namespace isochtest {

using platform::sim::IsochBus;
using platform::sim::IsochExecutor;

// One reference, released at the end of its scope.
template <class T>
class Owned {
public:
    explicit Owned(T* object = nullptr) : object_(object) {}
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    void reset(T* object = nullptr) {
        if (object_) object_->release();
        object_ = object;
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_;
};

class IsochKernelTest : public platform::sim::test::ManualClockTest {
protected:
    void run(uint64_t cycles) { runCycles(executor, cycles); }
    uint64_t nextCycle() const { return executor.lastCycle() + 1; }
    static UInt32 cycleTimerOf(uint64_t cycle) {
        return platform::SimClock::cycleTimer(platform::sim::cycleStartNs(cycle));
    }

    IsochExecutor executor;
    std::shared_ptr<IsochBus> isoch = std::make_shared<IsochBus>(executor);
    Owned<IOFireWireBus> bus{IOFireWireBus::withIsochBus(isoch)};
};

// A device's end of a channel, as a driver's port would be; it writes down
// every call the channel makes.
class RecordingPort : public IOFWIsochPort {
    OSDeclareDefaultStructors(RecordingPort)

public:
    static RecordingPort* make(std::string name, std::vector<std::string>* journal,
                               IOFWSpeed speed = kFWSpeed400MBit, UInt64 channels = ~0ull);

    IOReturn getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) override;
    IOReturn allocatePort(IOFWSpeed speed, UInt32 chan) override;
    IOReturn releasePort() override;
    IOReturn start() override;
    IOReturn stop() override;

    IOReturn supportedStatus = kIOReturnSuccess;
    IOReturn allocateStatus = kIOReturnSuccess;
    std::function<void(UInt32 channel)> onAllocate;

private:
    IOReturn note(const std::string& what, IOReturn status = kIOReturnSuccess);

    std::string m_Name;
    std::vector<std::string>* m_Journal = nullptr;
    IOFWSpeed m_MaxSpeed = kFWSpeed400MBit;
    UInt64 m_Channels = ~0ull;
};

// A packet buffer as the driver gets one: page-aligned, prepared, mapped,
// and named in version 2 task info.
class DmaBuffer {
public:
    DmaBuffer(size_t bytes, IOOptionBits options);
    ~DmaBuffer();
    DmaBuffer(const DmaBuffer&) = delete;
    DmaBuffer& operator=(const DmaBuffer&) = delete;

    uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(map_->getVirtualAddress()); }
    size_t size() const { return map_->getLength(); }
    DCLTaskInfo* info() { return &info_; }

private:
    IOBufferMemoryDescriptor* md_;
    IOMemoryMap* map_;
    DCLTaskInfoAux aux_{};
    DCLTaskInfo info_{};
};

// A NuDCL send ring: groups x packets send-packet DCLs, one slot each; the
// last DCL of a group carries its time stamp, callback and update list,
// and the last of the ring branches to the first.
class SendRing {
public:
    static constexpr size_t kSlotBytes = 32;
    struct Call {
        int group;
        UInt32 stamp;  // the group's time stamp when its callback ran
    };

    SendRing(IOFireWireBus* bus, int groups, int packets);
    ~SendRing();

    // Slot i holds i, i+1, ...; packet i sends 8 + 4 * (i % 3) of its bytes.
    static uint32_t lengthOf(int packet) { return 8 + 4 * (packet % 3); }
    static std::vector<uint8_t> contentOf(int slot, uint32_t length);

    IOFWLocalIsochPort* port() const { return port_.get(); }
    IOFWIsochChannel* channel() const { return channel_.get(); }
    UInt32 channelNumber() const { return channel_->getChannel(); }
    IOFWSendPacketDCL* dcl(int packet) const { return dcls_[packet]; }
    uint8_t* slot(int i) const { return buffer_.bytes() + i * kSlotBytes; }
    int packetCount() const { return int(dcls_.size()); }

    std::vector<Call> calls;             // written on the isochronous thread
    std::function<void(int group)> onCall;  // runs inside the callback

private:
    struct Group {
        SendRing* ring;
        int index;
        UInt32 stamp = 0xFFFFFFFF;
    };
    static void groupCallback(void* refcon);

    DmaBuffer buffer_;
    Owned<IOFWDCLPool> pool_;
    std::vector<IOFWSendPacketDCL*> dcls_;
    std::vector<Group> groups_;
    DCLNuDCLLeader leader_{};
    Owned<IOFWLocalIsochPort> port_;
    Owned<IOFWIsochChannel> channel_;
};

// A classic receive ring laid out in one block as the driver lays it:
// per group a label, receive-packet-starts, an update list of them, a time
// stamp, an update list of it, a call-proc and a dynamic jump to the next
// group; then an overrun branch. The block has the driver's size.
class ReceiveRing {
public:
    static constexpr size_t kSlotBytes = 64;
    static constexpr int kOverrun = -1;
    struct Call {
        int group;     // kOverrun for the overrun branch
        UInt32 stamp;  // the group's time stamp as the callback saw it
    };

    // publishStamps false leaves the time stamps out of the update lists.
    ReceiveRing(IOFireWireBus* bus, int groups, int packets, bool publishStamps = true);
    ~ReceiveRing();

    IOFWLocalIsochPort* port() const { return port_.get(); }
    uint8_t* slot(int i) const { return buffer_.bytes() + i * kSlotBytes; }
    uint8_t* overrunSlot() const { return slot(groups_.size() * packets_); }
    DCLJump* jump(int group) const { return groups_[group].jump; }
    DCLLabel* overrunLabel() const { return overrunLabel_; }
    DCLLabel* label(int group) const { return groups_[group].label; }

    std::vector<Call> calls;

private:
    struct Group {
        ReceiveRing* ring;
        int index;
        DCLLabel* label;
        DCLTimeStamp* stamp;
        DCLJump* jump;
        std::vector<DCLCommand*> packets;
        DCLCommand* stampList[1];
    };
    template <class T>
    T* place(UInt32 opcode);
    void buildGroup(Group& group, bool publishStamps);
    void buildOverrun();
    static void groupCallback(DCLCommand* command);
    static void overrunCallback(DCLCommand* command);

    int packets_;
    DmaBuffer buffer_;
    std::vector<uint8_t> block_;
    size_t used_ = 0;
    DCLCommand* last_ = nullptr;
    std::vector<Group> groups_;
    DCLLabel* overrunLabel_ = nullptr;
    Owned<IOFWLocalIsochPort> port_;
};

}  // namespace isochtest
