/*
 * Describes a range of memory by address, length and direction, and copies bytes in and out of it
 * with bounds checks. The range is used in place, so it must stay valid as long as the descriptor
 * is used. Preparing only keeps a count that completing takes down again.
 */
#include <IOKit/IOMemoryDescriptor.h>

#include <cstring>

OSDefineMetaClassAndStructors(IOMemoryDescriptor, OSObject)

IOMemoryDescriptor* IOMemoryDescriptor::withAddress(void* address, IOByteCount length,
                                                    IODirection direction) {
    IOMemoryDescriptor* md = new IOMemoryDescriptor;
    if (!md->initWithAddress(address, length, direction)) {
        md->release();
        return nullptr;
    }
    return md;
}

bool IOMemoryDescriptor::initWithAddress(void* address, IOByteCount length,
                                         IODirection direction) {
    // A null address or zero length is refused, and withAddress then returns null.
    if (!address || !length || !OSObject::init()) return false;
    fAddress = static_cast<UInt8*>(address);
    fLength = length;
    fDirection = direction;
    return true;
}

IOReturn IOMemoryDescriptor::prepare(IODirection) {
    ++fPrepareCount;
    return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection) {
    // A complete() without a matching prepare() is refused, so the count can't wrap below zero.
    if (fPrepareCount == 0) return kIOReturnNotReady;
    --fPrepareCount;
    return kIOReturnSuccess;
}

IOByteCount IOMemoryDescriptor::clamp(IOByteCount offset, IOByteCount length) const {
    if (offset >= fLength) return 0;
    // Subtracting from the length avoids the overflow that offset + length could have. With 100
    // bytes, 20 wanted at offset 90 become 10.
    return length < fLength - offset ? length : fLength - offset;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void* bytes,
                                          IOByteCount length) const {
    IOByteCount n = bytes ? clamp(offset, length) : 0;
    if (n) std::memcpy(bytes, fAddress + offset, n);
    return n;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void* bytes,
                                           IOByteCount length) {
    IOByteCount n = bytes ? clamp(offset, length) : 0;
    if (n) std::memcpy(fAddress + offset, bytes, n);
    return n;
}

void* IOMemoryDescriptor::getBytesNoCopy(IOByteCount offset, IOByteCount length) const {
    // Doesn't shorten as clamp does: a range that doesn't fit gives null. An offset equal to the
    // length is accepted for zero bytes.
    if (offset > fLength || length > fLength - offset) return nullptr;
    return fAddress + offset;
}
