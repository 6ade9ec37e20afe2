/*
 * Holds what the send DCLs share: a bounded copy of their ranges and a retained update list.
 */
#include <IOKit/firewire/IOFWDCL.h>
#include <libkern/c++/OSSet.h>

#include <algorithm>

OSDefineMetaClassAndAbstractStructors(IOFWDCL, OSObject)
OSDefineMetaClassAndStructors(IOFWSendPacketDCL, IOFWDCL)

void IOFWDCL::setUpdateList(OSSet* updateList) {
    // Retained before the old list is released, since both may be the same set.
    if (updateList) updateList->retain();
    if (m_pUpdateList) m_pUpdateList->release();
    m_pUpdateList = updateList;
}

IOReturn IOFWDCL::setRanges(UInt32 count, const IOVirtualRange ranges[]) {
    if (count > kMaxRanges || (count && !ranges)) return kIOReturnBadArgument;
    std::copy(ranges, ranges + count, m_Ranges);
    m_RangeCount = count;
    return kIOReturnSuccess;
}

UInt32 IOFWDCL::getRanges(UInt32 maxRanges, IOVirtualRange ranges[]) const {
    // Copies at most maxRanges, yet the full count is returned, so a caller can see that its array
    // was too small.
    if (ranges) std::copy(m_Ranges, m_Ranges + std::min(maxRanges, m_RangeCount), ranges);
    return m_RangeCount;
}

void IOFWDCL::free() {
    setUpdateList(nullptr);
    OSObject::free();
}
