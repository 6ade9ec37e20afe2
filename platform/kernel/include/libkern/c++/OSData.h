// A growable block of bytes.
#pragma once

#include <libkern/c++/OSObject.h>

#include <vector>

// Holds its bytes in a vector, so a pointer from getBytesNoCopy() points into that storage and may
// dangle once appendBytes() makes the vector reallocate.
class OSData : public OSObject {
    OSDeclareDefaultStructors(OSData)

public:
    static OSData* withCapacity(unsigned int capacity);
    static OSData* withBytes(const void* bytes, unsigned int length);
    static OSData* withData(const OSData* data);
    virtual bool initWithBytes(const void* bytes, unsigned int length);

    unsigned int getLength() const { return static_cast<unsigned int>(fBytes.size()); }
    // An empty vector's data() may or may not be null, so the empty case is pinned to null here.
    const void* getBytesNoCopy() const { return fBytes.empty() ? nullptr : fBytes.data(); }
    // The bytes at start, or null when [start, start + length) is outside.
    const void* getBytesNoCopy(unsigned int start, unsigned int length) const;
    bool appendBytes(const void* bytes, unsigned int length);

    bool isEqualTo(const OSObject* other) const override;
    virtual bool isEqualTo(const OSData* other) const;
    virtual bool isEqualTo(const void* bytes, unsigned int length) const;

private:
    std::vector<UInt8> fBytes;
};
