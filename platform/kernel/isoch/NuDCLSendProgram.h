// A talking port's program: the send-packet DCLs of a pool, one packet per
// cycle. Each packet is the DCL's ranges one after the other; a DCL's
// time-stamp pointer gets the cycle timer of the cycle it went out in, and
// its callback is queued after it. The program goes on at the DCL's branch,
// else at the pool's next DCL; past the last one it sends nothing more.
#pragma once

#include <IOKit/firewire/IOFWDCLPool.h>

#include <unordered_map>
#include <vector>

#include "IsochProgram.h"

namespace platform::kernel {

class NuDCLSendProgram : public IsochProgram {
public:
    // Null, with the reason logged, for a pool the executor cannot run: no
    // DCL, a DCL of another kind, a branch out of the pool, a range outside
    // the window, or a packet larger than the bus carries.
    static std::unique_ptr<NuDCLSendProgram> compile(std::shared_ptr<platform::sim::IsochBus> bus,
                                                     IOFWDCLPool* pool, const BufferWindow& window);
    ~NuDCLSendProgram() override;

    // kFWNuDCLModifyNotification copies the listed DCLs' ranges,
    // kFWNuDCLModifyJumpNotification their branches.
    IOReturn notify(IOFWDCLNotificationType type, void** dcls, UInt32 count) override;

private:
    static constexpr size_t kEnd = SIZE_MAX;

    struct Descriptor {
        IOFWSendPacketDCL* dcl = nullptr;
        IOVirtualRange ranges[IOFWDCL::kMaxRanges] = {};
        UInt32 rangeCount = 0;
        size_t next = kEnd;
    };

    NuDCLSendProgram(std::shared_ptr<platform::sim::IsochBus> bus, const BufferWindow& window,
                     IOFWDCLPool* pool);

    bool build();
    bool copyRanges(const IOFWDCL& dcl, Descriptor& into, size_t index) const;
    bool copyBranch(const IOFWDCL& dcl, Descriptor& into, size_t index) const;

    void transmit(platform::sim::IsochCycle& cycle) override;
    void rewind() override { next_ = 0; }
    uint32_t gather(const Descriptor& d);
    static void callBack(void* dcl);

    IOFWDCLPool* pool_;  // retained
    std::vector<Descriptor> program_;
    std::unordered_map<const IOFWDCL*, size_t> index_;
    size_t next_ = 0;
    std::vector<uint8_t> packet_;
};

}  // namespace platform::kernel
