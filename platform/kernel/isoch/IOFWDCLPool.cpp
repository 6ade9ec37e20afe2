/*
 * Creates send DCLs and owns them in allocation order, which is the order a send program falls
 * through them when a DCL has no branch. The pool keeps the creation reference, so callers get a
 * borrowed pointer.
 */
#include <IOKit/firewire/IOFWDCLPool.h>
#include <libkern/c++/OSSet.h>

OSDefineMetaClassAndStructors(IOFWDCLPool, OSObject)

IOFWDCLPool* IOFWDCLPool::withCapacity(UInt32 capacity) {
    auto* pool = new IOFWDCLPool;
    if (!pool->init()) {
        pool->release();
        return nullptr;
    }
    pool->m_DCLs.reserve(capacity ? capacity : kDefaultCapacity);
    return pool;
}

void IOFWDCLPool::setCurrentTagAndSync(UInt8 tag, UInt8 sync) {
    m_Tag = tag;
    m_Sync = sync;
}

IOFWSendPacketDCL* IOFWDCLPool::allocateSendPacket(OSSet* updateSet, UInt32 rangeCount,
                                                   IOVirtualRange* ranges) {
    auto* dcl = new IOFWSendPacketDCL;
    if (!dcl->init() || dcl->setRanges(rangeCount, ranges) != kIOReturnSuccess) {
        dcl->release();
        return nullptr;
    }
    // Tag and sync are fixed at allocation; a later setCurrentTagAndSync affects only DCLs
    // allocated after it.
    dcl->m_Tag = m_Tag;
    dcl->m_Sync = m_Sync;
    if (updateSet) updateSet->setObject(dcl);
    m_DCLs.push_back(dcl);
    return dcl;
}

void IOFWDCLPool::free() {
    // A DCL's update list holds the DCL itself: clear the lists first, or
    // the cycle keeps every DCL alive.
    for (IOFWDCL* dcl : m_DCLs) dcl->setUpdateList(nullptr);
    for (IOFWDCL* dcl : m_DCLs) dcl->release();
    m_DCLs.clear();
    OSObject::free();
}
