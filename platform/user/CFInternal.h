// The objects behind CoreFoundation's references, and what the IOKit
// stand-in needs of them. Not for product code.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// Base of every object behind a CFTypeRef.
struct CFObject {
    virtual ~CFObject() = default;
    virtual bool equals(const CFObject* other) const { return this == other; }
    std::atomic<CFIndex> refs{1};
    bool immortal = false;  // the constant strings
};

struct __CFString : CFObject {
    explicit __CFString(std::string t) : text(std::move(t)) {}
    bool equals(const CFObject* other) const override;
    const std::string text;
};

// Integers of every type are kept as 64 bits, with the type they came as.
struct __CFNumber : CFObject {
    __CFNumber(int64_t v, CFNumberType t) : value(v), type(t) {}
    bool equals(const CFObject* other) const override;
    const int64_t value;
    const CFNumberType type;
};

struct __CFUUID : CFObject {
    explicit __CFUUID(const CFUUIDBytes& b) : bytes(b) {}
    bool equals(const CFObject* other) const override;
    const CFUUIDBytes bytes;
};

// Text keys in the order they were added, values retained.
struct __CFDictionary : CFObject {
    ~__CFDictionary() override;
    std::vector<std::pair<std::string, CFTypeRef>> entries;
};

namespace platform::user::cf {

CFMutableDictionaryRef createDictionary();
// Adds or replaces the key's value, retaining it.
void setValue(CFMutableDictionaryRef dictionary, const std::string& key, CFTypeRef value);
// The bits of a number type (8 to 64), 0 for an unknown one.
uint32_t bitsOf(CFNumberType type);
bool sameBytes(const CFUUIDBytes& a, const CFUUIDBytes& b);

// Signals the source and wakes every loop it is in.
void signalAndWake(CFRunLoopSourceRef source);

}  // namespace platform::user::cf
