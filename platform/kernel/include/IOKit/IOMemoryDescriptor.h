// Describes a range of memory for a transfer. Here every address is the
// caller's own memory, so prepare() and complete() only keep count.
#pragma once

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

typedef UInt32 IODirection;
enum : UInt32 {
    kIODirectionNone = 0,
    kIODirectionIn = 1,   // device to memory
    kIODirectionOut = 2,  // memory to device
    kIODirectionOutIn = kIODirectionIn | kIODirectionOut,
    kIODirectionInOut = kIODirectionIn | kIODirectionOut,
};

class IOMemoryDescriptor : public OSObject {
    OSDeclareDefaultStructors(IOMemoryDescriptor)

public:
    // Retained for the caller; null for a null address or zero length. The
    // memory is not copied and must outlive the descriptor.
    static IOMemoryDescriptor* withAddress(void* address, IOByteCount length,
                                           IODirection direction);
    virtual bool initWithAddress(void* address, IOByteCount length, IODirection direction);

    virtual IOReturn prepare(IODirection forDirection = kIODirectionNone);
    virtual IOReturn complete(IODirection forDirection = kIODirectionNone);
    bool isPrepared() const { return fPrepareCount > 0; }

    IOByteCount getLength() const { return fLength; }
    IODirection getDirection() const { return fDirection; }

    // Copy out of / into the described memory at offset; the number of
    // bytes copied (cut at the end, 0 past it).
    IOByteCount readBytes(IOByteCount offset, void* bytes, IOByteCount length) const;
    IOByteCount writeBytes(IOByteCount offset, const void* bytes, IOByteCount length);

    void* getBytesNoCopy() const { return fAddress; }
    // The address at offset when [offset, offset + length) is inside, else null.
    void* getBytesNoCopy(IOByteCount offset, IOByteCount length) const;

private:
    IOByteCount clamp(IOByteCount offset, IOByteCount length) const;

    UInt8* fAddress = nullptr;
    IOByteCount fLength = 0;
    IODirection fDirection = kIODirectionNone;
    int fPrepareCount = 0;
};
