// Integer numbers.
#include "CFInternal.h"

#include <cstring>

bool __CFNumber::equals(const CFObject* other) const {
    const auto* n = dynamic_cast<const __CFNumber*>(other);
    // The type is left out of the comparison: 5 created from 8 bits equals 5 created from 64 bits.
    return n && n->value == value;
}

namespace platform::user::cf {

uint32_t bitsOf(CFNumberType type) {
    switch (type) {
        case kCFNumberSInt8Type: return 8;
        case kCFNumberSInt16Type: return 16;
        case kCFNumberSInt32Type: return 32;
        case kCFNumberSInt64Type: return 64;
        default: return 0;
    }
}

}  // namespace platform::user::cf

namespace {

// Smaller integers are sign-extended. Any type without a case is read as 64 bits, so callers first
// reject unknown types through bitsOf.
int64_t load(CFNumberType type, const void* p) {
    switch (type) {
        case kCFNumberSInt8Type: return *static_cast<const int8_t*>(p);
        case kCFNumberSInt16Type: return *static_cast<const int16_t*>(p);
        case kCFNumberSInt32Type: return *static_cast<const int32_t*>(p);
        default: return *static_cast<const int64_t*>(p);
    }
}

// Stores value cut to the type's width; true when nothing was cut.
bool store(CFNumberType type, int64_t value, void* p) {
    switch (type) {
        case kCFNumberSInt8Type: *static_cast<int8_t*>(p) = static_cast<int8_t>(value); break;
        case kCFNumberSInt16Type: *static_cast<int16_t*>(p) = static_cast<int16_t>(value); break;
        case kCFNumberSInt32Type: *static_cast<int32_t*>(p) = static_cast<int32_t>(value); break;
        default: *static_cast<int64_t*>(p) = value; return true;
    }
    // Reading the result back shows whether bits were lost: 300 stored as 8 bits becomes 44, which
    // differs, so the answer is false although 44 has been written.
    return load(type, p) == value;
}

}  // namespace

extern "C" {

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    if (!valuePtr || !platform::user::cf::bitsOf(theType)) return nullptr;
    return new __CFNumber(load(theType, valuePtr), theType);
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
    // These failures leave the caller's buffer alone, unlike a value that doesn't fit, which is
    // stored cut and also reported as false.
    if (!number || !valuePtr || !platform::user::cf::bitsOf(theType)) return false;
    return store(theType, number->value, valuePtr);
}

}  // extern "C"
