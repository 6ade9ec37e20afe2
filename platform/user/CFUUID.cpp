// UUIDs: constant ones, as interface and type IDs are.
#include "CFInternal.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace platform::user::cf {

bool sameBytes(const CFUUIDBytes& a, const CFUUIDBytes& b) {
    // Comparing raw memory covers the whole value, since the struct is sixteen UInt8 fields with
    // no padding between them.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace platform::user::cf

bool __CFUUID::equals(const CFObject* other) const {
    // A null pointer or an object of another type makes the cast give null, so it compares
    // unequal.
    const auto* u = dynamic_cast<const __CFUUID*>(other);
    return u && platform::user::cf::sameBytes(u->bytes, bytes);
}

extern "C" {

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                         UInt8 byte3, UInt8 byte4, UInt8 byte5, UInt8 byte6,
                                         UInt8 byte7, UInt8 byte8, UInt8 byte9, UInt8 byte10,
                                         UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                         UInt8 byte15) {
    const CFUUIDBytes bytes = {byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                               byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
    // Never destroyed: constants outlive every object that holds them.
    static auto* lock = new std::mutex;
    static auto* constants = new std::vector<__CFUUID*>;
    // Held over both the search and the insertion; otherwise two threads asking for the same new
    // bytes could each add an object, and one value would have two.
    std::lock_guard<std::mutex> guard(*lock);
    for (__CFUUID* u : *constants)
        if (platform::user::cf::sameBytes(u->bytes, bytes)) return u;
    auto* u = new __CFUUID(bytes);
    u->immortal = true;
    constants->push_back(u);
    return u;
}

// Null gives sixteen zero bytes, which a caller cannot tell from a UUID whose bytes are all zero.
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid ? uuid->bytes : CFUUIDBytes{}; }

}  // extern "C"
