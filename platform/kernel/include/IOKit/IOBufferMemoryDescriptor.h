// A memory descriptor that owns its buffer, and the mapping of a
// descriptor into the kernel's address space. Every address here is the
// process's own memory, so a physical address is the virtual one: a
// physical mask is honoured in its low bits (alignment); its high bits
// cannot be, and do not need to be, as the simulated DMA reads the buffer
// where it lies.
#pragma once

#include <IOKit/IOMemoryDescriptor.h>

typedef struct task* task_t;
// The only task of the simulated kernel.
extern task_t kernel_task;

enum : IOOptionBits {
    kIOMemoryDirectionMask = kIODirectionOutIn,
    kIOMemoryPhysicallyContiguous = 0x10,  // always so here
};

class IOMemoryMap;

class IOBufferMemoryDescriptor : public IOMemoryDescriptor {
    OSDeclareDefaultStructors(IOBufferMemoryDescriptor)

public:
    // A zeroed buffer of capacity bytes whose address has every bit clear
    // that is clear in physicalMask below its lowest set bit. Retained for
    // the caller; null for another task than kernel_task, a zero capacity,
    // a zero mask or one asking for more than 1 MiB alignment.
    static IOBufferMemoryDescriptor* inTaskWithPhysicalMask(task_t inTask, IOOptionBits options,
                                                            UInt64 capacity, UInt64 physicalMask);

    IOByteCount getCapacity() const { return getLength(); }

    // The buffer as the kernel sees it; retained for the caller, and holding
    // the descriptor until released.
    IOMemoryMap* map(IOOptionBits options = 0);

protected:
    void free() override;

private:
    void* m_Buffer = nullptr;
};

class IOMemoryMap : public OSObject {
    OSDeclareDefaultStructors(IOMemoryMap)

public:
    static IOMemoryMap* withDescriptor(IOMemoryDescriptor* descriptor);

    IOVirtualAddress getVirtualAddress() const;
    IOVirtualAddress getAddress() const { return getVirtualAddress(); }
    IOByteCount getLength() const;
    IOMemoryDescriptor* getMemoryDescriptor() const { return m_pDescriptor; }

protected:
    void free() override;

private:
    IOMemoryDescriptor* m_pDescriptor = nullptr;
};
