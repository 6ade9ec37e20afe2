// NuDCL objects: one packet of a pool-built program each. A running program
// has its own copy of every DCL's ranges and branch, taken when its port is
// made and again for the DCLs a modify notification lists; callback,
// refcon and time-stamp pointer are read as the packet goes out.
#pragma once

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

class OSSet;

struct IOVirtualRange {
    IOVirtualAddress address;
    IOByteCount length;
};

enum : UInt32 {
    kNuDCLDynamic = 1u << 1,
    // Time stamps are written before the callback; here always so.
    kNuDCLUpdateBeforeCallback = 1u << 2,
};

class IOFWDCL : public OSObject {
    OSDeclareAbstractStructors(IOFWDCL)

public:
    typedef void (*Callback)(void* refcon);
    static constexpr UInt32 kMaxRanges = 6;

    void setFlags(UInt32 flags) { m_Flags = flags; }
    UInt32 getFlags() const { return m_Flags; }

    // Gets the cycle timer (offset 0) of the cycle the packet went out in.
    void setTimeStampPtr(UInt32* timeStamp) { m_pTimeStamp = timeStamp; }
    UInt32* getTimeStampPtr() const { return m_pTimeStamp; }

    void setRefcon(void* refcon) { m_Refcon = refcon; }
    void* getRefcon() const { return m_Refcon; }

    // Called with the refcon on the isochronous thread after the packet.
    void setCallback(Callback callback) { m_Callback = callback; }
    Callback getCallback() const { return m_Callback; }

    // Retained; null clears it.
    void setUpdateList(OSSet* updateList);
    OSSet* getUpdateList() const { return m_pUpdateList; }

    // Where the program goes on after this DCL; null: the next DCL of the
    // pool. Must be a DCL of the same pool.
    void setBranch(IOFWDCL* branch) { m_pBranch = branch; }
    IOFWDCL* getBranch() const { return m_pBranch; }

    // kIOReturnBadArgument, with nothing changed, for more than kMaxRanges
    // ranges or a null list of some.
    IOReturn setRanges(UInt32 count, const IOVirtualRange ranges[]);
    // Copies up to maxRanges of them; returns how many the DCL has.
    UInt32 getRanges(UInt32 maxRanges, IOVirtualRange ranges[]) const;
    UInt32 getRangeCount() const { return m_RangeCount; }

protected:
    void free() override;

private:
    UInt32 m_Flags = 0;
    UInt32* m_pTimeStamp = nullptr;
    void* m_Refcon = nullptr;
    Callback m_Callback = nullptr;
    OSSet* m_pUpdateList = nullptr;
    IOFWDCL* m_pBranch = nullptr;
    IOVirtualRange m_Ranges[kMaxRanges] = {};
    UInt32 m_RangeCount = 0;
};

// Sends its ranges, one after the other, as one packet's payload.
class IOFWSendPacketDCL : public IOFWDCL {
    OSDeclareDefaultStructors(IOFWSendPacketDCL)

public:
    // The pool's current tag and sync when the DCL was allocated.
    UInt8 getTag() const { return m_Tag; }
    UInt8 getSync() const { return m_Sync; }

private:
    friend class IOFWDCLPool;
    UInt8 m_Tag = 0;
    UInt8 m_Sync = 0;
};
