// An integer of 8 to 64 bits; the value is kept cut to its width.
#pragma once

#include <libkern/c++/OSObject.h>

// Keeps one unsigned 64-bit value beside a bit width; the narrower getters cut the value by cast,
// whatever that width is.
class OSNumber : public OSObject {
    OSDeclareDefaultStructors(OSNumber)

public:
    static OSNumber* withNumber(unsigned long long value, unsigned int numberOfBits);
    virtual bool init(unsigned long long value, unsigned int numberOfBits);

    unsigned int numberOfBits() const { return fBits; }
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2, and 64 bits give 8.
    unsigned int numberOfBytes() const { return (fBits + 7) / 8; }

    // Keeps the low 8 bits, so 0x1234 reads as 0x34.
    unsigned char unsigned8BitValue() const { return static_cast<unsigned char>(fValue); }
    unsigned short unsigned16BitValue() const { return static_cast<unsigned short>(fValue); }
    unsigned int unsigned32BitValue() const { return static_cast<unsigned int>(fValue); }
    unsigned long long unsigned64BitValue() const { return fValue; }

    void setValue(unsigned long long value);
    void addValue(SInt64 value);

    bool isEqualTo(const OSObject* other) const override;
    virtual bool isEqualTo(const OSNumber* other) const;

private:
    unsigned long long fValue = 0;
    unsigned int fBits = 64;
};
