/*
 * Hands out zeroed, aligned host memory as a descriptor, and wraps a descriptor in a map that
 * retains it. The map has no storage of its own: address and length are read through the
 * descriptor, so the buffer lives until both the creator and its maps have let go.
 */
#include <IOKit/IOBufferMemoryDescriptor.h>

#include <cstdlib>
#include <cstring>

struct task {};

namespace {

task gKernelTask;

constexpr UInt64 kMaxAlignment = 1 << 20;

UInt64 alignmentOf(UInt64 physicalMask) {
    // Isolates the lowest set bit: 0xFFFFF000 gives 0x1000, so 4096-byte alignment. A mask ending
    // in 1 gives 1, which is then raised to the alignment of max_align_t.
    UInt64 lowest = physicalMask & (~physicalMask + 1);
    return lowest < alignof(std::max_align_t) ? alignof(std::max_align_t) : lowest;
}

}  // namespace

task_t kernel_task = &gKernelTask;

OSDefineMetaClassAndStructors(IOBufferMemoryDescriptor, IOMemoryDescriptor)
OSDefineMetaClassAndStructors(IOMemoryMap, OSObject)

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
    task_t inTask, IOOptionBits options, UInt64 capacity, UInt64 physicalMask) {
    if (inTask != kernel_task || capacity == 0 || physicalMask == 0) return nullptr;
    UInt64 alignment = alignmentOf(physicalMask);
    if (alignment > kMaxAlignment) return nullptr;

    // aligned_alloc wants a multiple of the alignment: 5000 bytes at 4096 become 8192. The
    // descriptor still reports the 5000 asked for.
    UInt64 rounded = (capacity + alignment - 1) / alignment * alignment;
    void* buffer = std::aligned_alloc(alignment, rounded);
    if (!buffer) return nullptr;
    std::memset(buffer, 0, rounded);

    auto* md = new IOBufferMemoryDescriptor;
    // Set before init, so that the release on failure frees the buffer through free().
    md->m_Buffer = buffer;
    if (!md->initWithAddress(buffer, capacity, options & kIOMemoryDirectionMask)) {
        md->release();
        return nullptr;
    }
    return md;
}

IOMemoryMap* IOBufferMemoryDescriptor::map(IOOptionBits) {
    return IOMemoryMap::withDescriptor(this);
}

void IOBufferMemoryDescriptor::free() {
    std::free(m_Buffer);
    m_Buffer = nullptr;
    IOMemoryDescriptor::free();
}

IOMemoryMap* IOMemoryMap::withDescriptor(IOMemoryDescriptor* descriptor) {
    if (!descriptor) return nullptr;
    auto* map = new IOMemoryMap;
    if (!map->init()) {
        map->release();
        return nullptr;
    }
    descriptor->retain();
    map->m_pDescriptor = descriptor;
    return map;
}

IOVirtualAddress IOMemoryMap::getVirtualAddress() const {
    return reinterpret_cast<IOVirtualAddress>(m_pDescriptor->getBytesNoCopy());
}

IOByteCount IOMemoryMap::getLength() const { return m_pDescriptor->getLength(); }

void IOMemoryMap::free() {
    OSSafeReleaseNULL(m_pDescriptor);
    OSObject::free();
}
