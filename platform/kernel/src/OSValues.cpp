// The value classes: OSString, OSSymbol, OSNumber, OSBoolean, OSData.
#include <libkern/c++/OSBoolean.h>
#include <libkern/c++/OSData.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>
#include <libkern/c++/OSSymbol.h>

#include <cstring>

namespace {

// Allocates, runs the init, and hands back null (released) when it fails.
template <class T, class Init>
T* make(Init init) {
    // The object starts with one reference, which becomes the caller's on success and is the one
    // released on failure.
    T* object = new T;
    if (!init(object)) {
        object->release();
        return nullptr;
    }
    return object;
}

}  // namespace

// --- OSString

OSDefineMetaClassAndStructors(OSString, OSObject)

OSString* OSString::withCString(const char* cString) {
    return make<OSString>([&](OSString* s) { return s->initWithCString(cString); });
}

// Makes a separate object with the same text. A null source gives null.
OSString* OSString::withString(const OSString* string) {
    return string ? withCString(string->getCStringNoCopy()) : nullptr;
}

bool OSString::initWithCString(const char* cString) {
    if (!cString || !OSObject::init()) return false;
    fValue = cString;
    return true;
}

bool OSString::isEqualTo(const OSObject* other) const {
    // An OSSymbol passes this cast too, as it derives from OSString, so a string and a symbol with
    // the same text are equal.
    return isEqualTo(OSDynamicCast(OSString, other));
}

bool OSString::isEqualTo(const OSString* other) const {
    return other && (other == this || other->fValue == fValue);
}

// A null C string equals nothing, not even an empty string.
bool OSString::isEqualTo(const char* cString) const { return cString && fValue == cString; }

// --- OSSymbol

OSDefineMetaClassAndStructors(OSSymbol, OSString)

const OSSymbol* OSSymbol::withCString(const char* cString) {
    return make<OSSymbol>([&](OSSymbol* s) { return s->initWithCString(cString); });
}

const OSSymbol* OSSymbol::withString(const OSString* string) {
    return string ? withCString(string->getCStringNoCopy()) : nullptr;
}

// --- OSNumber

OSDefineMetaClassAndStructors(OSNumber, OSObject)

OSNumber* OSNumber::withNumber(unsigned long long value, unsigned int numberOfBits) {
    return make<OSNumber>([&](OSNumber* n) { return n->init(value, numberOfBits); });
}

bool OSNumber::init(unsigned long long value, unsigned int numberOfBits) {
    // Widths from 1 to 64 are accepted. Anything else makes init fail and withNumber return null.
    if (numberOfBits == 0 || numberOfBits > 64 || !OSObject::init()) return false;
    // The width has to be stored before setValue, which uses it to cut the value down.
    fBits = numberOfBits;
    setValue(value);
    return true;
}

void OSNumber::setValue(unsigned long long value) {
    // Keeps the low fBits bits: 300 in 8 bits is 300 & 255, which is 44. The full width is handled
    // apart because shifting a 64-bit value by 64 is undefined.
    fValue = fBits == 64 ? value : value & ((1ull << fBits) - 1);
}

// Unsigned arithmetic wraps, so negative values work as subtraction within the width: adding -1 to
// an 8-bit 0 gives 255, and adding 1 to 255 gives 0.
void OSNumber::addValue(SInt64 value) { setValue(fValue + static_cast<unsigned long long>(value)); }

bool OSNumber::isEqualTo(const OSObject* other) const {
    return isEqualTo(OSDynamicCast(OSNumber, other));
}

// Only the values count, so an 8-bit 5 equals a 64-bit 5.
bool OSNumber::isEqualTo(const OSNumber* other) const { return other && other->fValue == fValue; }

// --- OSBoolean

OSDefineMetaClassAndStructors(OSBoolean, OSObject)

OSBoolean* libkernMakeBoolean(bool value) {
    OSBoolean* b = new OSBoolean;
    b->fValue = value;
    return b;
}

OSBoolean* const kOSBooleanTrue = libkernMakeBoolean(true);
OSBoolean* const kOSBooleanFalse = libkernMakeBoolean(false);

// Hands out one of two shared objects and never makes a new one, so booleans can be compared by
// pointer.
OSBoolean* OSBoolean::withBoolean(bool value) { return value ? kOSBooleanTrue : kOSBooleanFalse; }

// --- OSData

OSDefineMetaClassAndStructors(OSData, OSObject)

OSData* OSData::withCapacity(unsigned int capacity) {
    return make<OSData>([&](OSData* d) {
        // Reserves memory only; the length stays 0 until bytes are appended.
        d->fBytes.reserve(capacity);
        return d->OSObject::init();
    });
}

OSData* OSData::withBytes(const void* bytes, unsigned int length) {
    return make<OSData>([&](OSData* d) { return d->initWithBytes(bytes, length); });
}

OSData* OSData::withData(const OSData* data) {
    // For an empty source the length is 0, and initWithBytes accepts that whatever the pointer is.
    return data ? withBytes(data->getBytesNoCopy(), data->getLength()) : nullptr;
}

bool OSData::initWithBytes(const void* bytes, unsigned int length) {
    // Null bytes are an error only together with a length above 0.
    if ((!bytes && length) || !OSObject::init()) return false;
    return appendBytes(bytes, length);
}

const void* OSData::getBytesNoCopy(unsigned int start, unsigned int length) const {
    // The length is compared with what remains after start, because start + length could overflow.
    // With 10 bytes, start 8 and length 2 pass, while length 3 exceeds the remaining 2 and gives
    // null. Empty data gives null even for a length of 0.
    if (start > fBytes.size() || length > fBytes.size() - start || fBytes.empty()) return nullptr;
    // Points into the object's own buffer, so the pointer is good only until the bytes change or
    // the object goes.
    return fBytes.data() + start;
}

bool OSData::appendBytes(const void* bytes, unsigned int length) {
    // Checked before the pointer, so appending nothing succeeds even with null bytes.
    if (!length) return true;
    if (!bytes) return false;
    const UInt8* p = static_cast<const UInt8*>(bytes);
    fBytes.insert(fBytes.end(), p, p + length);
    return true;
}

bool OSData::isEqualTo(const OSObject* other) const {
    return isEqualTo(OSDynamicCast(OSData, other));
}

bool OSData::isEqualTo(const OSData* other) const {
    return other && other->fBytes == fBytes;
}

bool OSData::isEqualTo(const void* bytes, unsigned int length) const {
    // With both lengths 0 the memcmp is skipped, since either pointer may then be null.
    return length == fBytes.size() && (!length || std::memcmp(bytes, fBytes.data(), length) == 0);
}
