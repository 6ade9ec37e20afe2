// The DCLs of one NuDCL program, in the order they were allocated; a DCL
// without a branch goes on to the next one. A DCLNuDCLLeader hands the pool
// to IOFireWireBus::createLocalIsochPort.
#pragma once

#include <IOKit/firewire/IOFWDCL.h>

#include <vector>

class OSSet;

class IOFWDCLPool : public OSObject {
    OSDeclareDefaultStructors(IOFWDCLPool)

public:
    // capacity 0: a default; the pool grows past it anyway.
    static IOFWDCLPool* withCapacity(UInt32 capacity);

    // Tag and sync of the send packets allocated from now on.
    void setCurrentTagAndSync(UInt8 tag, UInt8 sync);

    // A DCL owned by the pool (the caller does not release it), added to
    // updateSet when there is one. Null for more than IOFWDCL::kMaxRanges
    // ranges, or a null list of some.
    IOFWSendPacketDCL* allocateSendPacket(OSSet* updateSet, UInt32 rangeCount,
                                          IOVirtualRange* ranges);

    UInt32 getDCLCount() const { return static_cast<UInt32>(m_DCLs.size()); }
    IOFWDCL* getDCL(UInt32 index) const { return index < m_DCLs.size() ? m_DCLs[index] : nullptr; }

protected:
    void free() override;

private:
    static constexpr UInt32 kDefaultCapacity = 256;

    std::vector<IOFWDCL*> m_DCLs;
    UInt8 m_Tag = 0;
    UInt8 m_Sync = 0;
};
